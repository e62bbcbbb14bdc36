// The window manager's side of pages' navigations, new windows, bridge messages and session links,
// on stub web views: the engine's questions are asked the way WebKitGTK asks them.

#include <gtest/gtest.h>

#include "support/FakeApplication.h"
#include "support/FakeDialogs.h"
#include "support/FakeWebView.h"
#include "support/ManualLoop.h"
#include "support/TempHome.h"
#include "workspace/BridgeRequests.h"
#include "workspace/PageBridge.h"
#include "workspace/WorkspaceWindows.h"
#include "support/TestUrl.h"

namespace {

using nlohmann::json;
using platform::PolicyDecision;
using std::string;
using workspace::WorkspaceWebView;
using workspace::WorkspaceWindows;
using testing_support::FakeWebView;

// The origins carry no trailing slash because the tests append paths such as "/workspace/"
// straight to them and compare the resulting strings exactly.
const string alpha = "https://alpha.example";
const string beta = "https://beta.example";
// Twelve hexadecimal digits form an id that session links accept here; the four digits of "0123"
// are refused in the last test.
const string session = "0123456789ab";

using testing_support::url;

// The link flag sets both the type and the gesture, so an action that is not a link is a form
// submission without a gesture. mainFrame keeps its default; a test that needs the engine to name
// the main frame sets it on the returned value.
platform::NavigationAction action(const string& address, bool link = true, bool newWindow = false) {
    platform::NavigationAction made;
    made.url = address;
    made.type = link ? platform::NavigationType::linkActivated : platform::NavigationType::formSubmitted;
    made.userGesture = link;
    made.newWindow = newWindow;
    return made;
}

// Describes a displayable HTML page with no content disposition. Tests of attachments start from
// this value and add the disposition afterwards.
platform::NavigationResponse response(const string& address, bool mainFrame = true) {
    platform::NavigationResponse made;
    made.url = address;
    made.isMainFrameMainResource = mainFrame;
    made.canShowMimeType = true;
    made.mimeType = "text/html";
    return made;
}

class WorkspaceLinksTest : public ::testing::Test {
protected:
    testing_support::ManualLoop loop;
    testing_support::TempHome home;
    base::Defaults defaults{home.root() / "defaults.json"};
    testing_support::FakeApplication application;
    testing_support::FakeDialogs dialogs;
    testing_support::FakeWebViewFactory factory;
    std::vector<string> external;
    // Declared last because its initialiser uses defaults, application, dialogs and factory, which
    // must be constructed by then; it is also destroyed before them. The callback records in
    // external each address that would go to the browser, in order.
    std::shared_ptr<WorkspaceWindows> windows = std::make_shared<WorkspaceWindows>(
        "1.0", defaults,
        WorkspaceWindows::Platform{application, dialogs, factory,
                                   [this](const base::Url& link) { external.push_back(link.string()); }});

    void SetUp() override {
        // Both stacks are saved before any window opens, since links to an origin that is not
        // saved are refused rather than opened.
        windows->store().add(url(alpha));
        windows->store().add(url(beta));
    }

    // The cast is unchecked, so it relies on the view really being a FakeWebView, as those made by
    // the fake factory or by a fake view's requestWindow are.
    static FakeWebView& fake(const std::shared_ptr<WorkspaceWebView>& view) {
        return static_cast<FakeWebView&>(view->view());
    }

    // A stack's page window showing its workspace page.
    std::shared_ptr<WorkspaceWebView> showStack(const string& origin, bool newWindow = false) {
        // Passing true as the last argument asks for activation, so the stack shown last has the
        // focus and the selection. Tests call this for beta and then alpha to make alpha the
        // current one.
        auto view = windows->openStack(url(origin), newWindow, true);
        fake(view).completeLoad(origin + "/workspace/");
        return view;
    }

