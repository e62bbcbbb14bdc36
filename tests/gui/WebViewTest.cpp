// The web view's pages, decisions and scripts with real WebKit against loopback servers.

#include <sys/stat.h>

#include "LoopbackPorts.h"
#include "WebViewTestHarness.h"

namespace {

using namespace gui_test;
using platform::LoadErrorKind;
using platform::LoadEventKind;
using platform::NavigationAction;
using platform::NavigationResponse;
using platform::NavigationType;
using platform::PolicyDecision;

// The address under which pages given as a string are loaded. It sets their origin and is what
// url() reports for them.
constexpr const char* workspaceBase = "https://127.0.0.1:8443/workspace/";

class WebViewLoadTest : public WebViewTest {};

// Sends one view through a load that succeeds and several that fail, and checks that each starts
// first, ends exactly once and reports nothing after its ending.
TEST_F(WebViewLoadTest, ALoadEndsInFinishedOrFailedNeverBoth) {
    auto trusted = server("127.0.0.1");
    auto foreign = server("127.0.0.2", true);
    trusted->start();
    foreign->start();
    // Nothing listens on this port, so the connection itself fails and the error is of the network
    // kind, not a certificate one.
    const std::string refused = "https://127.0.0.1:" + std::to_string(closedPort()) + "/workspace/";

    // An address, the event its load should end with, and the kind of error; no error is expected
    // where the load finishes.
    struct Case {
        std::string url;
        LoadEventKind last;
        std::optional<LoadErrorKind> error;
    };
    const Case cases[] = {
        // The test authority's certificate is accepted on a loopback address, after one retry.
        {trusted->url("/blank"), LoadEventKind::finished, std::nullopt},
        {refused, LoadEventKind::failed, LoadErrorKind::network},
        // A certificate the authority did not issue stays refused, loopback or not.
        {foreign->url("/blank"), LoadEventKind::failed, LoadErrorKind::tls},
        // The authority is trusted for loopback addresses only: a name, even one that resolves to
        // loopback and that the certificate names, gets no such trust.
        {"https://localhost:" + std::to_string(trusted->port()) + "/blank", LoadEventKind::failed, LoadErrorKind::tls},
    };
    auto view = makeView(workspaceConfiguration());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The view is shared by all cases, so events of the previous load must go before the first
        // and last ones are looked at.
        loads.clear();
        const auto last = loadUrl(*view, c.url);
        // Lets a late event arrive before the list is checked. A second ending would otherwise be
        // missed.
        drain();
        EXPECT_EQ(last.kind, c.last);
        EXPECT_EQ(loads.front().kind, LoadEventKind::started);
        // The ending that was waited for must still be the last event, so nothing may follow it.
        EXPECT_EQ(loads.back(), last);
        const auto endings = std::count_if(loads.begin(), loads.end(), [](const auto& e) {
            return e.kind == LoadEventKind::finished || e.kind == LoadEventKind::failed;
        });
        EXPECT_EQ(endings, 1);
        if (c.error) {
            ASSERT_TRUE(last.error.has_value());
            EXPECT_EQ(last.error->kind, *c.error);
            // The failed event has to name the address that was asked for, so an owner can tell
            // which load it belongs to.
            EXPECT_EQ(last.url, c.url);
            EXPECT_FALSE(last.error->message.empty());
            EXPECT_FALSE(last.error->code.empty());
        } else {
            EXPECT_EQ(view->url(), c.url);
        }
    }
}

// The engine turns port 9 away by its own rule, without connecting. The owner must still get an
// ordinary failed event, of kind refused and with the engine's text and code.
TEST_F(WebViewLoadTest, ALoadToAPortTheEngineNeverConnectsToFailsWithItsReason) {
    auto view = makeView(workspaceConfiguration());
    const auto last = loadUrl(*view, "https://127.0.0.1:9/workspace/");
    drain();
    ASSERT_EQ(last.kind, LoadEventKind::failed);
    EXPECT_EQ(last.url, "https://127.0.0.1:9/workspace/");
    EXPECT_EQ(last.error->kind, LoadErrorKind::refused);
    EXPECT_EQ(last.error->message, "Not allowed to use restricted network port");
    EXPECT_EQ(last.error->code, "WebKitPolicyError 103");
    // No page may have been committed on the way to the failure.
    EXPECT_TRUE(std::none_of(loads.begin(), loads.end(), [](const auto& e) { return e.kind == LoadEventKind::committed; }));
}

