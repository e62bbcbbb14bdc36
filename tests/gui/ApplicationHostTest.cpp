/*
 * Checks the GTK application host: how it sorts arguments into links, forwards later launches,
 * picks a renderer, ends, defers work, and keeps its menus and notifications. Where a second
 * process is needed, the test binary starts itself again with an environment variable set; an
 * initialiser below sees the variable, plays that part and exits before main. Tests that need the
 * main loop set the host's callbacks, call run() and end it from inside with terminate(), so their
 * checks follow after run() returns. Hosts get an application id of their own, except where
 * launches are meant to meet.
 */
#include <signal.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "GuiTestSupport.h"
#include "platform/gtk/GtkWorkspaceWindow.h"
#include "platform/linux/UniqueInstance.h"
#include "support/NotificationServer.h"

namespace {

using namespace gui_test;
using platform::Menu;
using platform::MenuItem;
using platform::Shortcut;
using platform::gtk::GtkApplicationHost;

// Options whose next argument is a value and not a link. It must stay above laterLaunch, whose
// initialiser uses it: within a file such variables are initialised in the order they are
// declared.
const std::set<std::string> valueOptions{"--ternhollow-origin"};
constexpr const char* laterLaunchVariable = "QUILLON_TEST_LATER_LAUNCH";

// Reads the arguments from /proc because the initialisers that need them run before main receives
// any.
std::vector<std::string> ownArguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    // Each argument ends in a NUL, and an empty one is kept as an empty string. For "a\0bc\0" the
    // first round takes "a" from 0 to 1, the second "bc" from 2 to 4, and start is then 5, the
    // size, which ends the loop.
    for (size_t start = 0; start < all.size();) {
        const size_t end = all.find('\0', start);
        arguments.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

// A later launch of the program: this test binary started again with the variable set runs here,
// before the tests, and exits. "command-line" launches as the application does; "open" and
// "activate" are what the desktop sends over D-Bus.
const bool laterLaunch = [] {
    // Without the variable this is the ordinary test run, and initialisation simply goes on.
    const char* mode = getenv(laterLaunchVariable);
    if (!mode) return false;
    auto arguments = ownArguments();
    int status = 0;
    if (std::string(mode) == "command-line") {
        // No application id is given here, nor by the test that starts these launches, so both use
        // the default one and meet on the bus.
        GtkApplicationHost host(arguments, valueOptions);
        // Becoming the first instance here would mean the launch never reached the test's.
        host.finishedLaunching = [&] {
            status = 3;
            host.terminate();
        };
        // std::max takes status by reference, so it sees what finishedLaunching wrote while run()
        // was going. If run() returns 0 after this launch became the first instance, the result is
        // still 3.
        status = std::max(host.run(), status);
    } else {
        GApplication* application = g_application_new(GtkApplicationHost::applicationId, G_APPLICATION_HANDLES_OPEN);
        // Registering as anything but a remote means that no first instance held the name, so
        // there is nobody to send the message to; 3 reports that, as in the other mode.
        if (!g_application_register(application, nullptr, nullptr) || !g_application_get_is_remote(application)) {
            status = 3;
        } else if (std::string(mode) == "open") {
            GFile* file = g_file_new_for_uri(arguments.at(1).c_str());
            g_application_open(application, &file, 1, "");
            g_object_unref(file);
        } else {
            g_application_activate(application);
        }
        // Both calls only queue their message; it must leave before the process does.
        g_dbus_connection_flush_sync(g_application_get_dbus_connection(application), nullptr, nullptr);
        g_object_unref(application);
    }
    // Leaves without reaching main, so the second process runs no tests of its own.
    _exit(status);
}();

// The renderer the first window of a started application draws with: this test binary started
// again with the variable set prints it here, before the tests, and exits.
constexpr const char* rendererProbeVariable = "QUILLON_TEST_RENDERER_PROBE";
const bool rendererProbe = [] {
    if (!getenv(rendererProbeVariable)) return false;
    // An id of its own keeps the probe from being forwarded to another instance, where
    // finishedLaunching would not run here.
    GtkApplicationHost host({"quillon-gui-test"}, {}, uniqueApplicationId());
    std::unique_ptr<platform::Window> window;
    host.finishedLaunching = [&] {
        window = host.makeWindow();
        GtkWidget* widget = GTK_WIDGET(platform::gtk::gtkWindowOf(*window));
        // A native widget has a renderer only once it is realized; realizing is enough, and the
        // window need not be shown.
        gtk_widget_realize(widget);
        std::printf("%s\n", G_OBJECT_TYPE_NAME(gtk_native_get_renderer(GTK_NATIVE(widget))));
        host.terminate();
    };
    const int status = host.run();
    window.reset();
    // _exit does not flush stdio, and output to a pipe is buffered, so without this the parent
    // would read an empty name.
    std::fflush(stdout);
    _exit(status);
}();

// Joins the words from index `from` on with single spaces: {"app", "a", "b"} from 1 gives "a b".
// An index at or past the end gives an empty string, which is how a launch without arguments shows
// up as "reopen " in the events below.
std::string joined(const std::vector<std::string>& words, size_t from = 0) {
    std::string text;
    for (size_t i = from; i < words.size(); ++i) text += (text.empty() ? "" : " ") + words[i];
    return text;
}

TEST(ApplicationHostLinks, LinksAreTheArgumentsThatAreNeitherOptionsNorTheirValues) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> links;
    };
    // Only options listed in valueOptions swallow the argument after them. After
    // "--ternhollow-activate" or "--other" the next argument is still a link, while a listed
    // option at the very end has no value to swallow and yields nothing. An empty argument is not
    // a link either.
    const Case cases[] = {
        {{"app"}, {}},
        {{"app", "quillon://session?id=1"}, {"quillon://session?id=1"}},
        {{"app", "--ternhollow-origin", "https://127.0.0.1:8443"}, {}},
        {{"app", "--ternhollow-activate", "quillon://a", "--ternhollow-origin", "https://x", "quillon://b"},
         {"quillon://a", "quillon://b"}},
        {{"app", "--ternhollow-origin"}, {}},
        {{"app", "--other", "quillon://a", "-x", ""}, {"quillon://a"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GtkApplicationHost::links(c.arguments, valueOptions), c.links) << joined(c.arguments);
    }
}

// Runs the first instance in this process and starts the launches one after another from its main
// loop. What reaches the host's callbacks is logged in events, the launches' exit codes in
// statuses, and both are compared once the last launch has ended the run.
TEST(ApplicationHostInstances, LaterLaunchesReachTheFirstInstance) {
    testing_support::TempHome home;
    const std::string program = ownArguments().at(0);
    GtkApplicationHost host({program, "--ternhollow-origin", "https://127.0.0.1:8443", "quillon://first"}, valueOptions);
    std::vector<std::string> events;
    std::vector<int> statuses;

    struct Launches {
        std::vector<std::pair<const char*, std::vector<std::string>>> queue{
            {"command-line", {"--ternhollow-origin", "https://127.0.0.2:8443", "--ternhollow-activate"}},
            {"command-line", {"quillon://session?id=2"}},
            {"open", {"quillon://session?id=3"}},
            {"activate", {}},
        };
        size_t next = 0;
    } launches;
    // One launch at a time, each when the previous one has exited, so the order is known.
    std::function<void()> launchNext = [&] {
        // With the queue used up, the last launch has exited, and ending the host lets run()
        // return.
        if (launches.next == launches.queue.size()) {
            host.terminate();
            return;
        }
        const auto& [mode, arguments] = launches.queue[launches.next++];
        // The running binary itself, so the child is the same program and enters laterLaunch with
        // the variable set.
        std::vector<std::string> argv{"/proc/self/exe"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> cArgv;
        for (auto& a : argv) cArgv.push_back(a.data());
        cArgv.push_back(nullptr);
        // g_get_environ gives a copy, so the variable never appears in this process.
        // g_environ_setenv takes the array over and may move it, so only its result may be used.
        gchar** environment = g_environ_setenv(g_get_environ(), laterLaunchVariable, mode, TRUE);
        GPid pid = 0;
        GError* error = nullptr;
        // The child must not be reaped by GLib, or the watch below could not learn its exit
        // status. If the spawn fails, the assertion leaves only this lambda, and the guard timer
        // ends the run.
        ASSERT_TRUE(g_spawn_async(nullptr, cArgv.data(), environment, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid,
                                  &error));
        g_strfreev(environment);
        g_child_watch_add(
            pid,
            +[](GPid pid, gint status, gpointer data) {
                auto* self = static_cast<std::pair<std::vector<int>*, std::function<void()>*>*>(data);
                // A launch killed by a signal has no exit code; -1 keeps it from passing as the 0
                // that is expected.
                self->first->push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
                g_spawn_close_pid(pid);
                (*self->second)();
                // The callback owns the pair and may free it only after starting the next launch
                // through it. The list and the function it points to are locals of the test and
                // outlive run().
                delete self;
            },
            new std::pair<std::vector<int>*, std::function<void()>*>(&statuses, &launchNext));
    };

    host.finishedLaunching = [&] {
        // The arguments are logged from index 1 because the program's path differs from one build
        // to another.
        events.push_back("launched " + joined(host.arguments(), 1));
        launchNext();
    };
    host.openLinks = [&](const std::vector<std::string>& links) { events.push_back("links " + joined(links)); };
    host.reopen = [&](const std::vector<std::string>& arguments) { events.push_back("reopen " + joined(arguments, 1)); };
    int terminations = 0;
    host.willTerminate = [&] { ++terminations; };
    // Ends the run if a launch never exits or never starts, so that the comparisons below fail
    // instead of the test hanging.
    const guint guard = g_timeout_add_seconds(
        guint(patience.count()),
        +[](gpointer host) {
            static_cast<GtkApplicationHost*>(host)->terminate();
            return G_SOURCE_REMOVE;
        },
        &host);

    EXPECT_EQ(host.run(), 0);
    g_source_remove(guard);
    // The first instance's own link is delivered after finishedLaunching. A command line with
    // options alone becomes a reopen with those options, one with a link only a links call. "open"
    // also arrives as links, and "activate" as a reopen with no arguments.
    EXPECT_EQ(events, (std::vector<std::string>{
                          "launched --ternhollow-origin https://127.0.0.1:8443 quillon://first",
                          "links quillon://first",
                          "reopen --ternhollow-origin https://127.0.0.2:8443 --ternhollow-activate",
                          "links quillon://session?id=2",
                          "links quillon://session?id=3",
                          "reopen ",
                      }));
    // A 3 here would mean that a launch became an instance of its own, a -1 that it was killed.
    EXPECT_EQ(statuses, (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(terminations, 1);
}

// The tests' display is Xvfb, whose OpenGL is Mesa's software rasteriser, asked through GLX by
// default and through EGL when GTK is told to use it: the application's windows draw with cairo
// there, unless the user chose a renderer.
TEST(ApplicationHostRenderer, SoftwareGlDrawsWithCairoUnlessTheUserChose) {
    testing_support::TempHome home;
    struct Case {
        std::vector<std::pair<const char*, const char*>> environment;
        std::string renderer;
    };
    // The first two cases reach software OpenGL in the two ways named above and must fall back to
    // cairo; in the third the user's GSK_RENDERER wins over that fallback.
    const Case cases[] = {
        {{}, "GskCairoRenderer"},
        {{{"GDK_DEBUG", "gl-egl"}}, "GskCairoRenderer"},
        {{{"GSK_RENDERER", "gl"}}, "GskGLRenderer"},
    };
    for (const auto& c : cases) {
        gchar** environment = g_environ_setenv(g_get_environ(), rendererProbeVariable, "1", TRUE);
        // Both variables are cleared first, so that values from the shell running the tests cannot
        // decide a case that does not set them.
        environment = g_environ_unsetenv(environment, "GSK_RENDERER");
        environment = g_environ_unsetenv(environment, "GDK_DEBUG");
        std::string described;
        for (const auto& [name, value] : c.environment) {
            environment = g_environ_setenv(environment, name, value, TRUE);
            described += std::string(name) + "=" + value + " ";
        }
        char* argv[] = {const_cast<char*>("/proc/self/exe"), nullptr};
        gchar* output = nullptr;
        gint status = 0;
        GError* error = nullptr;
        // Waits for the probe to exit and collects what it printed.
        const bool ran = g_spawn_sync(nullptr, argv, environment, G_SPAWN_DEFAULT, nullptr, nullptr, &output, nullptr,
                                      &status, &error);
        g_strfreev(environment);
        ASSERT_TRUE(ran) << (error ? error->message : "");
        EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << described;
        // g_strstrip cuts the probe's newline off in place and returns the same pointer, so output
        // can still be freed below.
        EXPECT_EQ(g_strstrip(output), c.renderer) << described;
        g_free(output);
    }
}

TEST(ApplicationHostTermination, EndsTheLoopOnceAfterWillTerminate) {
    // Both ways of ending must behave alike. Each round has a new host with a new id, so nothing
    // carries over from the first.
    for (const char* how : {"terminate", "SIGTERM"}) {
        testing_support::TempHome home;
        GtkApplicationHost host({"quillon-gui-test"}, {}, uniqueApplicationId());
        int terminations = 0;
        bool windowOpenAtTermination = false;
        std::unique_ptr<platform::Window> window;
        host.finishedLaunching = [&] {
            window = host.makeWindow();
            window->show();
            if (std::string(how) == "SIGTERM") {
                // The default action of SIGTERM would kill the test program, so getting past this
                // line at all shows that the host handles the signal.
                raise(SIGTERM);
            } else {
                host.terminate();
            }
        };
        host.willTerminate = [&] {
            ++terminations;
            // Recorded inside the callback, because a host that closed its windows first would
            // leave nothing to save at this point.
            windowOpenAtTermination = !window->isClosed();
        };
        EXPECT_EQ(host.run(), 0) << how;
        // A second call after the loop has ended must not announce the end again; the count below
        // stays at 1.
        host.terminate();
        EXPECT_EQ(terminations, 1) << how;
        EXPECT_TRUE(windowOpenAtTermination) << how;
    }
}

// A later launch's command line that the bus hands to an instance on its way out is refused, so
// that the launch waits for the instance to end instead of ending with it.
TEST(ApplicationHostTermination, ACommandLineThatReachesAnEndingInstanceIsRefused) {
    testing_support::TempHome home;
    GtkApplicationHost host({"quillon-gui-test"}, valueOptions, uniqueApplicationId());
    int taken = 0;
    host.reopen = [&](const std::vector<std::string>&) { ++taken; };
    host.openLinks = [&](const std::vector<std::string>&) { ++taken; };
    std::vector<int> answers;
    host.finishedLaunching = [&] {
        // Builds a command line object and emits the host's signal directly, so a launch's arrival
        // can be placed exactly before or after terminate() without a second process. The
        // handler's return value is the exit status that launch would get.
        const auto answer = [&](std::vector<const char*> argv) {
            argv.push_back(nullptr);
            GVariant* words = g_variant_new_bytestring_array(argv.data(), -1);
            auto* line =
                G_APPLICATION_COMMAND_LINE(g_object_new(G_TYPE_APPLICATION_COMMAND_LINE, "arguments", words, nullptr));
            int status = -1;
            g_signal_emit_by_name(host.gtkApplication(), "command-line", line, &status);
            g_object_unref(line);
            answers.push_back(status);
        };
        answer({"quillon-gui-test", "--ternhollow-activate"});
        // This is still inside finishedLaunching, so run() has not returned yet: the host is
        // ending but can still receive the signal, which is the state under test.
        host.terminate();
        // As the bus delivers the command lines of launches that reached the instance as it ended.
        answer({"quillon-gui-test", "--ternhollow-activate"});
        answer({"quillon-gui-test", "quillon://session?id=4"});
    };
    EXPECT_EQ(host.run(), 0);
    // Accepted before the end, refused after it, both with an option and with a link.
    EXPECT_EQ(answers, (std::vector<int>{0, platform::linux_impl::UniqueInstance::endingStatus,
                                         platform::linux_impl::UniqueInstance::endingStatus}));
    // Only the first command line reached a callback; a refused one must call neither reopen nor
    // openLinks, or its launch would be acted on here and again by the next instance.
    EXPECT_EQ(taken, 1);
}

// Work for after the first frame waits for the first window's first frame, a moment more, and
// then runs; asked for later, it runs at once.
TEST(ApplicationHostFirstFrame, WorkWaitsForTheFirstWindowToDraw) {
    testing_support::TempHome home;
    GtkApplicationHost host({"quillon-gui-test"}, {}, uniqueApplicationId());
    std::unique_ptr<platform::Window> window;
    // Left empty until set, which tells "never happened" apart from any time.
    std::optional<gint64> drawnAt, ranAt;
    bool laterRanAtOnce = false;
    host.finishedLaunching = [&] {
        // Asked for before any window exists, so the host has to keep the work until a first frame
        // comes.
        host.afterFirstFrame([&] {
            ranAt = g_get_monotonic_time();
            // By now the frame has been drawn, so this inner work must run within the call itself,
            // before terminate() on the next line.
            host.afterFirstFrame([&] { laterRanAtOnce = true; });
            host.terminate();
        });
        window = host.makeWindow();
        GtkWidget* widget = GTK_WIDGET(platform::gtk::gtkWindowOf(*window));
        // The frame clock exists only once the widget is realized, so the paint handler is
        // connected when the window maps. after-paint comes with each frame, and only the first
        // time is kept.
        g_signal_connect(widget, "map", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                             g_signal_connect(gtk_widget_get_frame_clock(widget), "after-paint",
                                              G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                                                  auto& drawn = *static_cast<std::optional<gint64>*>(data);
                                                  if (!drawn) drawn = g_get_monotonic_time();
                                              }),
                                              data);
                         }),
                         &drawnAt);
        window->show();
    };
    // Only a guard against a hung test: the work ends the run itself.
    struct Guard {
        GtkApplicationHost* host;
        bool fired = false;
    } guard{&host};
    const guint guardSource = g_timeout_add_seconds(
        60,
        +[](gpointer data) -> gboolean {
            auto* guard = static_cast<Guard*>(data);
            guard->fired = true;
            guard->host->terminate();
            return G_SOURCE_REMOVE;
        },
        &guard);
    EXPECT_EQ(host.run(), 0);
    // A timer that has fired has already removed its own source, and removing it again would be an
    // error.
    if (!guard.fired) g_source_remove(guardSource);
    ASSERT_TRUE(ranAt) << "the work never ran";
    ASSERT_TRUE(drawnAt) << "the window never drew";
    // The monotonic clock counts microseconds and the settle time is in milliseconds, hence the
    // factor: a settle time of 50 would ask for at least 50000 between the two times.
    EXPECT_GE(*ranAt - *drawnAt, gint64(GtkApplicationHost::firstFrameSettleMs) * 1000);
    EXPECT_TRUE(laterRanAtOnce);
    window.reset();
}

