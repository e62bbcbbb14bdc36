// The window manager over real WebKit: its pages' bridge messages are judged on the frame facts
// the web process reports, its child windows get only the Connect handler, a main-frame link
// to a foreign host leaves the window for the default browser, and a snapshot of a page is a PNG
// saved with the page's state.

#include <mutex>

#include "BuildSettings.h"
#include "ShowingApplication.h"
#include "base/AtomicFile.h"
#include "WebViewTestHarness.h"
#include "support/FakeApplication.h"
#include "support/FakeDialogs.h"
#include "workspace/BridgeRequests.h"
#include "workspace/WorkspaceWindows.h"

namespace {

using namespace gui_test;
using nlohmann::json;
using testing_support::LoopbackHttpsServer;
using workspace::BridgeRequests;

// Posts `body` on `name` from the frame the script runs in and reports how the post ended.
constexpr const char* postScript = R"js(
    const handler = window.webkit.messageHandlers[name];
    if (!handler) return {missing: name};
    try {
        return {resolved: await handler.postMessage(body)};
    } catch (error) {
        return {rejected: String(error && error.message)};
    }
)js";

// The same post, made by the page's first iframe.
constexpr const char* postFromIframe = R"js(
    const frame = document.querySelector('iframe');
    return await new Promise(resolve => {
        window.addEventListener('message', event => resolve(event.data), {once: true});
        frame.contentWindow.postMessage({name, body}, '*');
    });
)js";

// An iframe page that posts on request and hands the outcome back to its parent.
constexpr const char* relayPage = R"html(<!doctype html><script>
window.addEventListener('message', async event => {
    const {name, body} = event.data;
    let outcome;
    try {
        outcome = {resolved: await window.webkit.messageHandlers[name].postMessage(body)};
    } catch (error) {
        outcome = {rejected: String(error && error.message)};
    }
    parent.postMessage(outcome, '*');
});
</script>)html";

class WindowManagerBridgeTest : public WebViewTest {
protected:
    void SetUp() override {
        WebViewTest::SetUp();
        defaults = std::make_unique<base::Defaults>(home->root() / "defaults.json");
        stack = server("127.0.0.1");
        foreign = server("127.0.0.2");
        stack->get("/relay", page(relayPage));
        foreign->get("/relay", page(relayPage));
        foreign->get("/elsewhere", page("<!doctype html><title>elsewhere</title>"));
        stack->get("/workspace/", [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard lock(bodyMutex);
            response.set_content("<!doctype html><title>workspace</title>" + workspaceBody, "text/html");
        });
        for (const char* path : {"/companions", "/companions/", "/child"}) stack->get(path, page("<!doctype html>"));
        stack->get("/out", [this](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(foreign->url("/elsewhere"));
        });
        stack->start();
        foreign->start();
    }

    void TearDown() override {
        windows.reset();
        WebViewTest::TearDown();
    }

    // Opens the saved stack's window on a workspace page with `body`.
    std::shared_ptr<workspace::WorkspaceWebView> openStack(const std::string& body, bool trustFirst = true) {
        {
            std::lock_guard lock(bodyMutex);
            workspaceBody = body;
        }
        if (trustFirst) {
            // The session accepts both loopback certificates before the window's first load.
            auto helper = makeView(platform::WebViewConfiguration{});
            trust(*helper, *stack);
            trust(*helper, *foreign);
        }

        windows = std::make_shared<workspace::WorkspaceWindows>(
            "0.1.0", *defaults,
            workspace::WorkspaceWindows::Platform{application, dialogs, *factory,
                                                  [this](const base::Url& url) { opened.push_back(url.string()); }});
        windows->connectLocal = [](const base::Url&, const std::string&,
                                   std::function<void(std::optional<std::string>)> reply) { reply(std::nullopt); };
        const auto origin = base::Url::parse(stack->origin());
        windows->store().add(*origin);
        auto view = windows->openStack(*origin, false, true);
        EXPECT_TRUE(
            waitUntil([&] { return view->view().url() == stack->url("/workspace/") && !view->view().isLoading(); },
                      "the workspace page to load"));
        return view;
    }

    json post(platform::WebView& view, const std::string& name, const json& body) {
        return await(view.callJavaScript(postScript, {{"name", name}, {"body", body}}));
    }

    json postInIframe(platform::WebView& view, const std::string& name, const json& body) {
        return await(view.callJavaScript(postFromIframe, {{"name", name}, {"body", body}}));
    }

    std::unique_ptr<LoopbackHttpsServer> stack;
    std::unique_ptr<LoopbackHttpsServer> foreign;
    std::mutex bodyMutex;
    std::string workspaceBody;  // the workspace page's body, which the server's thread reads
    std::unique_ptr<base::Defaults> defaults;
    ShowingApplication application;
    testing_support::FakeDialogs dialogs;
    std::vector<std::string> opened;
    std::shared_ptr<workspace::WorkspaceWindows> windows;
};