    // A main-frame navigation as WebKitGTK asks about it: the action, then the main resource's response.
    PolicyDecision navigate(const std::shared_ptr<WorkspaceWebView>& view, const string& address, bool link = true) {
        auto& engine = fake(view);
        // A refusal at the action ends the navigation, so no response is asked about.
        const auto first = engine.navigate(action(address, link));
        if (first != PolicyDecision::allow) return first;
        return engine.respond(response(address.substr(0, address.find('#'))));
    }

    // An empty string means that no selection is stored, which cannot be confused with an origin.
    string selected() const { return defaults.string(string(workspace::SavedStacks::selectedKey)).value_or(""); }

    // Looks through the page windows first and then the auxiliary ones, matching on the view's
    // identity. A view without a window throws, so a test fails at once instead of reading a null
    // window.
    testing_support::FakeWindow& windowOf(const std::shared_ptr<WorkspaceWebView>& view) {
        for (const auto& page : windows->pages()) {
            if (page.view == view) return static_cast<testing_support::FakeWindow&>(*page.window);
        }
        for (const auto& page : windows->auxiliaries()) {
            if (page.view == view) return static_cast<testing_support::FakeWindow&>(*page.window);
        }
        throw std::logic_error("no window shows that view");
    }
};

// --- Links to stacks --------------------------------------------------------------------------------

TEST_F(WorkspaceLinksTest, AConversationLinkToAnotherStackRaisesItsWindowAndHandsTheLinkOver) {
    auto b = showStack(beta);
    auto a = showStack(alpha);
    ASSERT_EQ(windows->focusedView(), a);
    const int presentsBefore = windowOf(b).presents;

    // The upper-case host and the explicit default port 443 name the same origin as beta, so the
    // link has to find the open window. The script below receives the normalised address.
    const string link = "https://BETA.example:443/workspace/?session=" + session;
    EXPECT_EQ(navigate(a, link), PolicyDecision::cancel);
    EXPECT_EQ(windowOf(b).presents, presentsBefore + 1);
    EXPECT_EQ(windows->focusedView(), b);
    EXPECT_EQ(selected(), beta);
    // The link reaches the page as a script call with an href argument, not as a load, so the page
    // can change sessions without being reloaded.
    ASSERT_EQ(fake(b).scripts.size(), 1u);
    EXPECT_EQ(fake(b).scripts[0].arguments, json({{"href", beta + "/workspace/?session=" + session}}));

    // The page opened the session itself, so nothing loads.
    fake(b).scripts[0].result.resolve(json(true));
    loop.runUntilIdle();
    // The single address is the one loaded when the window opened; the answer true adds none.
    EXPECT_EQ(fake(b).loadedUrls.size(), 1u);
    EXPECT_EQ(windows->pages().size(), 2u);
    EXPECT_TRUE(external.empty());
}

TEST_F(WorkspaceLinksTest, ALinkWithoutAQueryOnlyRaisesTheWindow) {
    auto b = showStack(beta);
    auto a = showStack(alpha);
    // The null result tells the engine to create no child view, although the link asked for a new
    // window. With no query in the address there is nothing to hand over, so no script runs.
    EXPECT_EQ(fake(a).requestWindow(action(beta + "/workspace", true, true)), nullptr);
    EXPECT_EQ(windows->focusedView(), b);
    EXPECT_TRUE(fake(b).scripts.empty());
    EXPECT_TRUE(windows->auxiliaries().empty());
}

TEST_F(WorkspaceLinksTest, ALinkToAStackWithoutAWindowOpensOneAndNeverRaisesItsSuperVoiceWindow) {
    auto a = showStack(alpha);
    EXPECT_EQ(navigate(a, beta + "/workspace/?super_voice=1"), PolicyDecision::cancel);
    ASSERT_EQ(windows->pages().size(), 2u);
    // New page windows are appended, so back() is the one the link has just opened.
    auto voice = windows->pages().back().view;
    EXPECT_TRUE(voice->isSuperVoice);
    EXPECT_EQ(fake(voice).loadedUrls, std::vector<string>{beta + "/workspace/?super_voice=1"});

    fake(a).completeLoad(alpha + "/workspace/");
    // Beta already has a window, but it is the super voice one. The session link must pass it by,
    // which gives a third page window and leaves the voice page without a script.
    EXPECT_EQ(navigate(a, beta + "/?session=" + session), PolicyDecision::cancel);
    ASSERT_EQ(windows->pages().size(), 3u);
    auto page = windows->pages().back().view;
    EXPECT_FALSE(page->isSuperVoice);
    EXPECT_EQ(page->workspaceOrigin, url(beta));
    EXPECT_EQ(fake(page).loadedUrls, std::vector<string>{beta + "/?session=" + session});
    EXPECT_TRUE(fake(voice).scripts.empty());
}

TEST_F(WorkspaceLinksTest, LinksFromAuxiliaryWindowsOrPagesOfAnotherServerAreNotTakenOver) {
    auto a = showStack(alpha);
    // The window still belongs to alpha, but its page is now on another host. A link to beta from
    // there opens no beta window and goes to the browser like a foreign link.
    fake(a).completeLoad("https://login.example/sso");
    EXPECT_EQ(navigate(a, beta + "/workspace/"), PolicyDecision::cancel);
    EXPECT_EQ(windows->pages().size(), 1u);
    loop.runUntilIdle();
    EXPECT_EQ(external, std::vector<string>{beta + "/workspace/"});
}

// --- Leaving the stack ------------------------------------------------------------------------------

TEST_F(WorkspaceLinksTest, AForeignLinkIsHandedToTheBrowserAndAForeignFormIsDropped) {
    auto a = showStack(alpha);
    // Passing false makes this a form submission. It is cancelled like the link after it but never
    // reaches external, so the list ends with one address and not two.
    EXPECT_EQ(navigate(a, "https://evil.example/form", false), PolicyDecision::cancel);
    EXPECT_EQ(navigate(a, "https://evil.example/page#part"), PolicyDecision::cancel);
    EXPECT_TRUE(external.empty());  // after the engine has its answer
    loop.runUntilIdle();
    EXPECT_EQ(external, std::vector<string>{"https://evil.example/page#part"});
    // A subframe of the page may show what it likes.
    EXPECT_EQ(fake(a).navigate(action("https://video.example/embed", false)), PolicyDecision::allow);
    EXPECT_EQ(fake(a).respond(response("https://video.example/embed", false)), PolicyDecision::allow);
}

// A main-frame navigation the engine could not show as the main frame's at its action, failing
// before its response: it goes where the response would have sent it, and the page stays.
struct FailedBeforeResponse {
    // Becomes the last part of the test's name, so it must be unique among the cases and use only
    // letters, digits and underscores.
    const char* name;
    string address;
    // False makes it a form submission, which is dropped where a link would be passed on.
    bool link;
    std::vector<string> external;  // what the browser is given
    // One when the original window stays alone, two when the navigation opens another stack's
    // window.
    size_t pages;                  // page windows afterwards
};

class FailingNavigation : public WorkspaceLinksTest, public ::testing::WithParamInterface<FailedBeforeResponse> {};

TEST_P(FailingNavigation, GoesWhereThePolicySendsItAndThePageStays) {
    const auto& c = GetParam();
    auto a = showStack(alpha);
    // This action does not say that it is the main frame's, so even a foreign address is allowed
    // here. The decision has to be made again when the load fails.
    EXPECT_EQ(fake(a).navigate(action(c.address, c.link)), PolicyDecision::allow);
    // The start still reports alpha's own page, and the failure then names the address that was
    // really asked for. That address, fragment included, is what gets routed.
    fake(a).emit(platform::LoadEventKind::started, alpha + "/workspace/");
    fake(a).failLoad(c.address, platform::LoadErrorKind::noResponse);
    loop.runUntilIdle();
    // No error page may replace the page in view: its address stays, no overlay covers it, and no
    // failed address is kept for the window.
    EXPECT_TRUE(fake(a).loadedHtml.empty());
    EXPECT_EQ(fake(a).url(), alpha + "/workspace/");
    EXPECT_FALSE(windowOf(a).overlay);
    EXPECT_EQ(external, c.external);
    EXPECT_EQ(windows->pages().size(), c.pages);
    EXPECT_EQ(windows->startup().failedUrl(*a), std::nullopt);
}

// foreignLink and foreignForm differ in the link flag, which decides between the browser and
// nothing. The query browser=1 sends even alpha's own page to the browser.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailingNavigation,
    ::testing::Values(
        FailedBeforeResponse{"foreignLink", "https://silent.example/page#part", true, {"https://silent.example/page#part"}, 1},
        FailedBeforeResponse{"foreignForm", "https://silent.example/form", false, {}, 1},
        FailedBeforeResponse{"ownPageForTheBrowser", alpha + "/x?browser=1", true, {alpha + "/x?browser=1"}, 1},
        // The other stack's window opens on the link, and shows that stack's own failure there.
        FailedBeforeResponse{"anotherStack", beta + "/workspace/?session=" + session, true, {}, 2}),
    [](const auto& info) { return string(info.param.name); });