// Offers a menu bar whose actions do nothing but count their runs in `ran` by id, together with
// helpers that read the bar and the shortcuts back from GTK. The tests thereby compare what GTK
// holds, not what the host was told.
class ApplicationMenuTest : public ApplicationTest {
protected:
    std::vector<Menu> menus() {
        MenuItem login = MenuItem::action("toggle-login", "Open at Login", [this] { ++ran["toggle-login"]; });
        // The test reads this item's action state as a boolean, so the mark is given a value here,
        // starting at off.
        login.checked = false;
        MenuItem disabled = MenuItem::action("reset-microphone", "Reset Microphone Permission for This Stack",
                                             [this] { ++ran["reset-microphone"]; });
        disabled.enabled = false;
        auto item = [this](const char* id, const char* title, std::optional<Shortcut> shortcut) {
            // The id is kept as a pointer, which holds because the ids passed in are string
            // literals.
            return MenuItem::action(id, title, [this, id] { ++ran[id]; }, shortcut);
        };
        MenuItem copy = item("copy", "Copy", Shortcut{"c"});
        // The key is shown beside the item but not claimed for the application, so that the
        // focused widget receives it.
        copy.focusHandlesShortcut = true;
        // Together the shortcuts cover each form: "q" alone means Control with q, {"g", true,
        // true} adds Shift, and {"F11", false} goes without Control.
        return {
            {"Quillon",
             {item("check-updates", "Check for Updates", std::nullopt), MenuItem::separator(), disabled,
              MenuItem::separator(), login, MenuItem::separator(), item("quit", "Quit Quillon", Shortcut{"q"})}},
            {"Edit",
             {copy, MenuItem::separator(),
              MenuItem::submenu("Find", {item("find-next", "Find Next", Shortcut{"g"}),
                                         item("find-previous", "Find Previous", Shortcut{"g", true, true})})}},
            {"View", {item("full-screen", "Enter Full Screen", Shortcut{"F11", false})}},
        };
    }

