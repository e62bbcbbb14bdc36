// The application on a desktop: links opened the way a browser hands them over, through the desktop
// entry the application installs, and its windows under a real window manager.

#include <sys/prctl.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "E2eSupport.h"
#include "base/Defaults.h"
#include "support/NotificationServer.h"

// Last: Xlib defines macros (None, Status, Bool) that other headers use as names.
#include "PrivateDisplay.h"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using e2e::Application;
using e2e::eventually;

using DesktopTest = e2e::SessionTest;

constexpr const char* applicationId = "com.ternhollow.companion";

// A stack whose workspace page has neither of the globals a real page offers for opening a session
// in place, so every session link navigates; it records each page request with its query.
class Stack {
public:
    Stack() {
        server_.get("/workspace/", [this](const httplib::Request& request, httplib::Response& response) {
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request.target);
            }
            changed_.notify_all();
            // Every load reaches the server, none is answered from the engine's cache.
            response.set_header("Cache-Control", "no-store");
            response.set_content("<!doctype html><title>Desktop test workspace</title><body>workspace</body>",
                                 "text/html");
        });
        server_.start();
    }

    std::string origin() const { return server_.origin(); }

    // Whether the page `target` ("/workspace/?session=…") has been asked for, waiting for it.
    bool requested(const std::string& target) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] {
            return std::find(requests_.begin(), requests_.end(), target) != requests_.end();
        });
    }

    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    size_t count(const std::string& target) {
        std::lock_guard lock(mutex_);
        return std::count(requests_.begin(), requests_.end(), target);
    }

private:
    testing_support::LoopbackHttpsServer server_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> requests_;
};

// Opens a link as a browser hands it to the desktop: through GIO's default handler of its scheme.
int gioOpen(const std::filesystem::path& authority, const std::string& link) {
    return e2e::exitStatus(e2e::startProgram({"/usr/bin/gio", "open", link}, e2e::programEnvironment(authority)));
}

bool mimeappsName(const testing_support::TempHome& home) {
    auto list = base::readFile(home.configHome() / "mimeapps.list");
    return list && list->find(std::string("x-scheme-handler/quillon=") + applicationId + ".desktop") != std::string::npos;
}

TEST_F(DesktopTest, SessionLinksFromTheDesktopReachTheApplicationWhetherItRunsOrNot) {
    Stack stack;

    {
        Application running(authority, {"--ternhollow-origin", stack.origin()});
        ASSERT_TRUE(stack.requested("/workspace/"));
        // The first launch tells the desktop of itself: an entry that starts this binary for quillon links.
        ASSERT_TRUE(
            eventually([&] { return mimeappsName(home); }, "the desktop to name the application for quillon links"));
        auto entry = base::readFile(home.dataHome() / "applications" / (std::string(applicationId) + ".desktop"));
        ASSERT_TRUE(entry);
        EXPECT_NE(entry->find(std::string("\nExec=") + QUILLON_APPLICATION + " %u\n"), std::string::npos) << *entry;
        EXPECT_TRUE(std::filesystem::exists(home.dataHome() / "icons/hicolor/48x48/apps" /
                                            (std::string(applicationId) + ".png")));

        EXPECT_EQ(gioOpen(authority, "quillon://session/0123456789ab"), 0);
        EXPECT_TRUE(stack.requested("/workspace/?session=0123456789ab"));
        EXPECT_EQ(running.quit(), 0);
    }

    // Not running: the link starts the application, which opens it in the restored window.
    EXPECT_EQ(gioOpen(authority, "quillon://session/abcdefabcdef?origin=" + stack.origin()), 0);
    EXPECT_TRUE(stack.requested("/workspace/?session=abcdefabcdef"));
    const auto started = e2e::adoptedInstance(QUILLON_APPLICATION);
    ASSERT_TRUE(started);
    Application launched(*started);
    EXPECT_EQ(launched.quit(), 0);
    EXPECT_EQ(stack.count("/workspace/?session=abcdefabcdef"), 1u);
}