TEST_F(WorkspaceLinksTest, ALinkTheMainFrameFollowsIsDecidedBeforeItsRequest) {
    auto a = showStack(alpha);
    auto link = action("https://silent.example/page");
    // With the main frame named at the action, the answer is cancel straight away; the failing
    // cases above were allowed at this point and sorted out after the load failed.
    link.mainFrame = true;
    EXPECT_EQ(fake(a).navigate(link), PolicyDecision::cancel);
    loop.runUntilIdle();
    EXPECT_EQ(external, std::vector<string>{"https://silent.example/page"});

    link.url = beta + "/workspace/?session=" + session;
    EXPECT_EQ(fake(a).navigate(link), PolicyDecision::cancel);
    EXPECT_EQ(windows->pages().size(), 2u);
    // Its own server's pages load as before.
    link.url = alpha + "/workspace/settings";
    EXPECT_EQ(fake(a).navigate(link), PolicyDecision::allow);
}

TEST_F(WorkspaceLinksTest, AFreshWindowRefusedItsFirstPageShowsTheErrorPage) {
    // The load is deliberately not completed, so the window has no earlier page to fall back on. A
    // refusal here must put something in its place, unlike one in a window that already shows a
    // page.
    auto a = windows->openStack(url(alpha), false, true);
    EXPECT_EQ(fake(a).respond(response("https://evil.example/")), PolicyDecision::cancel);
    loop.runUntilIdle();
    ASSERT_EQ(fake(a).loadedHtml.size(), 1u);
    const string& page = fake(a).loadedHtml[0].first;
    EXPECT_NE(page.find("<h1>This window cannot open that address</h1><p>https://evil.example/</p>"), string::npos);
    EXPECT_NE(page.find("<dd>blocked: not this server's address</dd>"), string::npos);
    // Retry leads to the stack's own origin, not to the address that was refused.
    EXPECT_NE(page.find("<a href=\"" + alpha + "\">Retry</a>"), string::npos);
    EXPECT_TRUE(external.empty());
}