    // An attribute of the menu-bar item whose action is `action`, searched through every submenu
    // and section.
    static std::optional<std::string> attributeOf(GMenuModel* model, const std::string& action,
                                                  const char* attribute = G_MENU_ATTRIBUTE_LABEL) {
        // Goes through the model depth first. An item without an action, such as a section or
        // submenu, fails the first lookup and is searched through its links; if nothing matches
        // anywhere the result is nullopt.
        for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
            gchar* name = nullptr;
            if (g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_ACTION, "s", &name)) {
                const bool match = action == name;
                g_free(name);
                gchar* value = nullptr;
                if (match && g_menu_model_get_item_attribute(model, i, attribute, "s", &value)) {
                    std::string text = value;
                    g_free(value);
                    return text;
                }
            }
            for (const char* link : {G_MENU_LINK_SECTION, G_MENU_LINK_SUBMENU}) {
                // The link comes with a reference of its own, which is released before the result
                // is looked at, so an early return does not leak it.
                if (GMenuModel* inner = g_menu_model_get_item_link(model, i, link)) {
                    auto found = attributeOf(inner, action, attribute);
                    g_object_unref(inner);
                    if (found) return found;
                }
            }
        }
        return std::nullopt;
    }

    // Asked for anew at each use, since setMenu may put another model in place. The reference
    // stays with the application.
    GMenuModel* bar() const { return gtk_application_get_menubar(host->gtkApplication()); }

    std::vector<std::string> actionsFor(const char* accelerator) const {
        std::vector<std::string> actions;
        gchar** names = gtk_application_get_actions_for_accel(host->gtkApplication(), accelerator);
        for (gchar** n = names; n && *n; ++n) actions.emplace_back(*n);
        g_strfreev(names);
        return actions;
    }

    std::map<std::string, int> ran;
};