// The test's own display under a small window manager, read and driven as a desktop's panel would.
class Desktop {
public:
    Desktop() = default;
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    bool managed() const { return screen_.managed(); }

    // The application's managed windows, as the window manager lists them.
    std::vector<Window> applicationWindows() {
        std::vector<Window> found;
        for (Window window : windows(atom("_NET_CLIENT_LIST"))) {
            if (windowClass(window) == std::pair<std::string, std::string>{applicationId, applicationId}) {
                found.push_back(window);
            }
        }
        return found;
    }

    std::optional<Window> active() { return window(atom("_NET_ACTIVE_WINDOW")); }

    std::pair<std::string, std::string> windowClass(Window window) {
        XClassHint hint{};
        std::pair<std::string, std::string> names;
        if (XGetClassHint(display_, window, &hint)) {
            names = {hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        return names;
    }

    bool hasIcon(Window window) { return !cardinals(window, atom("_NET_WM_ICON")).empty(); }

    // Another program's window over the whole screen, given the focus as the user would.
    Window cover() {
        const int screen = DefaultScreen(display_);
        cover_ = XCreateSimpleWindow(display_, root_, 0, 0, DisplayWidth(display_, screen),
                                     DisplayHeight(display_, screen), 0, 0, WhitePixel(display_, screen));
        XMapRaised(display_, cover_);
        XSync(display_, False);
        eventually(
            [&] {
                auto listed = windows(atom("_NET_CLIENT_LIST"));
                return std::find(listed.begin(), listed.end(), cover_) != listed.end();
            },
            "the window manager to list the cover");
        request(cover_, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0});  // 2: a pager, as a click does
        return cover_;
    }

    // The user closes the window with its title bar's close button.
    void close(Window window) { request(window, "_NET_CLOSE_WINDOW", {CurrentTime, 2, 0}); }

    // The user picks the window in the panel, which brings it back when it is minimised.
    void pick(Window window) { request(window, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0}); }

    // Minimised (iconic), as the window manager keeps it.
    bool minimized(Window window) {
        auto state = cardinals(window, atom("WM_STATE"));
        return !state.empty() && state[0] == IconicState;
    }

    // The application's windows that show, bottom first, as the window manager stacks them.
    std::vector<Window> shownStacking() {
        std::vector<Window> shown;
        const auto own = applicationWindows();
        for (Window window : windows(atom("_NET_CLIENT_LIST_STACKING"))) {
            if (std::find(own.begin(), own.end(), window) != own.end() && !minimized(window)) shown.push_back(window);
        }
        return shown;
    }

    // The user presses keys ("ctrl+h") in the window with the keyboard focus.
    static bool press(const std::string& keys) {
        return std::system(("xdotool key --clearmodifiers " + keys).c_str()) == 0;
    }

private:
    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

    std::vector<unsigned long> cardinals(Window window, Atom property) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> values;
        if (XGetWindowProperty(display_, window, property, 0, 1 << 16, False, AnyPropertyType, &type, &format, &count,
                               &after, &data) == Success &&
            data && format == 32) {
            auto* longs = reinterpret_cast<unsigned long*>(data);
            values.assign(longs, longs + count);
        }
        if (data) XFree(data);
        return values;
    }

    std::vector<Window> windows(Atom property) {
        auto values = cardinals(root_, property);
        return {values.begin(), values.end()};
    }

    std::optional<Window> window(Atom property) {
        auto values = windows(property);
        if (values.empty() || values[0] == None) return std::nullopt;
        return values[0];
    }

    void request(Window window, const char* message, std::array<long, 3> data) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = atom(message);
        event.xclient.format = 32;
        for (size_t i = 0; i < data.size(); ++i) event.xclient.data.l[i] = data[i];
        XSendEvent(display_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XFlush(display_);
    }

    e2e::PrivateDisplay screen_;
    Display* display_ = screen_.display();
    Window root_ = display_ ? DefaultRootWindow(display_) : None;
    Window cover_ = None;
};