TEST_F(WorkspaceLinksTest, OwnAttachmentsAreDownloadedAndForeignOnesDropped) {
    auto a = showStack(alpha);
    auto attachment = response(alpha + "/export", false);
    // The capital A checks that the disposition type is matched without regard to case, as HTTP
    // header values of this kind require.
    attachment.contentDisposition = "Attachment; filename=\"export.csv\"";
    EXPECT_EQ(fake(a).respond(attachment), PolicyDecision::download);
    attachment.url = "https://evil.example/export";
    // Being outside the main frame does not help a foreign attachment, although a foreign HTML
    // page in a subframe is allowed above.
    EXPECT_EQ(fake(a).respond(attachment), PolicyDecision::cancel);
}

// --- Child views ------------------------------------------------------------------------------------

TEST_F(WorkspaceLinksTest, AChildViewIsAnAuxiliaryWindowWithOnlyTheConnectHandler) {
    auto a = showStack(alpha);
    auto made = fake(a).requestWindow(action(alpha + "/companions", true, true));
    ASSERT_NE(made, nullptr);
    ASSERT_EQ(windows->auxiliaries().size(), 1u);
    const auto child = windows->auxiliaries().front().view;
    // The view handed back to the engine must be the very object the auxiliary window shows, or
    // the engine would load the child's page into a view nobody sees.
    EXPECT_EQ(&child->view(), made.get());
    EXPECT_TRUE(child->isAuxiliary);
    EXPECT_FALSE(child->isSuperVoice);
    EXPECT_EQ(child->workspaceOrigin, url(alpha));
    EXPECT_EQ(child->opener.lock(), a);
    EXPECT_EQ(fake(child).configuration.bridgeHandlers, workspace::PageBridge::connectOnly());
    EXPECT_TRUE(fake(child).loadedUrls.empty());  // the engine loads the child's first page itself
    // The child's window becomes active while the focused view stays the opener, so commands for
    // the current page still act on a stack's page.
    EXPECT_EQ(windows->focusedView(), a);
    EXPECT_TRUE(windowOf(child).active);

    // A child of the child, and the blank window a page fills itself.
    EXPECT_NE(fake(child).requestWindow(action("about:blank", false, true)), nullptr);
    // The opener is the direct parent, so a grandchild points to the child and not to the page at
    // the top.
    EXPECT_EQ(windows->auxiliaries().back().view->opener.lock(), child);
}