TEST_F(ApplicationMenuTest, ItemsRunTheirActionsFromEveryWindowAndChangeInPlace) {
    host->setMenu(menus());
    auto window = host->makeWindow();
    GtkWidget* w = GTK_WIDGET(platform::gtk::gtkWindowOf(*window));

    // Through the window, as its menu bar and its keyboard shortcuts reach them.
    EXPECT_TRUE(gtk_widget_activate_action(w, "app.check-updates", nullptr));
    EXPECT_TRUE(gtk_widget_activate_action(w, "app.find-previous", nullptr));
    // The item is disabled, so this must leave no trace in the counts compared next.
    gtk_widget_activate_action(w, "app.reset-microphone", nullptr);
    // Comparing the whole map shows that nothing else ran. It has to come before the lookups with
    // ran[...] below, because those add an entry of 0 for an id that is not there.
    EXPECT_EQ(ran, (std::map<std::string, int>{{"check-updates", 1}, {"find-previous", 1}}));

    EXPECT_EQ(actionsFor("<Control>q"), std::vector<std::string>{"app.quit"});
    EXPECT_EQ(actionsFor("<Control>g"), std::vector<std::string>{"app.find-next"});
    EXPECT_EQ(actionsFor("<Control><Shift>g"), std::vector<std::string>{"app.find-previous"});
    EXPECT_EQ(actionsFor("F11"), std::vector<std::string>{"app.full-screen"});
    // Copy's key stays with the focused page or field; the item only shows it.
    EXPECT_EQ(actionsFor("<Control>c"), std::vector<std::string>{});
    EXPECT_EQ(attributeOf(bar(), "app.copy", "accel"), "<Control>c");
    // A new title must not cost the item the key shown beside it.
    host->setItemTitle("copy", "Copy Link");
    EXPECT_EQ(attributeOf(bar(), "app.copy", "accel"), "<Control>c");

    EXPECT_EQ(attributeOf(bar(), "app.check-updates"), "Check for Updates");
    host->setItemTitle("check-updates", "Checking for Updates…");
    EXPECT_EQ(attributeOf(bar(), "app.check-updates"), "Checking for Updates…");
    EXPECT_EQ(attributeOf(bar(), "app.quit"), "Quit Quillon");  // its neighbours keep their place

    host->setItemEnabled("reset-microphone", true);
    gtk_widget_activate_action(w, "app.reset-microphone", nullptr);
    EXPECT_EQ(ran["reset-microphone"], 1);

    auto checked = [&] {
        GVariant* state = g_action_group_get_action_state(G_ACTION_GROUP(host->gtkApplication()), "toggle-login");
        // The state is returned with its own reference, and is read afresh at each call.
        const bool on = g_variant_get_boolean(state);
        g_variant_unref(state);
        return on;
    };
    EXPECT_FALSE(checked());
    // Activating runs the action but must not flip the mark by itself; only setItemChecked does
    // that.
    gtk_widget_activate_action(w, "app.toggle-login", nullptr);
    EXPECT_EQ(ran["toggle-login"], 1);
    EXPECT_FALSE(checked());  // the owner decides what the mark shows
    host->setItemChecked("toggle-login", true);
    EXPECT_TRUE(checked());

    // An unknown id is ignored and must not throw.
    host->setItemTitle("no-such-item", "ignored");
}