TEST_F(DesktopTest, EveryLaunchShowsAWindowAndALaterOneBringsItToTheFront) {
    Stack stack;
    Desktop desktop;
    ASSERT_TRUE(desktop.managed()) << "openbox did not start: run scripts/install-deps";

    {
        Application running(authority, {"--ternhollow-origin", stack.origin()});
        ASSERT_TRUE(stack.requested("/workspace/"));
        ASSERT_TRUE(eventually([&] { return desktop.applicationWindows().size() == 1; }, "the application's window"));
        const Window shown = desktop.applicationWindows()[0];
        // Docks tie the window to the desktop entry by its class, and show its icon.
        EXPECT_EQ(desktop.windowClass(shown), (std::pair<std::string, std::string>{applicationId, applicationId}));
        EXPECT_TRUE(eventually([&] { return desktop.hasIcon(shown); }, "the window's icon"));

        const Window cover = desktop.cover();
        ASSERT_TRUE(eventually([&] { return desktop.active() == cover; }, "the cover to become active"));
        Application again(authority, {});
        EXPECT_EQ(again.waitForExit(), 0);
        EXPECT_TRUE(
            eventually([&] { return desktop.active() == shown; }, "the application's window to come to the front"))
            << std::hex << desktop.active().value_or(0);

        desktop.close(shown);
        ASSERT_TRUE(eventually([&] { return desktop.applicationWindows().empty(); }, "the window to close"));
        EXPECT_EQ(running.quit(), 0);
    }
    EXPECT_EQ(e2e::savedWindowUrls(home), std::vector<std::string>{});

    // Quit with no window open: the next launch shows the stack's window all the same.
    Application relaunched(authority, {});
    EXPECT_TRUE(
        eventually([&] { return desktop.applicationWindows().size() == 1; }, "the relaunched application's window"));
    EXPECT_TRUE(eventually([&] { return stack.count("/workspace/") == 2; }, "the second workspace request"))
        << testing::PrintToString(stack.requests());
    EXPECT_EQ(relaunched.quit(), 0);
}

// Saves two stacks and, as open at the last exit, two windows of each, so the launch restores four.
void saveFourWindows(const testing_support::TempHome& home, const std::string& first, const std::string& second) {
    base::Defaults defaults(home.configHome() / "Quillon" / "defaults.json");
    defaults.set("defaultStackSeeded.v1", true);
    defaults.setData("savedTernHollows.v1", nlohmann::json::array({{{"url", first}, {"name", "First"}},
                                                                   {{"url", second}, {"name", "Second"}}})
                                                .dump());
    nlohmann::json windows = nlohmann::json::array();
    for (const auto& origin : {first, first, second, second}) windows.push_back({{"origin", origin}, {"url", origin + "/workspace/"}});
    defaults.setData("ternHollowWindows.v1", windows.dump());
    defaults.setData("selectedTernHollow.v1", first);
}

std::string names(const std::vector<Window>& windows, const std::vector<Window>& all) {
    std::string text;
    for (Window window : windows) {
        auto at = std::find(all.begin(), all.end(), window);
        text += at == all.end() ? '?' : char('0' + (at - all.begin()));
    }
    return text;
}