TEST_F(WorkspaceLinksTest, ANewWindowTheOpenerMayNotShowGoesToTheBrowser) {
    auto a = showStack(alpha);
    EXPECT_EQ(fake(a).requestWindow(action("https://evil.example/", true, true)), nullptr);
    EXPECT_TRUE(windows->auxiliaries().empty());
    loop.runUntilIdle();
    EXPECT_EQ(external, std::vector<string>{"https://evil.example/"});
}

// --- Bridge -----------------------------------------------------------------------------------------

TEST_F(WorkspaceLinksTest, PagesReachTheBridgeAndAGoneWindowManagerStillAnswers) {
    auto a = showStack(alpha);
    // The message claims the main frame, and its origin matches alpha's scheme and host, with port
    // 0 where the address names no port.
    const platform::BridgeMessage list{"ternhollowStacks", {{"action", "list"}}, true, alpha + "/workspace/",
                                       {"https", "alpha.example", 0}};
    std::vector<std::pair<std::optional<json>, string>> answers;
    auto reply = [&] {
        return platform::BridgeReply(
            [&](std::optional<json> result, string error) { answers.emplace_back(std::move(result), std::move(error)); });
    };
    // The answer arrives inside the call, without a turn of the loop; an answer holds either a
    // result or an error text.
    fake(a).onBridgeMessage(list, reply());
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].first->at("servers").size(), 2u);

    // This extra reference keeps the engine's view alive while the window manager and the
    // workspace view are released. The handler left on it must still reply, with an error, since a
    // page would otherwise wait for ever.
    auto engine = a->sharedView();
    windows.reset();
    a.reset();
    ASSERT_TRUE(engine->onBridgeMessage);
    engine->onBridgeMessage(list, reply());
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].second, workspace::PageBridge::receiverGone);
}

// --- Session links ----------------------------------------------------------------------------------

