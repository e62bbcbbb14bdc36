// Stacks that do not answer, refuse, or are left by a link, as a person sees them in the real
// application: the page's text as a person copies it (select all, copy), the connecting overlay by
// its moving spinner, the window titles as the window manager lists them, and the links the
// application hands to the default browser, on a display of the test's own under a window manager.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "E2eSupport.h"
#include "support/CommandOutput.h"

// Last: Xlib defines macros (None, Status, Bool) that other headers use as names.
#include "PrivateDisplay.h"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Application;

// Waits until `done` holds, checking every `step`; the limit only guards against a hung application.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s,
                std::chrono::milliseconds step = 100ms) {
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
        if (done()) return true;
        std::this_thread::sleep_for(step);
    }
    return done();
}

// A server that takes every connection and never says a word.
class SilentServer {
public:
    SilentServer() {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(socket_, 64);
        socklen_t length = sizeof address;
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            while (true) {
                const int connection = ::accept(socket_, nullptr, nullptr);
                if (connection < 0) return;  // the socket was shut down
                std::lock_guard lock(mutex_);
                connections_.push_back(connection);
            }
        });
    }
    ~SilentServer() {
        ::shutdown(socket_, SHUT_RDWR);
        thread_.join();
        ::close(socket_);
        for (int connection : connections_) ::close(connection);
    }

    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

private:
    int socket_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<int> connections_;
};

// A loopback port nothing listens on: connections to it are refused.
int refusingPort(const char* host) {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, host, &address.sin_addr);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

// The test's own display under a small window manager, so that no other test's window takes the
// keyboard focus while a key is pressed.
class PrivateDesktop {
public:
    PrivateDesktop() {
        if (!display_) return;
        clipboardWindow_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    }
    PrivateDesktop(const PrivateDesktop&) = delete;
    PrivateDesktop& operator=(const PrivateDesktop&) = delete;

    bool managed() const { return screen_.managed(); }