// The mainFrame flag of an action is true only when a link in the main frame's own page is
// followed directly. A navigation made by script is not marked so, even though it would move the
// main frame.
TEST_F(WebViewLoadTest, ALinkTheMainFramesPageFollowsIsKnownAsTheMainFramesAtItsAction) {
    auto site = server("127.0.0.1");
    site->get("/frame", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("<a id=inner href=/inner>inner</a>", "text/html");
    });
    site->start();
    auto view = makeView(workspaceConfiguration());
    trust(*view, *site);
    std::vector<NavigationAction> actions;
    view->decideNavigation = [&](const NavigationAction& action) {
        actions.push_back(action);
        // Only the page itself and its iframe may load. Cancelling the rest keeps the page in
        // place, so the next case still finds its elements.
        return action.url.ends_with("/frame") || action.url == site->url("/") ? PolicyDecision::allow
                                                                             : PolicyDecision::cancel;
    };
    ASSERT_EQ(loadHtml(*view,
                       "<a id=out href=/out>out</a><a id=taken href=/taken "
                       "onclick=\"event.preventDefault(); location.href = '/taken'\">taken</a>"
                       "<a id=other href=/other target=_top>top</a><iframe src=/frame></iframe>",
                       site->url("/"))
                  .kind,
              LoadEventKind::finished);
    // The last case clicks inside the iframe, so its link must exist first. The page can look into
    // the frame because both have the site's origin.
    ASSERT_TRUE(spinUntil([&] {
        return evaluate(*view, "!!(frames[0] && frames[0].document.getElementById('inner'))") == true;
    }));

    // A script to run in the main page, the address it should ask for, and whether the action
    // should count as the main frame's.
    struct Case {
        const char* name;
        std::string script;
        std::string url;
        bool mainFrame;
    };
    // The 'taken' link shows the difference best: its click handler prevents the default and sets
    // location.href, so what the owner sees is a script's navigation and not a followed link.
    const Case cases[] = {
        {"a link", "document.getElementById('out').click()", site->url("/out"), true},
        {"a link to the top frame", "document.getElementById('other').click()", site->url("/other"), true},
        {"a script", "location.href = '/scripted'", site->url("/scripted"), false},
        {"a link the page takes over", "document.getElementById('taken').click()", site->url("/taken"), false},
        {"a link in a subframe", "frames[0].document.getElementById('inner').click()", site->url("/inner"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        actions.clear();
        // The trailing 0 gives the script a plain value to return, whatever the statement before
        // it yields.
        evaluate(*view, c.script + "; 0");
        // The decision may be asked for after the script has returned, so it is waited for and not
        // read at once.
        ASSERT_TRUE(spinUntil([&] { return !actions.empty(); }));
        EXPECT_EQ(actions.back().url, c.url);
        EXPECT_EQ(actions.back().mainFrame, c.mainFrame);
    }
}

// The counterpart of the accepted loopback load: the same kind of server and page, but a factory
// that was given no authority file, so the certificate fails.
TEST_F(WebViewLoadTest, WithoutTheAuthorityFileEvenALoopbackCertificateIsRefused) {
    auto options = testFactoryOptions(home->root());
    options.extraAuthorityFile.reset();
    // Declared before the view made from it, so it is destroyed after that view.
    platform::gtk::GtkWebViewFactory untrusting(options);
    // Views are made through this pointer, so it has to change before makeView is called.
    factory = &untrusting;
    auto trusted = server("127.0.0.1");
    trusted->start();
    auto configuration = workspaceConfiguration();
    configuration.websiteData = platform::WebsiteData::ephemeral;  // keeps its persistent session unmade
    auto view = makeView(configuration);
    const auto last = loadUrl(*view, trusted->url("/blank"));
    ASSERT_EQ(last.kind, LoadEventKind::failed);
    EXPECT_EQ(last.error->kind, LoadErrorKind::tls);
}

// Interrupts a load that cannot finish by itself, once by stopping it and once by loading
// something else. Both must end it with a single cancelled failure.
TEST_F(WebViewLoadTest, AStoppedOrReplacedLoadFailsAsCancelled) {
    auto slow = server("127.0.0.1");
    slow->get("/stall", [&](const httplib::Request&, httplib::Response& response) {
        // Holds the answer back until the server is stopped or the time limit passes, so the load
        // is still open when it is interrupted.
        slow->waitUntilStopped(patience);
        response.set_content("late", "text/plain");
    });
    slow->start();
    auto view = makeView(workspaceConfiguration());
    trust(*view, *slow);

    struct Case {
        const char* name;
        std::function<void()> interrupt;  // run once the stalled load has started
        // The exact sequence expected. For a replaced load the old one has to fail before the new
        // one starts, so an owner never sees two loads open at once.
        std::vector<LoadEventKind> events;
    };
    const Case cases[] = {
        {"stopped", [&] { view->stopLoading(); }, {LoadEventKind::started, LoadEventKind::failed}},
        {"replaced", [&] { view->loadUrl(slow->url("/blank")); },
         {LoadEventKind::started, LoadEventKind::failed, LoadEventKind::started, LoadEventKind::committed,
          LoadEventKind::finished}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<platform::LoadEvent> events;
        // Replaces the previous case's handler, whose captured list is gone by now.
        view->onLoadEvent = [&](const platform::LoadEvent& event) {
            events.push_back(event);
            // Posted to the main loop so that the interruption runs after this handler has
            // returned, not from within the engine's report. Only the first event triggers it; the
            // later ones must not interrupt again.
            if (events.size() == 1) base::mainLoop().post(c.interrupt);
        };
        view->loadUrl(slow->url("/stall"));
        // Waits for the expected number, two or five. The full comparison after draining then
        // catches any event too many.
        ASSERT_TRUE(waitUntil([&] { return events.size() >= c.events.size(); }, "the interrupted load's events"));
        drain();
        std::vector<LoadEventKind> seen;
        for (const auto& event : events) seen.push_back(event.kind);
        EXPECT_EQ(seen, c.events);
        ASSERT_TRUE(events[1].error.has_value());
        EXPECT_EQ(events[1].error->kind, LoadErrorKind::cancelled);
        // The failure belongs to the stalled address, also when another load has already been
        // asked for.
        EXPECT_EQ(events[1].url, slow->url("/stall"));
    }
    // Releases the request handlers still held in /stall, which would otherwise wait out their
    // time limit.
    slow->stop();
}

TEST_F(WebViewLoadTest, TitlesAndTheUserAgentFollowThePage) {
    auto view = makeView(workspaceConfiguration());
    std::vector<std::string> titles;
    view->onTitleChanged = [&](const std::string& title) { titles.push_back(title); };
    ASSERT_EQ(loadHtml(*view, "<title>One</title>", workspaceBase).kind, LoadEventKind::finished);
    // The engine hands a page's title over in a task of its own, which may run after the load has
    // ended; a title replaced before that task ran is never reported.
    ASSERT_TRUE(waitUntil([&] { return std::find(titles.begin(), titles.end(), "One") != titles.end(); },
                          "the title One"));
    // Changes the title without a load, so the owner has to hear of it from the page alone.
    evaluate(*view, "document.title = 'Two'");
    ASSERT_TRUE(waitUntil([&] { return !titles.empty() && titles.back() == "Two"; }, "the title Two"));
    EXPECT_EQ(view->title(), "Two");
    EXPECT_NE(std::find(titles.begin(), titles.end(), "One"), titles.end());
    EXPECT_EQ(view->url(), workspaceBase);
    const std::string agent = evaluate(*view, "navigator.userAgent");
    // The application's name is expected at the very end, after a space, so it is added to the
    // engine's own agent string and does not replace it.
    EXPECT_TRUE(agent.ends_with(" TernHollowMac/0.1.0")) << agent;
}

class WebViewDecisionTest : public WebViewTest {};

// Each script should reach a known set of the owner's three callbacks: the navigation decision,
// the response decision and the request for a new window. The test checks that set and the details
// handed over.
TEST_F(WebViewDecisionTest, LinksFramesAndNewWindowsAreDecidedWithWhatTheEngineKnows) {
    auto site = server("127.0.0.1");
    site->get("/next", page("<p>next"));
    site->get("/frame", page("<p>frame"));
    site->get("/report", [](const httplib::Request&, httplib::Response& response) {
        // The capital A is kept on purpose in the comparison below: the header has to reach the
        // owner as the server sent it.
        response.set_header("Content-Disposition", "Attachment; filename=\"report.pdf\"");
        response.set_content("%PDF-1.4", "application/pdf");
    });
    site->start();
    auto view = makeView(workspaceConfiguration());
    trust(*view, *site);

    std::vector<NavigationAction> actions;
    std::vector<NavigationResponse> responses;
    view->decideNavigation = [&](const NavigationAction& action) {
        actions.push_back(action);
        return action.url.ends_with("/blocked") ? PolicyDecision::cancel : PolicyDecision::allow;
    };
    view->decideResponse = [&](const NavigationResponse& response) {
        responses.push_back(response);
        // Cancels the attachment, so its response is recorded but neither shown nor downloaded.
        return response.contentDisposition.empty() ? PolicyDecision::allow : PolicyDecision::cancel;
    };
    std::vector<NavigationAction> windows;
    view->onCreateChild = [&](const NavigationAction& action) {
        windows.push_back(action);
        // Returning no view refuses the window, so the request is recorded and the page stays
        // alone.
        return nullptr;
    };
    ASSERT_EQ(loadHtml(*view,
                       "<a id=next href=/next>next</a><a id=blocked href=/blocked>x</a>"
                       "<a id=blank href=/next target=_blank>new</a>",
                       site->url("/"))
                  .kind,
              LoadEventKind::finished);

    // Which callbacks a case should reach. A navigation that was refused, or that went to a new
    // window, gets no response in this page.
    enum class Asked { navigation, response, both, window, navigationAndWindow };
    struct Case {
        const char* name;
        std::string script;
        std::string url;
        Asked asked;
    };
    // The order matters: the main-frame link comes last because it is allowed and replaces the
    // page whose elements the other cases click.
    const Case cases[] = {
        {"a refused link", "document.getElementById('blocked').click()", site->url("/blocked"), Asked::navigation},
        {"an iframe", "const f = document.createElement('iframe'); f.src = '/frame'; document.body.append(f);",
         site->url("/frame"), Asked::both},
        // window.open asks for the window only; a link with a target asks for the navigation first.
        {"window.open", "window.open('/next', 'helper')", site->url("/next"), Asked::window},
        {"a link to a new window", "document.getElementById('blank').click()", site->url("/next"),
         Asked::navigationAndWindow},
        {"an attachment in an iframe",
         "const g = document.createElement('iframe'); g.src = '/report'; document.body.append(g);",
         site->url("/report"), Asked::both},
        {"a main-frame link", "document.getElementById('next').click()", site->url("/next"), Asked::both},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        actions.clear();
        responses.clear();
        windows.clear();
        // Turns the expected set into one flag per callback. For navigationAndWindow that gives
        // navigation true, response false and window true.
        const bool navigation = c.asked != Asked::window && c.asked != Asked::response;
        const bool response = c.asked == Asked::both || c.asked == Asked::response;
        const bool window = c.asked == Asked::window || c.asked == Asked::navigationAndWindow;
        evaluate(*view, c.script + "; 0");
        // A flag compares as 0 or 1, so this waits for exactly one call of each expected callback
        // and none of the others.
        ASSERT_TRUE(waitUntil(
            [&] { return actions.size() == navigation && responses.size() == response && windows.size() == window; },
            "the decisions the script asks for"));
        // Leaves time for an unexpected extra decision, which the counts below would then show.
        drain();
        ASSERT_EQ(actions.size(), navigation ? 1u : 0u);
        ASSERT_EQ(responses.size(), response ? 1u : 0u);
        ASSERT_EQ(windows.size(), window ? 1u : 0u);
        if (navigation) {
            EXPECT_EQ(actions[0].url, c.url);
            EXPECT_EQ(actions[0].newWindow, window);
            EXPECT_EQ(actions[0].targetFrameName, window ? "_blank" : "");
            // The expected type is taken from the case's name: those containing "link" count as
            // activated links, the two iframe cases as other. Renaming a case can therefore change
            // what it checks.
            EXPECT_EQ(actions[0].type, std::string(c.name).find("link") != std::string::npos
                                           ? NavigationType::linkActivated
                                           : NavigationType::other);
        }
        if (window) {
            EXPECT_EQ(windows[0].url, c.url);
            EXPECT_TRUE(windows[0].newWindow);
        }
        if (response) {
            EXPECT_EQ(responses[0].url, c.url);
            EXPECT_EQ(responses[0].statusCode, 200);
            // Also tied to a case's name. An iframe's document is the main resource of its own
            // frame, but not of the main frame.
            EXPECT_EQ(responses[0].isMainFrameMainResource, std::string(c.name) == "a main-frame link");
            if (std::string(c.name) == "an attachment in an iframe") {
                EXPECT_EQ(responses[0].contentDisposition, "Attachment; filename=\"report.pdf\"");
                EXPECT_EQ(responses[0].mimeType, "application/pdf");
            } else {
                EXPECT_TRUE(responses[0].canShowMimeType);
                EXPECT_EQ(responses[0].mimeType, "text/html");
            }
        }
    }
    // The last link was allowed and keeps loading after its decisions. Waiting shows that the page
    // really moved, and leaves no load running when the test ends.
    ASSERT_TRUE(waitUntil([&] { return view->url() == site->url("/next") && !view->isLoading(); },
                          "the link to /next to load"));
}

class WebViewScriptTest : public WebViewTest {};

// Values must reach the script unchanged and come back as JSON, and each way a call can go wrong
// must arrive as the same kind of error.
TEST_F(WebViewScriptTest, ArgumentsTravelAsDataAndResultsAsJson) {
    auto view = makeView(workspaceConfiguration());
    ASSERT_EQ(loadHtml(*view, "<p>workspace", workspaceBase).kind, LoadEventKind::finished);

    // The text holds quotes, a closing script tag, a template placeholder and a backslash, which
    // would break or change if pasted into the source. In the braces, {1, {2}} is the array [1,
    // [2]], while {{"k", "v"}} is an object with one key.
    const nlohmann::json arguments = {{"text", "a\"b'</script>${x}\\n"}, {"number", 1.5},   {"flag", true},
                                      {"nothing", nullptr},                {"list", {1, {2}}}, {"map", {{"k", "v"}}}};
    // The added typeof shows that true arrives as a boolean and not as text.
    EXPECT_EQ(await(view->callJavaScript("return {text, number, flag, nothing, list, map, kind: typeof flag};",
                                         arguments)),
              nlohmann::json({{"text", "a\"b'</script>${x}\\n"}, {"number", 1.5}, {"flag", true}, {"nothing", nullptr},
                              {"list", {1, {2}}}, {"map", {{"k", "v"}}}, {"kind", "boolean"}}));
    // The result is awaited: the promise resolves only after a timer, and its value, 21 * 2, is
    // what comes back.
    EXPECT_EQ(await(view->callJavaScript("return await new Promise(r => setTimeout(() => r(n * 2), 10));", {{"n", 21}})),
              42);
    // JSON has no undefined, so it is reported as null.
    EXPECT_EQ(evaluate(*view, "undefined"), nullptr);
    EXPECT_EQ(evaluate(*view, "[1, 'two', {three: 3}]"), (nlohmann::json{1, "two", {{"three", 3}}}));

    struct Failure {
        const char* name;
        base::Task<nlohmann::json> task;
    };
    // The calls are made while the array is filled, before the first is awaited, so one failing
    // must not disturb the others. Arguments become names in the script, so a key that is no
    // identifier fails like a broken script.
    Failure failures[] = {
        {"a throwing script", view->evaluateJavaScript("throw new Error('broken')")},
        {"a syntax error", view->evaluateJavaScript("1 +")},
        {"a rejected promise", view->callJavaScript("throw new Error('no');", nlohmann::json::object())},
        {"an argument that is no identifier", view->callJavaScript("return 1;", {{"not valid", 1}})},
        {"arguments that are no object", view->callJavaScript("return 1;", nlohmann::json::array())},
    };
    for (auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        try {
            await(failure.task);
            // Reached only if the await threw nothing. It records the failure and lets the
            // remaining cases run.
            ADD_FAILURE() << "no error";
        } catch (const base::Error& error) {
            EXPECT_EQ(error.domain(), "WebView");
            EXPECT_EQ(error.code(), static_cast<int>(platform::WebViewError::script));
        }
    }
}

// Without a fixture that starts the web engine: its threads read the environment this test sets.
TEST(WebViewFactoryOptions, TheApplicationsSettingsComeFromItsBundleAndHome) {
    // Has to exist before the options are asked for, since the data and cache directories are
    // expected inside it.
    const testing_support::TempHome home;
    setenv("QUILLON_EXTRA_CA_FILE", "/tmp/authority.pem", 1);
    // The variable is read during this call and the path kept in the result, so clearing the
    // variable afterwards does not affect these options.
    const auto options = platform::gtk::GtkWebViewFactory::defaultOptions();
    // Back to none, as the test environment defines it: an empty variable names no file.
    setenv("QUILLON_EXTRA_CA_FILE", "", 1);
    // This executable stands where the application's would: <bundle>/bin/<executable>.
    const auto executable = std::filesystem::read_symlink("/proc/self/exe");
    // Two steps up from the executable is the bundle: <bundle>/bin/<executable> leads to
    // <bundle>/lib/web-extensions.
    EXPECT_EQ(options.extensionDirectory, executable.parent_path().parent_path() / "lib" / "web-extensions");
    EXPECT_EQ(options.dataDirectory, home.dataHome() / "Quillon" / "WebKit");
    EXPECT_EQ(options.cacheDirectory, home.cacheHome() / "Quillon" / "WebKit");
    // The test makes no such file; only the path is compared.
    EXPECT_EQ(options.extraAuthorityFile, std::filesystem::path("/tmp/authority.pem"));
    // A second call, made after the variable was emptied, must leave the option unset and not hold
    // an empty path.
    EXPECT_FALSE(platform::gtk::GtkWebViewFactory::defaultOptions().extraAuthorityFile.has_value());
}

// All three views load pages under the same address, so they have the same origin, and only the
// kind of website data can make their storage differ.
TEST_F(WebViewScriptTest, PersistentViewsShareWebsiteDataAndEphemeralOnesKeepTheirOwn) {
    auto first = makeView(workspaceConfiguration());
    ASSERT_EQ(loadHtml(*first, "<p>one", workspaceBase).kind, LoadEventKind::finished);
    // Written before the other two pages load, so what they read can only come from storage the
    // views share.
    evaluate(*first, "localStorage.setItem('stack', 'saved'); 0");

    auto second = makeView(workspaceConfiguration());
    auto trial = workspaceConfiguration();
    trial.websiteData = platform::WebsiteData::ephemeral;
    auto ephemeral = makeView(trial);
    ASSERT_EQ(loadHtml(*second, "<p>two", workspaceBase).kind, LoadEventKind::finished);
    ASSERT_EQ(loadHtml(*ephemeral, "<p>trial", workspaceBase).kind, LoadEventKind::finished);
    EXPECT_EQ(evaluate(*second, "localStorage.getItem('stack')"), "saved");
    // getItem gives null for a key that was never set, so the ephemeral view sees nothing of the
    // persistent one's data.
    EXPECT_EQ(evaluate(*ephemeral, "localStorage.getItem('stack')"), nullptr);

    // The struct keyword is needed because a function of the same name hides the type.
    struct stat folder {};
    ASSERT_EQ(stat((SharedFactory::get().websiteData / "data").c_str(), &folder), 0);
    // The mask drops the file type bits and leaves the permissions: the stored website data may be
    // opened by its owner alone.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

}  // namespace