TEST_F(WorkspaceLinksTest, ASessionLinkGoesToTheSelectedStacksWindowAndItsPage) {
    auto b = showStack(beta);
    auto a = showStack(alpha);
    ASSERT_EQ(selected(), alpha);
    // The link names no origin, so the selected stack is used; that is alpha, the one shown last.
    windows->openSessionLink("quillon://session/" + session);
    EXPECT_EQ(windows->focusedView(), a);
    ASSERT_EQ(fake(a).scripts.size(), 1u);
    EXPECT_EQ(fake(a).scripts[0].arguments, json({{"href", alpha + "/workspace/?session=" + session}}));

    // A page without the globals answers false: the window loads the session page.
    fake(a).scripts[0].result.resolve(json(false));
    loop.runUntilIdle();
    EXPECT_EQ(fake(a).loadedUrls.back(), alpha + "/workspace/?session=" + session);

    // A script that fails, or gives no Boolean, loads it as well.
    windows->openSessionLink("quillon://session/" + session + "?origin=" + beta);
    ASSERT_EQ(fake(b).scripts.size(), 1u);
    // A string is not taken for consent, even a truthy one, so the page is loaded just as after
    // false.
    fake(b).scripts[0].result.resolve(json("yes"));
    loop.runUntilIdle();
    EXPECT_EQ(fake(b).loadedUrls.back(), beta + "/workspace/?session=" + session);
    EXPECT_EQ(selected(), beta);
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(WorkspaceLinksTest, ASessionLinkPrefersTheFocusedWindowOfItsStack) {
    auto first = showStack(alpha);
    auto second = showStack(alpha, true);
    ASSERT_EQ(windows->focusedView(), second);
    // The origin is given without a scheme and still matches the saved https address. Two windows
    // show alpha, and the focused one gets the script.
    windows->openSessionLink("quillon://session/" + session + "?origin=alpha.example");
    EXPECT_TRUE(fake(first).scripts.empty());
    EXPECT_EQ(fake(second).scripts.size(), 1u);
}

TEST_F(WorkspaceLinksTest, ASessionLinkOfAStackWithoutAWindowOpensOne) {
    showStack(alpha);
    windows->openSessionLink("quillon://session/" + session + "?origin=" + beta);
    ASSERT_EQ(windows->pages().size(), 2u);
    auto opened = windows->pages().back().view;
    EXPECT_EQ(opened->workspaceOrigin, url(beta));
    // The new window loads the session address directly instead of the workspace page first,
    // because it has no page yet that could be asked.
    EXPECT_EQ(fake(opened).loadedUrls, std::vector<string>{beta + "/workspace/?session=" + session});
    EXPECT_TRUE(windowOf(opened).active);
}

TEST_F(WorkspaceLinksTest, ASessionLinkThatNamesNoSavedStackIsRefused) {
    showStack(alpha);
    // One link for each reason to refuse: an origin that is not saved, an id that is too short, a
    // wrong host part, a wrong scheme, and an origin that is no address once decoded.
    const std::vector<string> links{
        "quillon://session/" + session + "?origin=https://unsaved.example",
        "quillon://session/0123",
        "quillon://elsewhere/" + session,
        "https://alpha.example/workspace/?session=" + session,
        "quillon://session/" + session + "?origin=not%20an%20address",
    };
    for (const auto& link : links) windows->openSessionLink(link);
    ASSERT_EQ(dialogs.shown.size(), links.size());
    for (std::size_t i = 0; i < links.size(); ++i) {
        EXPECT_EQ(dialogs.shown[i].message, "Quillon can’t open this link");
        // The text quotes the link exactly as it was received, percent escapes included.
        EXPECT_EQ(dialogs.shown[i].informative, links[i] + " is not a conversation on a saved stack.");
        EXPECT_EQ(dialogs.shown[i].style, platform::AlertStyle::warning);
    }
    EXPECT_EQ(windows->pages().size(), 1u);
}

}  // namespace