TEST_F(ApplicationMenuTest, RefusedMenusLeaveTheMenuBarAsItWas) {
    host->setMenu(menus());
    auto withItem = [](MenuItem item) { return std::vector<Menu>{{"Quillon", {std::move(item)}}}; };
    // One rule is broken in each: an empty id, a space in the id, a dot in the id, a key GTK does
    // not know, and the same id in two menus. The last shows that ids must be unique across the
    // whole bar and not just within a menu.
    const std::vector<std::vector<Menu>> refused = {
        withItem(MenuItem::action("", "No id", [] {})),
        withItem(MenuItem::action("with space", "Bad id", [] {})),
        withItem(MenuItem::action("app.quit", "Dotted id", [] {})),
        withItem(MenuItem::action("close", "Bad key", [] {}, Shortcut{"NoSuchKey"})),
        {{"Quillon", {MenuItem::action("twice", "One", [] {})}}, {"Edit", {MenuItem::action("twice", "Two", [] {})}}},
    };
    for (const auto& menu : refused) EXPECT_THROW(host->setMenu(menu), std::invalid_argument);
    // The earlier bar and its shortcut must survive every refusal, so a menu has to be checked in
    // full before any of it is put in place.
    EXPECT_EQ(attributeOf(bar(), "app.quit"), "Quit Quillon");
    EXPECT_EQ(actionsFor("<Control>q"), std::vector<std::string>{"app.quit"});
}

