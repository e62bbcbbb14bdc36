/*
 * Checks where a window that belongs to a stack may navigate: the policy answers allow, cancel or
 * download for a view and an address, with at most one side effect, such as opening the address
 * outside or in another stack's window. Decisions are turned into short texts, so a table row
 * holds its whole expected result. The fixture saves two stacks and gives one policy their store;
 * the tables then go through the direct decision, the engine's action and response callbacks, and
 * requests for child views. The remaining tests cover the helpers for stack links, for matching
 * responses to earlier actions, and for the error page.
 */
#include "workspace/NavigationPolicy.h"

#include "BuildSettings.h"
#include <gtest/gtest.h>

#include "support/ManualLoop.h"
#include "support/TempHome.h"
#include "workspace/LoadErrorPage.h"
#include "workspace/PendingNavigations.h"
#include "workspace/StackLinks.h"
#include "workspace/WorkspaceAddress.h"
#include "support/TestUrl.h"

namespace {

using platform::PolicyDecision;
using std::optional;
using std::string;
using workspace::NavigationPolicy;
using workspace::SavedStacks;
using Kind = NavigationPolicy::Effect::Kind;
using Target = NavigationPolicy::Target;
namespace links = workspace::StackLinks;

const string alpha = "https://alpha.example";  // the stack of the views below, saved
const string beta = "https://beta.example";    // another saved stack
// Not saved in the store: a link to it counts as a stack only because gamma is a single label
// under hosted.example, which the fixture's policy lists as a hosted domain.
const string hosted = "https://gamma.hosted.example";

using testing_support::url;

// The fields are the view's stack, whether it is an auxiliary window, whether it is the super
// voice window, and the address it shows.
NavigationPolicy::View mainView() { return {url(alpha), false, false, url(alpha + "/workspace/")}; }
// No address is shown yet. That is what turns a refused first page into a load error, where a
// window with a page would simply stay on it.
NavigationPolicy::View freshView() { return {url(alpha), false, false, std::nullopt}; }
NavigationPolicy::View auxiliaryView() { return {url(alpha), true, false, url(alpha + "/companions")}; }
NavigationPolicy::View superVoiceView() { return {url(alpha), false, true, url(alpha + "/workspace/?super_voice=1")}; }
// Belongs to alpha but shows another server. It tells rules that look at the stack from rules that
// look at the page on show.
NavigationPolicy::View strayView() { return {url(alpha), false, false, url("https://login.example/sso")}; }
// The reverse of the stray view: it shows a page of alpha but has no stack, so even alpha's own
// addresses are refused.
NavigationPolicy::View originless() { return {std::nullopt, false, false, url(alpha + "/")}; }

// The decision and its side effect, as text for readable failures.
string describe(PolicyDecision policy, const NavigationPolicy::Effect& effect) {
    // A policy value that is neither allow nor download reads as cancel.
    string text = policy == PolicyDecision::allow ? "allow" : policy == PolicyDecision::download ? "download" : "cancel";
    switch (effect.kind) {
    case Kind::none: break;
    // Following in the stack's window needs both an address and an origin, and both are
    // dereferenced unchecked, as they are for a server link. A load error may lack its origin,
    // which then reads as a dash.
    case Kind::followInStackWindow: text += " follow " + effect.url->string() + " in " + effect.origin->string(); break;
    case Kind::openServerLink: text += " stack " + effect.origin->string() + " " + effect.url->string(); break;
    case Kind::openExternal: text += " external " + effect.url->string(); break;
    case Kind::showLoadError:
        text += " error " + (effect.origin ? effect.origin->string() : string("-")) + " " + effect.reason;
        break;
    }
    return text;
}

class NavigationPolicyTest : public ::testing::Test {
protected:
    // The order of these members matters, because each is built from one above it: the defaults
    // file lies in the temporary home, the store reads the defaults, and the policy is given the
    // store.
    testing_support::ManualLoop loop;
    testing_support::TempHome home;
    base::Defaults defaults{home.root() / "defaults.json"};
    SavedStacks store{defaults};
    NavigationPolicy policy{store, {"feed.example", "login.example", {"hosted.example"}}};