    // The visible window titled exactly `title`, or "".
    std::string window(const std::string& title) const {
        const std::string found =
            testing_support::commandOutput("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
        return found.substr(0, found.find('\n'));
    }

    // Presses `keys` (xdotool's names) in the window titled `title`.
    bool press(const std::string& title, const std::string& keys) const {
        const std::string id = window(title);
        return !id.empty() &&
               std::system(("xdotool windowfocus --sync " + id + " key --clearmodifiers " + keys).c_str()) == 0;
    }

    // The text of the page in the window titled `title`, as a person selects and copies it.
    std::optional<std::string> pageText(const std::string& title) {
        // The clipboard is taken first, so that what is read is this copy's.
        const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
        XSetSelectionOwner(display_, clipboard, clipboardWindow_, CurrentTime);
        XSync(display_, False);
        if (!press(title, "ctrl+a ctrl+c")) return std::nullopt;
        std::optional<std::string> text;
        eventually(
            [&] {
                text = clipboardText();
                return text.has_value();
            },
            5s, 50ms);
        return text;
    }

    // Whether anything on the screen moves, as the overlay's spinner does, within `within`.
    bool moving(std::chrono::milliseconds within = 600ms) {
        const auto first = screen();
        for (auto deadline = Clock::now() + within; Clock::now() < deadline;) {
            std::this_thread::sleep_for(100ms);
            if (screen() != first) return true;
        }
        return false;
    }

private:
    std::optional<std::string> clipboardText() {
        const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
        if (XGetSelectionOwner(display_, clipboard) == clipboardWindow_) return std::nullopt;
        const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        const Atom target = XInternAtom(display_, "QUILLON_TEST_CLIPBOARD", False);
        XConvertSelection(display_, clipboard, utf8, target, clipboardWindow_, CurrentTime);
        XFlush(display_);
        for (auto deadline = Clock::now() + 2s; Clock::now() < deadline;) {
            XEvent event;
            if (XCheckTypedWindowEvent(display_, clipboardWindow_, SelectionNotify, &event)) {
                if (event.xselection.property == 0) return std::nullopt;
                Atom type = 0;
                int format = 0;
                unsigned long count = 0, after = 0;
                unsigned char* data = nullptr;
                std::optional<std::string> text;
                if (XGetWindowProperty(display_, clipboardWindow_, target, 0, 1 << 20, True, AnyPropertyType, &type,
                                       &format, &count, &after, &data) == Success &&
                    data && format == 8) {
                    text = std::string(reinterpret_cast<char*>(data), count);
                }
                if (data) XFree(data);
                return text;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    std::string screen() {
        const Window root = DefaultRootWindow(display_);
        XWindowAttributes attributes{};
        XGetWindowAttributes(display_, root, &attributes);
        XImage* image = XGetImage(display_, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
        if (!image) return {};
        std::string pixels(image->data, static_cast<size_t>(image->bytes_per_line) * image->height);
        XDestroyImage(image);
        return pixels;
    }

    e2e::PrivateDisplay screen_;
    Display* display_ = screen_.display();
    Window clipboardWindow_ = 0;
};

class LoadFailureTest : public e2e::SessionTest {
protected:
    void SetUp() override {
        e2e::SessionTest::SetUp();
        ASSERT_TRUE(desktop.managed()) << "Xvfb or openbox did not start: run scripts/install-deps";
    }

    // The page text of the window titled `title` once `done` holds for it; what was last read otherwise.
    std::string textOnceItReads(const std::string& title, const std::function<bool(const std::string&)>& done,
                                std::chrono::seconds limit = 60s) {
        std::string last;
        eventually(
            [&] {
                last = desktop.pageText(title).value_or("");
                return done(last);
            },
            limit, 250ms);
        return last;
    }

    // The default browser: a desktop entry for web links that notes every address it is given.
    void installRecordingBrowser() {
        const auto script = home.root() / "browser";
        std::ofstream(script) << "#!/bin/sh\necho \"$1\" >> '" << opened.string() << "'\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        std::filesystem::create_directories(home.dataHome() / "applications");
        std::ofstream(home.dataHome() / "applications" / "recording-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Recording browser\nExec=" << script.string()
            << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n";
        std::filesystem::create_directories(home.configHome());
        std::ofstream(home.configHome() / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=recording-browser.desktop\n"
               "x-scheme-handler/http=recording-browser.desktop\n";
    }

    std::string browserGot() { return base::readFile(opened).value_or(""); }

    PrivateDesktop desktop;
    const std::filesystem::path opened = home.root() / "opened-in-browser.txt";
};

const std::regex timeOutPage(
    "Quillon is taking too long to respond\\s+No response from 127\\.0\\.0\\.1 after 2[56] seconds\\.[\\s\\S]*"
    "NSURLErrorDomain -1001 \\(startup limit 25s\\)[\\s\\S]*Retry or press Ctrl\\+R\\.");

TEST_F(LoadFailureTest, AStackThatNeverAnswersShowsTheTimeOutPageAndItsRetryStartsAgainWithTheOverlay) {
    SilentServer stack;
    Application running(authority, {"--ternhollow-origin", stack.origin()});
    const std::string errorWindow = "Quillon is unreachable \u00b7 127.0.0.1";

    ASSERT_TRUE(eventually([&] { return !desktop.window(errorWindow).empty(); })) << e2e::windowNames();
    // The engine's report of the load the limit stopped comes after the time-out page and leaves it.
    const std::string first = textOnceItReads(errorWindow, [&](const std::string& text) {
        return !desktop.moving() && std::regex_search(text, timeOutPage);
    });
    EXPECT_TRUE(std::regex_search(first, timeOutPage)) << first;
    EXPECT_NE(first.find(stack.origin() + "/workspace/"), std::string::npos) << first;

    // Retry is the page's link: focused from the keyboard and followed.
    ASSERT_TRUE(desktop.press(errorWindow, "Tab Return"));
    const auto retried = Clock::now();
    EXPECT_TRUE(eventually([&] { return desktop.moving(); }, 10s, 50ms)) << "no connecting overlay after Retry";
    // The overlay stays for the whole new limit, then the time-out page comes back.
    ASSERT_TRUE(eventually([&] { return !desktop.moving(1500ms); }, 90s, 250ms));
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - retried);
    EXPECT_GE(waited.count(), 20) << "the overlay went after " << waited.count() << " s";
    const std::string second = textOnceItReads(errorWindow, [&](const std::string& text) {
        return std::regex_search(text, timeOutPage);
    });
    EXPECT_TRUE(std::regex_search(second, timeOutPage)) << second;
    EXPECT_EQ(running.quit(), 0);
}

TEST_F(LoadFailureTest, AStackOnAPortTheEngineRefusesShowsTheErrorPageWithTheEnginesReason) {
    Application running(authority, {"--ternhollow-origin", "https://127.0.0.1:9"});
    const std::string errorWindow = "Quillon is unreachable \u00b7 127.0.0.1";

    ASSERT_TRUE(eventually([&] { return !desktop.window(errorWindow).empty(); }, 30s)) << e2e::windowNames();
    const std::string text = textOnceItReads(errorWindow, [](const std::string& shown) {
        return shown.find("Quillon could not load") != std::string::npos;
    });
    EXPECT_TRUE(std::regex_search(text, std::regex("^Quillon could not load\\s+Not allowed to use restricted network port\\s")))
        << text;
    EXPECT_NE(text.find("https://127.0.0.1:9/workspace/"), std::string::npos) << text;
    EXPECT_NE(text.find("WebKitPolicyError 103"), std::string::npos) << text;
    EXPECT_EQ(running.quit(), 0);
}

TEST_F(LoadFailureTest, LinksLeavingTheStackGoWhereTheyBelongAndTheStackPageStays) {
    installRecordingBrowser();
    SilentServer silent;
    // A site that answers, to show that the stack window never asks it for the page.
    testing_support::LoopbackHttpsServer answering({.host = "127.0.0.2"});
    std::atomic<int> asked{0};
    answering.get("/page", [&](const httplib::Request&, httplib::Response& response) {
        ++asked;
        response.set_content("<title>Elsewhere</title>elsewhere", "text/html");
    });
    answering.start();
    // Another saved stack, which is down.
    const std::string down = "https://127.0.0.2:" + std::to_string(refusingPort("127.0.0.2"));
    std::filesystem::create_directories(home.configHome() / "Quillon");
    base::writeFileAtomically(home.configHome() / "Quillon" / "defaults.json",
                              base::dumpCompact(nlohmann::json{
                                  {"savedTernHollows.v1", nlohmann::json::array({{{"name", "Down"}, {"url", down}}}).dump()}}),
                              0600);

    testing_support::LoopbackHttpsServer stack;
    const std::string silentLink = silent.origin() + "/somewhere";
    const std::string answeringLink = answering.url("/page");
    const std::string stackLink = down + "/workspace/?session=0123456789ab";
    stack.get("/workspace/", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content("<!doctype html><title>Stack page</title><h1>Stack page</h1><p><a href=\"" + silentLink +
                                 "\">silent</a> <a href=\"" + answeringLink + "\">answering</a> <a href=\"" +
                                 stackLink + "\">other stack</a></p>",
                             "text/html");
    });
    stack.start();

    Application running(authority, {"--ternhollow-origin", stack.origin()});
    const std::string stackWindow = "Stack page \u00b7 127.0.0.1";
    ASSERT_TRUE(eventually([&] { return !desktop.window(stackWindow).empty(); })) << e2e::windowNames();
    const auto stillTheStackPage = [&]() -> testing::AssertionResult {
        // A window coming and going, or a selection being drawn, settles; the overlay's spinner never does.
        if (!eventually([&] { return !desktop.moving(); }, 15s)) {
            return testing::AssertionFailure() << "the screen never stops moving";
        }
        const auto text = desktop.pageText(stackWindow).value_or("");
        if (!std::regex_search(text, std::regex("^Stack page\\s+silent answering other stack\\s*$"))) {
            return testing::AssertionFailure() << "the stack window reads: " << text;
        }
        return testing::AssertionSuccess();
    };

    // A site that does not answer: the browser is given the link at once.
    ASSERT_TRUE(desktop.press(stackWindow, "Tab Return"));
    EXPECT_TRUE(eventually([&] { return browserGot() == silentLink + "\n"; }, 30s)) << browserGot();
    EXPECT_TRUE(stillTheStackPage());

    // A site that answers is never asked for the page from the stack window.
    ASSERT_TRUE(desktop.press(stackWindow, "Tab Return"));
    EXPECT_TRUE(eventually([&] { return browserGot() == silentLink + "\n" + answeringLink + "\n"; }, 30s))
        << browserGot();
    EXPECT_EQ(asked.load(), 0);
    EXPECT_TRUE(stillTheStackPage());

    // Another stack's link opens that stack's own window, which shows that it is down.
    ASSERT_TRUE(desktop.press(stackWindow, "Tab Return"));
    EXPECT_TRUE(eventually([&] { return !desktop.window("Quillon is unreachable \u00b7 127.0.0.2").empty(); }))
        << e2e::windowNames();
    EXPECT_TRUE(stillTheStackPage());
    EXPECT_EQ(browserGot(), silentLink + "\n" + answeringLink + "\n");
    EXPECT_EQ(running.quit(), 0);
}

}  // namespace