TEST_F(DesktopTest, HideHidesEveryWindowAndTheReopenOrQuillonWindowBringsThemBackAsTheyWereStacked) {
    Stack first, second;
    saveFourWindows(home, first.origin(), second.origin());
    Desktop desktop;
    ASSERT_TRUE(desktop.managed()) << "openbox did not start: run scripts/install-deps";
    Application running(authority, {});
    ASSERT_TRUE(eventually([&] { return desktop.applicationWindows().size() == 4; }, "the four saved windows"));
    const auto w = desktop.applicationWindows();
    auto shown = [&] { return names(desktop.shownStacking(), w); };
    auto minimized = [&] {
        std::string text;
        for (size_t i = 0; i < w.size(); ++i) {
            if (desktop.minimized(w[i])) text += char('0' + i);
        }
        return text;
    };
    // The user works in them in this order, then minimises window 2 by itself and goes back to 0.
    for (size_t i : {1, 3, 0, 2}) {
        desktop.pick(w[i]);
        ASSERT_TRUE(
            eventually([&] { return desktop.active() == w[i]; }, "window " + std::to_string(i) + " to take the focus"));
    }
    ASSERT_TRUE(Desktop::press("ctrl+m"));
    ASSERT_TRUE(eventually([&] { return minimized() == "2"; }, "window 2 alone to be minimised")) << minimized();
    desktop.pick(w[0]);
    ASSERT_TRUE(eventually([&] { return desktop.active() == w[0] && shown() == "130"; }, "0 in front of 1 and 3"))
        << shown();

    ASSERT_TRUE(Desktop::press("ctrl+h"));
    ASSERT_TRUE(eventually([&] { return minimized() == "0123"; }, "Hide to minimise every window")) << minimized();

    // Launching again brings back what Hide hid, stacked as before, the current window in front.
    Application again(authority, {});
    EXPECT_EQ(again.waitForExit(), 0);
    EXPECT_TRUE(eventually([&] { return shown() == "130" && desktop.active() == w[0]; }, "1, 3, 0 back, 0 in front"))
        << "shown bottom first: " << shown() << ", minimised: " << minimized();
    EXPECT_EQ(minimized(), "2") << "the window minimised by itself came back";

    // Hidden again, one picked from the panel comes back alone; Quillon Window brings the rest,
    // with the picked one, now the current one, in front.
    ASSERT_TRUE(Desktop::press("ctrl+h"));
    ASSERT_TRUE(eventually([&] { return minimized() == "0123"; }, "Hide to minimise every window")) << minimized();
    desktop.pick(w[1]);
    ASSERT_TRUE(eventually([&] { return desktop.active() == w[1] && shown() == "1"; }, "the picked 1 alone back"))
        << shown();
    ASSERT_TRUE(Desktop::press("ctrl+0"));
    EXPECT_TRUE(eventually([&] { return shown() == "301" && desktop.active() == w[1]; }, "3, 0, 1 back, 1 in front"))
        << "shown bottom first: " << shown() << ", minimised: " << minimized();
    EXPECT_EQ(minimized(), "2");
    EXPECT_EQ(running.quit(), 0);
}

TEST_F(DesktopTest, WithItsLastWindowClosedTheApplicationSaysItRunsAndCanBeOpenedOrQuitFromTheNotification) {
    unsetenv("GNOTIFICATION_BACKEND");  // GIO finds the desktop's service by itself
    testing_support::NotificationServer notifications;
    ASSERT_TRUE(notifications.running());
    Stack stack;
    Desktop desktop;
    ASSERT_TRUE(desktop.managed()) << "openbox did not start: run scripts/install-deps";
    Application running(authority, {"--ternhollow-origin", stack.origin()});
    ASSERT_TRUE(eventually([&] { return desktop.applicationWindows().size() == 1; }, "the stack's window"));

    desktop.close(desktop.applicationWindows()[0]);
    const auto first = notifications.waitFor(1);
    ASSERT_TRUE(first) << "no notification reached the desktop";
    EXPECT_EQ(first->summary, "Quillon is still running");
    EXPECT_EQ(first->body, "It checks for updates in the background.");
    EXPECT_EQ(first->actions, (std::vector<std::string>{"default", "", "app.still-running-open", "Open Quillon",
                                                        "app.still-running-quit", "Quit Quillon"}));
    EXPECT_EQ(first->hints.at("desktop-entry"), applicationId);
    EXPECT_FALSE(running.exited());

    notifications.click(first->id, "app.still-running-open");
    ASSERT_TRUE(eventually([&] {
        auto shown = desktop.applicationWindows();
        return shown.size() == 1 && desktop.active() == shown[0];
    }, "Open Quillon to show the window in front"));

    // A window has shown since, so closing it again says so again; Quit Quillon ends the application.
    desktop.close(desktop.applicationWindows()[0]);
    const auto second = notifications.waitFor(2);
    ASSERT_TRUE(second) << "the second close sent nothing";
    EXPECT_EQ(notifications.received().size(), 2u);
    notifications.click(second->id, "app.still-running-quit");
    EXPECT_EQ(running.waitForExit(), 0);
}

}  // namespace