    // The stacks are saved after the policy was built, yet the tables expect it to know them. The
    // policy therefore has to consult the store when it decides and not keep a list from its
    // construction.
    void SetUp() override {
        store.add(url(alpha));
        store.add(url(beta));
    }

    // Flattens a decision to text. The defaults stand for a clicked link that does not ask for a
    // download, so short calls need only a view, an address and a target.
    string decide(const NavigationPolicy::View& view, const string& address, Target target, bool link = true,
                  bool download = false) {
        const auto decision = policy.decide(view, {address, target, link, download});
        return describe(decision.policy, decision.effect);
    }
};

struct Case {
    const char* label;
    NavigationPolicy::View view;
    string url;
    Target target;
    // For a foreign page in a main window this picks the outcome: a clicked link is cancelled and
    // opened outside, while a form or script is cancelled with no effect.
    bool linkActivated;
    string expected;
};

TEST_F(NavigationPolicyTest, NavigationsAreDecidedByTheTable) {
    const auto main = Target::mainFrame;
    // Subframes are judged more loosely: a foreign embed and even another stack's workspace page
    // are allowed there, where the same address in the main frame would be refused.
    const auto sub = Target::subframe;
    // A foreign address asked for as a new window goes outside even without a click, whereas a
    // foreign form in the main frame of a main window is dropped.
    const auto popup = Target::newWindow;
    // Sign-in hosts match on a label boundary: id.login.example belongs to login.example,
    // notlogin.example does not, and a port of 8443 or a user name rules a match out. Another
    // stack opens in its own window only for its workspace page and only from a main window still
    // on its own server; from an auxiliary or stray view the same link goes outside. The super
    // voice window hands workspace pages over, except those with super_voice=1, and only once it
    // shows a page.
    const std::vector<Case> cases{
        {"no address", mainView(), "", main, true, "cancel"},
        // Own server.
        {"own page", mainView(), alpha + "/settings", main, false, "allow"},
        {"own page, explicit default port", mainView(), "https://ALPHA.example:443/x", main, false, "allow"},
        {"own page asking for the browser, clicked", mainView(), alpha + "/doc?browser=1", main, true,
         "cancel external " + alpha + "/doc?browser=1"},
        {"own page asking for focus, submitted", mainView(), alpha + "/doc?focused=1", main, false, "cancel"},
        {"a browser item without a value", mainView(), alpha + "/doc?browser", main, false, "allow"},
        {"own page over http", mainView(), "http://alpha.example/x", main, true,
         "cancel external http://alpha.example/x"},
        // Sign-in return pages and the voice feed.
        {"sign-in domain", mainView(), "https://login.example/return", main, false, "allow"},
        {"sign-in subdomain", auxiliaryView(), "https://id.login.example/return", main, false, "allow"},
        {"sign-in look-alike", mainView(), "https://notlogin.example/return", main, true,
         "cancel external https://notlogin.example/return"},
        {"sign-in on another port", mainView(), "https://login.example:8443/return", main, true,
         "cancel external https://login.example:8443/return"},
        {"sign-in with a user name", mainView(), "https://me@login.example/return", main, true, "cancel"},
        {"voice feed in a main window", mainView(), "https://feed.example/live", main, true,
         "cancel external https://feed.example/live"},
        {"voice feed in an auxiliary window", auxiliaryView(), "https://FEED.example/live", main, false, "allow"},
        {"voice feed as a new window", mainView(), "https://feed.example/live", popup, true, "allow"},
        // Foreign pages.
        {"foreign link", mainView(), "https://evil.example/", main, true, "cancel external https://evil.example/"},
        {"foreign form", mainView(), "https://evil.example/", main, false, "cancel"},
        {"foreign form in an auxiliary window", auxiliaryView(), "https://evil.example/", main, false,
         "cancel external https://evil.example/"},
        {"foreign new window without a gesture", mainView(), "https://evil.example/", popup, false,
         "cancel external https://evil.example/"},
        {"foreign link with credentials", mainView(), "https://u:p@evil.example/", main, true, "cancel"},
        {"foreign subframe", mainView(), "https://evil.example/embed", sub, false, "allow"},
        {"mail link", mainView(), "mailto:someone@example.com", main, true, "cancel external mailto:someone@example.com"},
        {"mail link in upper case", mainView(), "MAILTO:someone@example.com", main, true,
         "cancel external MAILTO:someone@example.com"},
        {"telephone link", mainView(), "tel:+15551234", main, true, "cancel external tel:+15551234"},
        {"other scheme", mainView(), "ftp://files.example/x", main, true, "cancel"},
        {"no URL once its dot segments go", mainView(), "foo:/.//bar", main, true, "cancel"},
        // In-place schemes.
        {"about:blank", mainView(), "about:blank", main, false, "allow"},
        {"data URL", mainView(), "data:text/html,<b>hi there</b>", main, false, "allow"},
        {"blob URL", auxiliaryView(), "blob:https://alpha.example/1234", main, false, "allow"},
        {"about in upper case", mainView(), "ABOUT:blank", main, true, "cancel"},
        // A fresh window refused its first page.
        {"fresh window", freshView(), "https://evil.example/", main, false,
         "cancel error " + alpha + " https://evil.example/"},
        {"fresh auxiliary window", NavigationPolicy::View{url(alpha), true, false, std::nullopt},
         "https://evil.example/", main, false, "cancel external https://evil.example/"},
        {"fresh window's new-window request", freshView(), "https://evil.example/", popup, true,
         "cancel external https://evil.example/"},
        {"view without a stack", originless(), alpha + "/x", main, false, "cancel"},
        // Links to stacks' workspace pages.
        {"another stack's conversation", mainView(), beta + "/workspace/?session=abc", main, true,
         "cancel stack " + beta + " " + beta + "/workspace/?session=abc"},
        {"another stack as a new window", mainView(), beta + "/", popup, false, "cancel stack " + beta + " " + beta + "/"},
        {"another stack in other letters and port", mainView(), "https://BETA.example:443/workspace#top", main, true,
         "cancel stack " + beta + " " + beta + "/workspace#top"},
        {"another stack from a subframe target", mainView(), beta + "/workspace/", sub, true, "allow"},
        {"another stack's settings", mainView(), beta + "/settings", main, true,
         "cancel external " + beta + "/settings"},
        {"another stack for the browser", mainView(), beta + "/workspace?browser=1", main, true,
         "cancel external " + beta + "/workspace?browser=1"},
        {"another stack from an auxiliary window", auxiliaryView(), beta + "/workspace/", main, true,
         "cancel external " + beta + "/workspace/"},
        {"another stack from a window showing another server", strayView(), beta + "/workspace/", main, true,
         "cancel external " + beta + "/workspace/"},
        {"own workspace page", mainView(), alpha + "/workspace/?session=abc", main, true, "allow"},
        {"unsaved hosted stack", mainView(), hosted + "/workspace", main, true,
         "cancel stack " + hosted + " " + hosted + "/workspace"},
        {"hosted stack with an explicit port", mainView(), hosted + ":8443/workspace", main, true,
         "cancel external " + hosted + ":8443/workspace"},
        {"two labels under the hosted domain", mainView(), "https://a.b.hosted.example/", main, true,
         "cancel external https://a.b.hosted.example/"},
        {"unsaved stack elsewhere", mainView(), "https://delta.example/workspace", main, true,
         "cancel external https://delta.example/workspace"},
        {"the try-out server", mainView(), string(build::trialOrigin) + "/workspace", main, true,
         "cancel external " + string(build::trialOrigin) + "/workspace"},
        // The super voice window hands its stack's workspace page to the main window.
        {"super voice to the workspace", superVoiceView(), alpha + "/workspace/?session=abc", main, false,
         "cancel follow " + alpha + "/workspace/?session=abc in " + alpha},
        {"super voice opening the workspace", superVoiceView(), alpha + "/", popup, false,
         "cancel follow " + alpha + "/ in " + alpha},
        {"super voice to its own page", superVoiceView(), alpha + "/workspace/?super_voice=1&x=2", main, false, "allow"},
        {"super voice elsewhere on its server", superVoiceView(), alpha + "/settings", main, false, "allow"},
        {"super voice subframe", superVoiceView(), alpha + "/workspace/", sub, false, "allow"},
        {"super voice before its first page", NavigationPolicy::View{url(alpha), false, true, std::nullopt},
         alpha + "/workspace/", main, false, "allow"},
    };
    for (const auto& c : cases) {
        // EXPECT_EQ lets the remaining rows run after a mismatch, and the label tells which row
        // failed.
        EXPECT_EQ(decide(c.view, c.url, c.target, c.linkActivated), c.expected) << c.label;
    }
}

// The own server's file downloads from the main frame and from a subframe alike. For the other two
// addresses the request removes the side effect as well: without it the same clicks would open
// evil.example outside and beta in its own window.
TEST_F(NavigationPolicyTest, AnActionAskingForADownloadLoadsOnlyFromTheOwnServer) {
    EXPECT_EQ(decide(mainView(), alpha + "/file.pdf", Target::mainFrame, true, true), "download");
    EXPECT_EQ(decide(mainView(), alpha + "/file.pdf", Target::subframe, true, true), "download");
    EXPECT_EQ(decide(mainView(), "https://evil.example/file.pdf", Target::mainFrame, true, true), "cancel");
    EXPECT_EQ(decide(mainView(), beta + "/workspace/", Target::mainFrame, true, true), "cancel");
}

TEST_F(NavigationPolicyTest, AMovedHostLeadsToTheStackThatServesItNow) {
    // The build's moved-hosts table maps its first old host to the host that serves that stack now.
    const auto moved = workspace::WorkspaceAddress::movedHosts()[0];
    const string now = "https://" + string(moved.newHost);
    // The new host is saved first because an unsaved stack outside the hosted domains would be
    // opened outside. The link then leads to the new host with its path and query unchanged.
    store.add(url(now));
    EXPECT_EQ(decide(mainView(), "https://" + string(moved.oldHost) + "/workspace?session=1", Target::mainFrame),
              "cancel stack " + now + " " + now + "/workspace?session=1");
}

// --- The engine's callbacks, which cannot tell frames apart ----------------------------------------

platform::NavigationAction action(const string& address, platform::NavigationType type, bool newWindow = false) {
    // Fields not set here keep the defaults of the platform type.
    platform::NavigationAction made;
    made.url = address;
    made.type = type;
    made.newWindow = newWindow;
    return made;
}

// The defaults describe a response that can be shown and has no disposition, so a row spells out
// only what makes it special.
platform::NavigationResponse response(const string& address, bool mainFrame, bool canShow = true,
                                      const string& disposition = "") {
    platform::NavigationResponse made;
    made.url = address;
    made.isMainFrameMainResource = mainFrame;
    made.canShowMimeType = canShow;
    made.contentDisposition = disposition;
    return made;
}

TEST_F(NavigationPolicyTest, ActionsWithAResponseToComeWaitForIt) {
    using platform::NavigationType;
    const auto link = NavigationType::linkActivated;
    struct ActionCase {
        const char* label;
        NavigationPolicy::View view;
        platform::NavigationAction action;
        string expected;
    };
    const std::vector<ActionCase> cases{
        {"foreign https, any frame", mainView(), action("https://evil.example/", link), "allow"},
        {"foreign http, any frame", mainView(), action("HTTP://evil.example/", NavigationType::formSubmitted), "allow"},
        {"another stack, any frame", mainView(), action(beta + "/workspace/", link), "allow"},
        {"mail link", mainView(), action("mailto:a@example.com", link), "cancel external mailto:a@example.com"},
        {"mail by script", mainView(), action("mailto:a@example.com", NavigationType::other), "cancel"},
        {"file in a fresh window", freshView(), action("file:///etc/passwd", NavigationType::other),
         "cancel error " + alpha + " file:///etc/passwd"},
        {"data URL", mainView(), action("data:text/plain,hi", NavigationType::other), "allow"},
        {"no address", mainView(), action("", link), "cancel"},
        {"no URL once its dot segments go", mainView(), action("foo:/.//bar", link), "cancel"},
        {"new window to another stack", mainView(), action(beta + "/workspace/", link, true),
         "cancel stack " + beta + " " + beta + "/workspace/"},
        {"new window to a foreign site", mainView(), action("https://evil.example/", link, true),
         "cancel external https://evil.example/"},
        {"new window to the voice feed", mainView(), action("https://feed.example/", link, true), "allow"},
        {"new window on the own server", mainView(), action(alpha + "/print", link, true), "allow"},
    };
    for (const auto& c : cases) {
        // Goes through the action callback's entry point rather than decide(), so no target is
        // passed: the action says only whether it wants a new window.
        const auto decision = policy.action(c.view, c.action);
        EXPECT_EQ(describe(decision.policy, decision.effect), c.expected) << c.label;
    }
}

TEST_F(NavigationPolicyTest, TheMainFramesResponseKeepsTheWindowOnItsStack) {
    struct ResponseCase {
        const char* label;
        NavigationPolicy::View view;
        platform::NavigationResponse response;
        // Passed beside the response, which does not say how the navigation began. The two foreign
        // main-frame rows differ in this alone: true opens the address outside, false just
        // cancels.
        bool linkActivated;
        string expected;
    };
    // The frame is known here, so the foreign page allowed as an action is now refused in the main
    // frame and still shown in a subframe. An attachment or a type that cannot be shown becomes a
    // download only if it comes from the view's own stack, in any frame; scheme and port must
    // match as well as the host. The disposition's word is matched without regard to case, and
    // inline with a file name is still shown. For the stray view the stack counts, not the server
    // on show.
    const std::vector<ResponseCase> cases{
        {"own page", mainView(), response(alpha + "/x", true), false, "allow"},
        {"foreign page after a click", mainView(), response("https://evil.example/", true), true,
         "cancel external https://evil.example/"},
        {"foreign page after a form", mainView(), response("https://evil.example/", true), false, "cancel"},
        {"foreign page in a subframe", mainView(), response("https://evil.example/", false), false, "allow"},
        {"foreign first page of a fresh window", freshView(), response("https://evil.example/", true), false,
         "cancel error " + alpha + " https://evil.example/"},
        {"another stack's conversation", mainView(), response(beta + "/workspace/?session=1", true), true,
         "cancel stack " + beta + " " + beta + "/workspace/?session=1"},
        {"super voice to the workspace", superVoiceView(), response(alpha + "/workspace", true), false,
         "cancel follow " + alpha + "/workspace in " + alpha},
        {"own attachment", mainView(), response(alpha + "/report", true, true, "ATTACHMENT; filename=r.pdf"), false,
         "download"},
        {"own unshowable file", mainView(), response(alpha + "/archive", true, false), false, "download"},
        {"own inline file", mainView(), response(alpha + "/report", true, true, "inline; filename=r.pdf"), false,
         "allow"},
        {"foreign attachment in a subframe", mainView(),
         response("https://evil.example/r", false, true, "attachment"), false, "cancel"},
        {"own unshowable file in a subframe", mainView(), response(alpha + "/a", false, false), false, "download"},
        {"foreign unshowable sign-in page", mainView(), response("https://login.example/a", true, false), false,
         "cancel"},
        {"response of a view without a stack", originless(), response(alpha + "/a", false, false), false, "cancel"},
        // A response from a foreign origin is never a download, however close to the stack it is.
        {"foreign unshowable file in a subframe", mainView(), response("https://evil.example/a", false, false), false,
         "cancel"},
        {"attachment from the stack's host over http", mainView(),
         response("http://alpha.example/r", false, true, "attachment"), false, "cancel"},
        {"attachment from the stack's host on another port", mainView(),
         response("https://alpha.example:8443/r", false, true, "attachment"), false, "cancel"},
        {"attachment from another saved stack", mainView(), response(beta + "/r", false, true, "attachment"), false,
         "cancel"},
        {"attachment from the server the page shows, not its stack", strayView(),
         response("https://login.example/r", true, true, "attachment"), false, "cancel"},
    };
    for (const auto& c : cases) {
        const auto decision = policy.response(c.view, c.response, c.linkActivated);
        EXPECT_EQ(describe(decision.policy, decision.effect), c.expected) << c.label;
    }
}

// --- Child views ------------------------------------------------------------------------------------

TEST_F(NavigationPolicyTest, NewWindowRequestsGetAChildOnlyForWhatTheOpenerMayShow) {
    // The table keeps two answers apart: whether a child view is made, and what happens besides.
    struct ChildCase {
        const char* label;
        NavigationPolicy::View opener;
        string url;
        bool make;
        string effect;
    };
    // The word cancel in the effect column is only the fixed prefix passed to describe() below. On
    // rows that make a child it means that no side effect goes with it. Blank pages get a child
    // from any opener that has a stack; addresses that belong elsewhere get an effect in place of
    // a child, or neither when they carry credentials or an unsupported scheme.
    const std::vector<ChildCase> cases{
        {"no address", mainView(), "", false, "cancel"},
        {"about:blank", freshView(), "about:blank", true, "cancel"},
        {"about:blank from a child", auxiliaryView(), "about:blank", true, "cancel"},
        {"own page", mainView(), alpha + "/print", true, "cancel"},
        {"own page for the browser", mainView(), alpha + "/print?browser=1", false,
         "cancel external " + alpha + "/print?browser=1"},
        {"voice feed from a main window", mainView(), "https://feed.example/live", true, "cancel"},
        {"sign-in page", mainView(), "https://login.example/", true, "cancel"},
        {"another stack", mainView(), beta + "/workspace?session=1", false,
         "cancel stack " + beta + " " + beta + "/workspace?session=1"},
        {"foreign site", mainView(), "https://evil.example/", false, "cancel external https://evil.example/"},
        {"mail", mainView(), "mailto:a@example.com", false, "cancel external mailto:a@example.com"},
        {"foreign site with credentials", mainView(), "https://u:p@evil.example/", false, "cancel"},
        {"other scheme", mainView(), "ftp://files.example/", false, "cancel"},
        {"no URL once its dot segments go", mainView(), "foo:/..//bar", false, "cancel"},
        {"opener without a stack", originless(), "about:blank", false, "cancel"},
    };
    for (const auto& c : cases) {
        // No click flag is passed, so a mail address opens outside here however the request arose.
        const auto child = policy.child(c.opener, c.url);
        EXPECT_EQ(child.make, c.make) << c.label;
        EXPECT_EQ(describe(PolicyDecision::cancel, child.effect), c.effect) << c.label;
    }
}

// --- Stack links ------------------------------------------------------------------------------------

TEST(StackLinks, HostedStackServersAreOneLabelUnderAHostedDomain) {
    const std::vector<string> domains{"hosted.example", "stacks.example"};
    struct HostCase {
        string host;
        bool hosted;
    };
    // The label must have 1 to 63 characters, lower-case letters, digits or hyphens, with no
    // hyphen at either end: 63 times a passes and 64 fails. The dot before the domain is required,
    // which rules out gammahosted.example, and the domain must end the host, which rules out
    // gamma.hosted.example.evil. Capitals are refused, so the host is expected in lower case
    // already.
    const std::vector<HostCase> cases{
        {"gamma.hosted.example", true},
        {"a.stacks.example", true},
        {"a-1.hosted.example", true},
        {"0.hosted.example", true},
        {string(63, 'a') + ".hosted.example", true},
        {string(64, 'a') + ".hosted.example", false},
        {"-a.hosted.example", false},
        {"a-.hosted.example", false},
        {"Gamma.hosted.example", false},
        {"a.b.hosted.example", false},
        {"hosted.example", false},
        {".hosted.example", false},
        {"gammahosted.example", false},
        {"gamma.hosted.example.evil", false},
        {"gamma_x.hosted.example", false},
    };
    for (const auto& c : cases) EXPECT_EQ(links::isHostedStackServer(c.host, domains), c.hosted) << c.host;
}

TEST(StackLinks, ThePageAddressKeepsEverythingButTheServer) {
    // Scheme, host and port come from the second argument. Escapes in the query stay as written:
    // %20 and %2F must not be decoded, as a decoded slash or space would change the address.
    EXPECT_EQ(links::pageAddress(url("https://BETA.example:443/workspace/?q=a%20b&x=%2F#f"), url(beta)).string(),
              beta + "/workspace/?q=a%20b&x=%2F#f");
    // The stack's port is added to an address that had none; the next check is the reverse, where
    // 8443 is dropped. That address has no path either, and none is put in before ?x=1.
    EXPECT_EQ(links::pageAddress(url("https://beta.example/workspace"), url("https://beta.example:8443")).string(),
              "https://beta.example:8443/workspace");
    EXPECT_EQ(links::pageAddress(url("https://beta.example:8443?x=1"), url(beta)).string(), beta + "?x=1");
}

TEST(PendingNavigations, AResponseIsJudgedByTheLatestActionForItsAddress) {
    workspace::PendingNavigations pending;
    // Looks up the action noted for a response's address and gives its own address and kind, or
    // none if there is no match.
    const auto linkFor = [&](const string& response) {
        const auto asked = pending.asked(response);
        return asked ? asked->url + (asked->linkActivated ? " link" : " other") : string("none");
    };
    // The response's address comes without the fragment, so matching has to ignore #part, while
    // the noted action keeps it for whoever opens the link.
    pending.note(action("https://evil.example/page#part", platform::NavigationType::linkActivated));
    EXPECT_EQ(linkFor("https://evil.example/page"), "https://evil.example/page#part link");
    // The same address noted again replaces the earlier click, so the response now counts as not
    // coming from a link.
    pending.note(action("https://evil.example/page", platform::NavigationType::formSubmitted));
    EXPECT_EQ(linkFor("https://evil.example/page"), "https://evil.example/page other");
    EXPECT_EQ(linkFor("https://other.example/"), "none");
    // A request for a new window is not kept, so it cannot lend its click to a load in this view.
    pending.note(action("https://evil.example/popup", platform::NavigationType::linkActivated, true));
    EXPECT_EQ(linkFor("https://evil.example/popup"), "none");

    pending.note(action("https://old.example/", platform::NavigationType::linkActivated));
    // The numbers make the addresses distinct, so none replaces another. After capacity further
    // notes the oldest one has been pushed out, which keeps the list bounded on pages with many
    // frames.
    for (std::size_t i = 0; i < workspace::PendingNavigations::capacity; ++i) {
        pending.note(action("https://frame.example/" + std::to_string(i), platform::NavigationType::other));
    }
    EXPECT_EQ(linkFor("https://old.example/"), "none");
}

TEST(LoadErrorPage, ValuesAreEscapedAmpersandFirst) {
    // Were the ampersand replaced last, the < would become &lt; and then &amp;lt;. Done first,
    // only ampersands of the input are touched. The single quote and > stay as they are.
    EXPECT_EQ(workspace::LoadErrorPage::escaped("a&lt;<\"b\"'>"), "a&amp;lt;&lt;&quot;b&quot;'>");
    // Each value carries a different special character, so a part left unescaped shows up by
    // itself. Without an address the page says unknown and its retry link points to about:blank.
    const string page = workspace::LoadErrorPage::html(std::nullopt, "T<", "R&", "C\"", "checking");
    EXPECT_NE(page.find("<title>Quillon is unreachable</title>"), string::npos);
    EXPECT_NE(page.find("<h1>T&lt;</h1><p>R&amp;</p>"), string::npos);
    EXPECT_NE(page.find("<dd>unknown</dd><dt>Error</dt><dd>C&quot;</dd>"), string::npos);
    EXPECT_NE(page.find("<a href=\"about:blank\">Retry</a>"), string::npos);
    const string retried = workspace::LoadErrorPage::html(url(alpha), "T", "R", "C", "Ethernet");
    EXPECT_NE(retried.find("<a href=\"" + alpha + "\">Retry</a>"), string::npos);
}

}  // namespace