TEST_F(ApplicationMenuTest, AnActionMayReplaceTheMenuBar) {
    // The callback replaces the very menu it was called from, so the host must keep the running
    // closure alive until it returns.
    host->setMenu({{"Quillon", {MenuItem::action("rebuild", "Rebuild", [this] {
                                    host->setMenu({{"Quillon", {MenuItem::action("after", "After", [] {})}}});
                                })}}});
    g_action_group_activate_action(G_ACTION_GROUP(host->gtkApplication()), "rebuild", nullptr);
    // The new bar may appear only after the action has returned, so the test waits for it instead
    // of looking once.
    ASSERT_TRUE(waitUntil([&] { return attributeOf(bar(), "app.after").has_value(); }, "the new menu bar"));
    EXPECT_EQ(attributeOf(bar(), "app.after"), "After");
    EXPECT_FALSE(attributeOf(bar(), "app.rebuild"));
    // The old action has to leave the application as well as the bar, or it could still be
    // activated by name.
    EXPECT_FALSE(g_action_group_has_action(G_ACTION_GROUP(host->gtkApplication()), "rebuild"));
}

TEST(ApplicationHostMenu, AMenuSetBeforeStartAppearsOnceStarted) {
    testing_support::TempHome home;
    GtkApplicationHost host({"quillon-gui-test"}, {}, uniqueApplicationId());
    // Checks happen in the call itself even before the application has started, so the caller gets
    // the exception and not a later startup.
    EXPECT_THROW(host.setMenu({{"Quillon", {MenuItem::action("", "No id", [] {})}}}), std::invalid_argument);
    host.setMenu({{"Quillon", {MenuItem::action("quit", "Quit Quillon", [] {}, Shortcut{"q"})}}});
    // Registering runs the application's startup at once, without a main loop, and the menu set
    // above has to take effect there.
    ASSERT_TRUE(g_application_register(G_APPLICATION(host.gtkApplication()), nullptr, nullptr));
    gchar** actions = gtk_application_get_actions_for_accel(host.gtkApplication(), "<Control>q");
    ASSERT_TRUE(actions && actions[0]);
    EXPECT_STREQ(actions[0], "app.quit");
    g_strfreev(actions);
}

}  // namespace