TEST_F(WindowManagerBridgeTest, OnlyTheMainFrameOfTheStackPageIsServed) {
    auto view = openStack("");
    const json listed = {{"resolved", {{"servers", {{{"origin", stack->origin()}, {"label", "127.0.0.1:" +
                                                                                           std::to_string(stack->port())}}}}}}};
    EXPECT_EQ(post(view->view(), "ternhollowStacks", {{"action", "list"}}), listed);

    const json refused = {{"rejected", BridgeRequests::stacksRefused}};
    for (const auto& frame : {stack->url("/relay"), foreign->url("/relay")}) {
        SCOPED_TRACE(frame);
        ASSERT_EQ(await(view->view().callJavaScript(R"js(
            const frame = document.createElement('iframe');
            frame.src = src;
            await new Promise(resolve => { frame.onload = resolve; document.body.appendChild(frame); });
            return true;
        )js", {{"src", frame}})), true);
        EXPECT_EQ(postInIframe(view->view(), "ternhollowStacks", {{"action", "list"}}), refused);
        await(view->view().callJavaScript("document.querySelector('iframe').remove(); return true;", json::object()));
    }
}

TEST_F(WindowManagerBridgeTest, AStringWithALoneSurrogateReachesTheHandlerThatJudgesIt) {
    auto view = openStack("");
    const json outcome = await(view->view().callJavaScript(R"js(
        try {
            const handler = window.webkit.messageHandlers.ternhollowDiagnostics;
            return {resolved: await handler.postMessage({action: "\ud800"})};
        } catch (error) {
            return {rejected: String(error && error.message)};
        }
    )js", json::object()));
    EXPECT_EQ(outcome, json({{"rejected", "Invalid diagnostic request."}}));
}

TEST_F(WindowManagerBridgeTest, AFrameOnAnotherLoopbackAddressLoadsWithoutAnEarlierMainFrameVisit) {
    // This process's session has never shown a page of 127.0.0.2, so only the frame's own load can
    // have accepted its certificate; the gate, not the handshake, then refuses its message.
    auto view = openStack("<iframe src=\"" + foreign->url("/relay") + "\"></iframe>", false);
    // The page's load ends once its frame has loaded; a frame refused by the handshake never answers.
    const json relayed = postInIframe(view->view(), "ternhollowStacks", {{"action", "list"}});
    EXPECT_EQ(relayed, json({{"rejected", BridgeRequests::stacksRefused}}));
    // A fetch of that server from the page now completes too.
    EXPECT_EQ(await(view->view().callJavaScript(
                  "const r = await fetch(url, {mode: 'no-cors'}); return r.type;", {{"url", foreign->url("/relay")}})),
              "opaque");
}

TEST_F(WindowManagerBridgeTest, PairingIsRefusedFromACompanionsPathWithATrailingSlash) {
    auto view = openStack("");
    const std::string token = std::string(build::pairingTokenPrefix) + std::string(24, 'k');

    ASSERT_EQ(loadUrl(view->view(), stack->url("/companions/")).kind, platform::LoadEventKind::finished);
    EXPECT_EQ(post(view->view(), "ternhollowConnect", {{"token", token}}),
              json({{"rejected", BridgeRequests::connectRefused}}));

    ASSERT_EQ(loadUrl(view->view(), stack->url("/companions")).kind, platform::LoadEventKind::finished);
    EXPECT_EQ(post(view->view(), "ternhollowConnect", {{"token", token}}),
              json({{"resolved", {{"state", "connecting"}}}}));
}

TEST_F(WindowManagerBridgeTest, ASnapshotOfTheLoadedPageIsAPngUnderTheSnapshotsFolder) {
    auto view = openStack("<p>a picture of this</p>");
    // The engine can picture only a page it has drawn.
    await(view->view().callJavaScript(
        "await new Promise(resolve => requestAnimationFrame(() => requestAnimationFrame(resolve))); return true;",
        json::object()));
    std::optional<std::pair<bool, std::string>> answer;
    windows->snapshot(stack->origin(), home->root(), [&answer](bool ok, std::string text) { answer = {ok, text}; });
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }, "the snapshot"));
    ASSERT_TRUE(answer->first) << answer->second;

    const auto reply = json::parse(answer->second);
    const auto path = reply.at("path").get<std::string>();
    EXPECT_TRUE(path.starts_with(std::string(workspace::WindowInventory::snapshotFolder) + "/snapshot-")) << path;
    const auto png = base::readFile(home->root() / path).value_or("");
    EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n"));
    EXPECT_EQ(reply.at("bytes"), png.size());
    EXPECT_GT(reply.at("width").get<int>(), 0);
    EXPECT_EQ(reply.at("url"), stack->url("/workspace/"));
    const auto page = json::parse(reply.at("page").get<std::string>());
    EXPECT_EQ(page.at("ready"), "complete");
    EXPECT_EQ(page.at("title"), "workspace");
}