namespace {

// The desktop's notification service is the test's own, on the private bus where nothing else
// answers for notifications: GIO has to find it without being told which backend to use.
TEST_F(ApplicationTest, NotificationsReachTheDesktopServiceAndItsClicksRunTheButtons) {
    // Cleared before the first notification is sent, which is when GIO picks its backend; values
    // inherited from the shell would make that choice for it.
    unsetenv("GNOTIFICATION_BACKEND");
    unsetenv("GTK_USE_PORTAL");
    testing_support::NotificationServer desktop;
    ASSERT_TRUE(desktop.running());
    std::vector<std::string> ran;
    // Builds the same message and buttons each time with another body. The buttons record their
    // runs in the test's list, so that list must outlive every click.
    auto notification = [&ran](const std::string& body) {
        platform::Notification n{"still-running", "Quillon is still running", body, {}};
        n.buttons.push_back({"test-open", "Open Quillon", [&ran] { ran.push_back("open"); }});
        n.buttons.push_back({"test-quit", "Quit Quillon", [&ran] { ran.push_back("quit"); }});
        return n;
    };

    host->sendNotification(notification("It checks for updates in the background."));
    auto first = desktop.waitFor(1);
    ASSERT_TRUE(first) << "no Notify call reached the desktop's service";
    EXPECT_EQ(first->summary, "Quillon is still running");
    EXPECT_EQ(first->body, "It checks for updates in the background.");
    // Keys and labels alternate. "default" with an empty label stands for the message itself, and
    // each button's id appears with the "app." prefix of application actions.
    EXPECT_EQ(first->actions, (std::vector<std::string>{"default", "", "app.test-open", "Open Quillon", "app.test-quit",
                                                        "Quit Quillon"}));
    // The desktop names the application by its entry, which is named after the application id.
    EXPECT_EQ(first->hints["desktop-entry"], g_application_get_application_id(G_APPLICATION(host->gtkApplication())));

    desktop.click(first->id, "app.test-quit");
    // The click travels back over the bus, so the main loop has to turn before the button's action
    // can run.
    ASSERT_TRUE(spinUntil([&] { return !ran.empty(); })) << "the Quit button's action did not run";
    EXPECT_EQ(ran, std::vector<std::string>{"quit"});

    // A second one with the same buttons: a click on the message itself does what the first button does.
    host->sendNotification(notification("Commands from your account can still run on this computer."));
    auto second = desktop.waitFor(2);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "Commands from your account can still run on this computer.");
    desktop.click(second->id, "default");
    ASSERT_TRUE(spinUntil([&] { return ran.size() == 2; })) << "the click on the message ran nothing";
    EXPECT_EQ(ran, (std::vector<std::string>{"quit", "open"}));

    // Both buttons now carry the id "test-open", which must be refused; so must the dotted
    // "app.quit" tried afterwards, the same rule that menu ids follow.
    auto refused = notification("");
    refused.buttons[1].id = "test-open";
    EXPECT_THROW(host->sendNotification(refused), std::invalid_argument);
    refused.buttons[1].id = "app.quit";
    EXPECT_THROW(host->sendNotification(refused), std::invalid_argument);
}

}  // namespace