TEST_F(WindowManagerBridgeTest, AChildWindowKnowsOnlyTheConnectHandler) {
    auto view = openStack("");
    await(view->view().callJavaScript("window.open(url, '_blank'); return true;", {{"url", stack->url("/child")}}));
    ASSERT_TRUE(waitUntil([&] { return windows->auxiliaries().size() == 1; }, "the child window"));
    auto& child = windows->auxiliaries().front().view->view();
    ASSERT_TRUE(waitUntil([&] { return child.url() == stack->url("/child") && !child.isLoading(); },
                          "the child window's page to load"));

    EXPECT_EQ(await(child.evaluateJavaScript("typeof window.webkit.messageHandlers.ternhollowVoice")), "undefined");
    EXPECT_EQ(await(child.evaluateJavaScript("typeof window.webkit.messageHandlers.ternhollowConnect")), "object");
    EXPECT_TRUE(windows->auxiliaries().front().view->isAuxiliary);
}

TEST_F(WindowManagerBridgeTest, AMainFrameLinkToAForeignHostGoesToTheBrowser) {
    // Directly, and through a redirect of the stack's own server.
    const std::vector<std::pair<std::string, std::string>> links{
        {foreign->url("/elsewhere#part"), foreign->url("/elsewhere#part")},
        {stack->url("/out"), foreign->url("/elsewhere")},
    };
    for (const auto& [link, leaving] : links) {
        SCOPED_TRACE(link);
        opened.clear();
        auto view = openStack("<a id=\"out\" href=\"" + link + "\">out</a>");
        await(view->view().callJavaScript("document.getElementById('out').click(); return true;", json::object()));
        ASSERT_TRUE(waitUntil([&] { return !opened.empty(); }, "the link handed to the browser"));
        EXPECT_EQ(opened, std::vector<std::string>{leaving});
        // The refused load ends, and the view shows the page it showed before.
        EXPECT_TRUE(waitUntil([&] { return !view->view().isLoading(); }, "the refused load to end"));
        EXPECT_EQ(view->view().url(), stack->url("/workspace/"));
        EXPECT_EQ(await(view->view().evaluateJavaScript("document.title")), "workspace");
    }
}

// The page script that hands a session link to the page, run by the real engine: the page opens the
// session itself only when it offers both globals and calls the link one of its destinations;
// otherwise, a failing page included, the window loads the session page.
TEST_F(WindowManagerBridgeTest, ASessionLinkIsOpenedByThePageOnlyWhenItOffersTheSession) {
    const std::string recorder = "<script>window.calls = [];"
                                 "window.TernHollowOpenSessionLink = href => calls.push(['open', href]);</script>";
    const struct {
        const char* name;
        std::string body;
        bool inPage;
    } cases[] = {
        {"both globals, a destination",
         recorder + "<script>window.TernHollowPlatformSurfaces = {sessionDestination(href, current) {"
                    "calls.push(['asked', href, current]); return true; }};</script>",
         true},
        {"both globals, not a destination",
         recorder + "<script>window.TernHollowPlatformSurfaces = {sessionDestination() { return 0; }};</script>", false},
        {"no globals", "", false},
        {"only the opener", recorder, false},
        {"an opener that is not a function",
         "<script>window.calls = []; window.TernHollowOpenSessionLink = {};"
         "window.TernHollowPlatformSurfaces = {sessionDestination() { return true; }};</script>",
         false},
        {"the destination check throws",
         recorder + "<script>window.TernHollowPlatformSurfaces = {sessionDestination() { throw new Error('no'); }};"
                    "</script>",
         false},
    };
    const std::string session = stack->url("/workspace/?session=0123456789ab");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto view = openStack(c.body);
        windows->openSessionLink(std::string("quillon://session/0123456789ab"));
        if (c.inPage) {
            ASSERT_TRUE(waitUntil([&] { return await(view->view().evaluateJavaScript("calls.length")) == 2; },
                                  "the page to be asked and to open the session"));
            EXPECT_EQ(await(view->view().evaluateJavaScript("calls")),
                      json::parse("[[\"asked\", \"" + session + "\", \"" + stack->url("/workspace/") + "\"], [\"open\", \"" +
                                  session + "\"]]"));
            drain();
            EXPECT_EQ(view->view().url(), stack->url("/workspace/"));
            EXPECT_FALSE(view->view().isLoading());
        } else {
            EXPECT_TRUE(waitUntil([&] { return view->view().url() == session && !view->view().isLoading(); },
                                  "the session page to load"))
                << view->view().url();
        }
        EXPECT_EQ(windows->pages().size(), 1u);
        windows.reset();
    }
}

}  // namespace
