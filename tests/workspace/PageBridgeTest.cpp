/*
 * Feeds hand-built messages to PageBridge::receive and checks which get through, what the reply
 * carries and which service was asked. SetUp fills the bridge's request hooks with stubs, many of
 * which append a line to `calls`, so a test can read both the page's Answer and the trace behind
 * it. The sending view and the message are built separately because the bridge judges both; send()
 * passes a reply along and post() passes none. Hooks that should answer late park their completion
 * in heldCompletion, and the test fires it. The cases go from the sender gates over the one-reply
 * rule to the body checks of each message name.
 */
#include "workspace/PageBridge.h"

#include <gtest/gtest.h>

#include "BuildSettings.h"
#include "base/Uuid.h"
#include "support/FakeWebView.h"
#include "support/ManualLoop.h"
#include "support/TempHome.h"
#include "workspace/LocalPairingRequest.h"
#include "workspace/WorkspaceAddress.h"
#include "support/TestUrl.h"

namespace {

using nlohmann::json;
using platform::BridgeMessage;
using platform::SecurityOrigin;
using std::optional;
using std::string;
using workspace::BridgeRequests;
using workspace::PageBridge;
using workspace::SavedStacks;
using workspace::WorkspaceWebView;

// The one stack SetUp puts in the store; the expected listings and "open" lines rely on its exact
// spelling.
const string saved = "https://alpha.example";
// Not in the store at the start, so it stands for a stack the user has not saved. The merge test
// is where it gets added.
const string unsaved = "https://beta.example";
// Taken from the build settings and not put in the store: the voice gate has to accept it without
// its being saved.
const string trial{build::trialOrigin};

using testing_support::url;

// Dereferences the host without a check, so the origin passed in must have one.
string hostOf(const string& origin) { return *url(origin).host(); }

// `length` counts the characters after the prefix, so tokenWith(20) is the prefix plus 20 fill
// characters. The length limits in the pairing tests are counted the same way.
string tokenWith(std::size_t length, char fill = 'a') {
    return string(build::pairingTokenPrefix) + string(length, fill);
}

// One answer a page got; `count` says how often the reply delivered.
struct Answer {
    int count = 0;
    // Stays empty when the request was refused; a success leaves `error` empty instead. Many tests
    // look at just one of the two.
    optional<json> result;
    string error;
};

// Members are destroyed in reverse order, so the bridge goes before the store it was built on, and
// the store before its defaults.
class PageBridgeTest : public ::testing::Test {
protected:
    testing_support::ManualLoop loop;
    testing_support::TempHome home;
    base::Defaults defaults{home.root() / "defaults.json"};
    SavedStacks store{defaults};
    // Held by pointer so that a test can destroy the bridge while a request is still under way. It
    // is built before SetUp saves a stack and must still see that stack, so it has to work on
    // `store` itself and not on a snapshot.
    std::unique_ptr<PageBridge> bridge = std::make_unique<PageBridge>(store);

    // What the services were asked, one line per call.
    std::vector<string> calls;
    // What the snapshot hook returns; a successful "read" must deliver exactly this array under
    // "events".
    json queued = json::array({{{"event", "native_unclean_exit"}}});
    // Kept outside the hook because connectLocal returns its current value at each call. A test
    // can thus swap the pairing, or set it to null, after SetUp has run.
    BridgeRequests::ConnectLocal pairing;
    std::function<void()> heldCompletion;

    void SetUp() override {
        store.add(url(saved));
        auto& requests = bridge->requests;
        // The call is recorded before the theme is judged, so a lookup that fails leaves a line
        // too. "ember" is the one theme this stub knows.
        requests.applyThemeIcon = [this](WorkspaceWebView&, const string& theme) {
            calls.push_back("theme " + theme);
            return theme == "ember";
        };
        requests.openStack = [this](const base::Url& origin) { calls.push_back("open " + origin.string()); };
        // `active` has three outcomes in the trace: no suffix when it is empty, otherwise "
        // active" or " inactive". The diagnostics table tells the plain sighting from a capture by
        // this.
        requests.saw = [this](const base::Url& origin, optional<bool> active) {
            calls.push_back("saw " + origin.string() + (active ? (*active ? " active" : " inactive") : ""));
        };
        // Completes before returning, so a "read" is already answered when send() comes back. The
        // tests for late and dropped completions replace this hook.
        requests.collectCrashes = [this](const base::Url&, std::function<void()> completion) {
            calls.push_back("crashes");
            completion();
        };
        requests.snapshot = [this](const base::Url&) { return queued; };
        // Only the number of ids is recorded, which keeps random ids out of the expected lines.
        requests.acknowledge = [this](const std::vector<string>& ids, const base::Url&) {
            calls.push_back("ack " + std::to_string(ids.size()));
        };
        requests.probeInterface = [] { return optional<string>("wlan0"); };
        requests.probe = [this](const base::Url& origin, optional<string> interface,
                                std::function<void(json)> completion) {
            calls.push_back("probe " + origin.string() + " " + interface.value_or("none"));
            completion({{"state", "reachable"}});
        };
        // This hook is given the reply itself and has to answer it; the other hooks return a value
        // or call a completion, and the bridge makes the reply from that.
        requests.commandRecorder = [this](const json& body, const std::shared_ptr<WorkspaceWebView>&,
                                          const base::Url& origin, const platform::BridgeReply& reply) {
            calls.push_back("voice " + origin.string() + " " + body.dump());
            reply.result({{"state", "idle"}});
        };
        // Calling done with nothing means the pairing has started, and the page then gets
        // "connecting". A text passed to done is the refusal the page gets.
        pairing = [this](const base::Url& origin, const string& token,
                         std::function<void(optional<string>)> done) {
            calls.push_back("pair " + origin.string() + " " + token);
            done(std::nullopt);
        };
        requests.connectLocal = [this] { return pairing; };
        // Messages that expect no reply end here. The stub records name and origin without reading
        // the body, so even an empty body counts as served.
        bridge->pageMessage = [this](const std::shared_ptr<WorkspaceWebView>&, const base::Url& origin,
                                     const BridgeMessage& message) {
            calls.push_back("page " + message.name + " " + origin.string());
        };
    }

    // `stack` is the origin the view belongs to and `shown` the address it currently displays;
    // they are separate so that a case can let them disagree. An empty `stack` leaves
    // workspaceOrigin unset.
    static std::shared_ptr<WorkspaceWebView> view(const string& stack, const string& shown, bool auxiliary = false) {
        auto web = std::make_shared<testing_support::FakeWebView>(platform::WebViewConfiguration{});
        web->currentUrl = shown;
        auto made = std::make_shared<WorkspaceWebView>(web);
        if (!stack.empty()) made->workspaceOrigin = url(stack);
        made->isAuxiliary = auxiliary;
        return made;
    }

    // A message from the main frame of the stack's page at `path`.
    static BridgeMessage fromMainFrame(const string& name, json body, const string& stack = saved,
                                       const string& path = "/workspace/") {
        // The origin carries port 0 for "none given"; the gate table shows that this and an
        // explicit 443 count as the same https origin.
        return BridgeMessage{name, std::move(body), true, stack + path, SecurityOrigin{"https", hostOf(stack), 0}};
    }

    std::shared_ptr<Answer> send(const std::shared_ptr<WorkspaceWebView>& sender, const BridgeMessage& message) {
        // Shared with the reply's callback, so an answer that arrives after send() has returned
        // still lands in the object the test holds.
        auto answer = std::make_shared<Answer>();
        platform::BridgeReply reply([answer](optional<json> result, string error) {
            // Counted before anything is stored, so a second delivery shows in `count` even if it
            // brings the same content.
            ++answer->count;
            answer->result = std::move(result);
            answer->error = std::move(error);
        });
        bridge->receive(sender, message, reply);
        return answer;
    }

    // Shorthand for a main window showing the stack's own page. The message must come from the
    // same stack as the one passed here, otherwise frame and view disagree and the gates refuse
    // it.
    std::shared_ptr<Answer> send(const BridgeMessage& message, const string& stack = saved) {
        return send(view(stack, stack + "/workspace/"), message);
    }

    // A message without reply; true when it was served.
    bool post(const std::shared_ptr<WorkspaceWebView>& sender, const BridgeMessage& message) {
        // Whether a message was served is judged by `calls` growing, which works because the
        // pageMessage stub adds a line each time it is reached.
        const auto before = calls.size();
        bridge->receive(sender, message, std::nullopt);
        return calls.size() > before;
    }
};

// --- Gates ------------------------------------------------------------------------------------------

struct SenderCase {
    const char* label;
    string stack;  // the view's stack origin, "" for none
    string shown;  // the view's current address
    bool auxiliary;
    bool mainFrame;
    string frameUrl;
    // Given apart from frameUrl, because a frame can have an address and yet an opaque origin, or
    // one that differs in scheme or port.
    SecurityOrigin frameOrigin;
    // Which gates let it through.
    bool mainWindow;
    // Needs all that the main window gate needs and, in addition, a saved stack or the try-out
    // server.
    bool voice;
    // Covers drag and appearance. It needs a matching main frame in a view that is not auxiliary,
    // but not that the view already shows the stack's address.
    bool withoutReply;
    // The one gate an auxiliary view passes, since pairing may run in a window of its own.
    bool connect;
};

// The tests above compare replies with these names; this pins each name to the text pages read.
TEST(BridgeTextsTest, EachErrorTextIsWordForWordWhatPagesExpect) {
    // Compared byte for byte, so the curly apostrophes count: a straight one in either place fails
    // the test.
    const std::pair<std::string_view, std::string_view> texts[] = {
        {BridgeRequests::iconRefused, "Unknown theme icon or inactive page."},
        {BridgeRequests::stacksRefused, "Servers are only available to this stack’s main window."},
        {BridgeRequests::invalidServers, "Invalid saved servers."},
        {BridgeRequests::openRefused, "Save this server before opening it."},
        {BridgeRequests::invalidServerRequest, "Invalid server request."},
        {BridgeRequests::diagnosticsRefused, "Diagnostics are only available to this stack’s main window."},
        {BridgeRequests::invalidDiagnosticRequest, "Invalid diagnostic request."},
        {BridgeRequests::windowClosed, "Window closed."},
        {BridgeRequests::voiceRefused, "The microphone works only in a saved server’s main window."},
        {BridgeRequests::connectRefused, "Local pairing is only available from this stack’s Connect window."},
        {PageBridge::receiverGone, "The Connect window closed."},
    };
    for (const auto& [text, literal] : texts) EXPECT_EQ(text, literal);
}

TEST_F(PageBridgeTest, EveryGateJudgesTheSendingFrameAndView) {
    const SecurityOrigin alpha{"https", "alpha.example", 0};
    // Used as the frame address in the rows because the pairing request also checks the path. With
    // another path it would be refused in each row and say nothing about the sender.
    const string companions = saved + "/companions";
    // Most rows change one thing about the first. In the row where the view shows another server,
    // the frame still matches the stack: requests tied to the main window and voice are refused,
    // while drag, appearance and pairing go through, since those do not look at the displayed
    // address.
    const std::vector<SenderCase> cases{
        {"main frame of a saved stack", saved, saved + "/workspace/", false, true, companions, alpha, true, true, true,
         true},
        {"explicit port 443 in the frame origin", saved, saved + "/workspace/", false, true, companions,
         {"https", "alpha.example", 443}, true, true, true, true},
        {"same-origin iframe", saved, saved + "/workspace/", false, false, companions, alpha, false, false, false,
         false},
        {"cross-origin iframe", saved, saved + "/workspace/", false, false, "https://evil.example/companions",
         {"https", "evil.example", 0}, false, false, false, false},
        {"main frame with an opaque origin", saved, saved + "/workspace/", false, true, companions, {"", "", 0}, false,
         false, false, false},
        {"frame origin over http", saved, saved + "/workspace/", false, true, companions, {"http", "alpha.example", 0},
         false, false, false, false},
        {"frame origin on another port", saved, saved + "/workspace/", false, true, companions,
         {"https", "alpha.example", 8443}, false, false, false, false},
        {"view showing another server", saved, "https://evil.example/", false, true, companions, alpha, false, false,
         true, true},
        {"view showing nothing yet", saved, "", false, true, companions, alpha, false, false, true, true},
        {"auxiliary view", saved, saved + "/workspace/", true, true, companions, alpha, false, false, false, true},
        {"view without a stack", "", saved + "/workspace/", false, true, companions, alpha, false, false, false, false},
        {"unsaved stack", unsaved, unsaved + "/workspace/", false, true, unsaved + "/companions",
         {"https", "beta.example", 0}, true, false, true, true},
        {"try-out stack", trial, trial + "/workspace/", false, true, trial + "/companions",
         {"https", hostOf(trial), 0}, true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto sender = view(c.stack, c.shown, c.auxiliary);
        // Puts the row's frame data on each message, so the gates are all compared on the same
        // sender.
        auto message = [&](const string& name, json body) {
            return BridgeMessage{name, std::move(body), c.mainFrame, c.frameUrl, c.frameOrigin};
        };

        // The bodies sent with a reply are valid for their handlers. An empty error therefore
        // means that the gate was open, and a refusal can come only from the sender.
        auto icon = send(sender, message("ternhollowIcon", {{"theme", "ember"}, {"userInitiated", true}}));
        EXPECT_EQ(icon->error, c.mainWindow ? "" : BridgeRequests::iconRefused);
        auto stacks = send(sender, message("ternhollowStacks", {{"action", "list"}}));
        EXPECT_EQ(stacks->error, c.mainWindow ? "" : BridgeRequests::stacksRefused);
        auto diagnostics = send(sender, message("ternhollowDiagnostics", {{"action", "capture"}, {"active", true}}));
        EXPECT_EQ(diagnostics->error, c.mainWindow ? "" : BridgeRequests::diagnosticsRefused);
        auto voice = send(sender, message("ternhollowVoice", {{"action", "read"}}));
        EXPECT_EQ(voice->error, c.voice ? "" : BridgeRequests::voiceRefused);
        auto connect = send(sender, message("ternhollowConnect", {{"token", tokenWith(20)}}));
        EXPECT_EQ(connect->error, c.connect ? "" : BridgeRequests::connectRefused);
        // Holds for refused and served rows alike: a gate that refuses must still answer, and must
        // not let the handler answer again.
        for (const auto& answer : {icon, stacks, diagnostics, voice, connect}) EXPECT_EQ(answer->count, 1);

        EXPECT_EQ(post(sender, message("ternhollowDrag", json::object())), c.withoutReply);
        EXPECT_EQ(post(sender, message("ternhollowAppearance", {{"mode", "dark"}})), c.withoutReply);
    }
}

// The sender may already be gone when its message is handled. The bridge then has to use the
// gate's own refusal text, and it must not touch the null view.
TEST_F(PageBridgeTest, AViewThatIsGoneIsRefusedByEveryGate) {
    const auto message = [](const string& name) { return fromMainFrame(name, {{"action", "list"}}); };
    EXPECT_EQ(send(nullptr, message("ternhollowStacks"))->error, BridgeRequests::stacksRefused);
    EXPECT_EQ(send(nullptr, message("ternhollowConnect"))->error, BridgeRequests::connectRefused);
    EXPECT_FALSE(post(nullptr, message("ternhollowDrag")));
}

TEST_F(PageBridgeTest, RefusedRequestsReachNoService) {
    // Action and origin are ones a main frame would be served with, so isMainFrame alone decides.
    auto iframe = fromMainFrame("ternhollowStacks", {{"action", "open"}, {"origin", saved}});
    iframe.isMainFrame = false;
    send(iframe);
    iframe.name = "ternhollowDiagnostics";
    // The body is replaced along with the name, because "open" is no diagnostics action. The voice
    // message below can keep this one, as voice bodies are not checked by the bridge.
    iframe.body = {{"action", "read"}};
    send(iframe);
    iframe.name = "ternhollowVoice";
    send(iframe);
    // Diagnostics normally note a sighting of the stack before looking at the action, so an empty
    // trace also shows that the gate comes before that note.
    EXPECT_TRUE(calls.empty());
}

TEST_F(PageBridgeTest, OnlyTheTwoHandlersWithoutReplyAreServedWithoutReply) {
    auto sender = view(saved, saved + "/workspace/");
    EXPECT_TRUE(post(sender, fromMainFrame("ternhollowDrag", json::object())));
    // A known name that needs a reply is dropped when it comes without one, and the name match is
    // case-sensitive, as the next line shows.
    EXPECT_FALSE(post(sender, fromMainFrame("ternhollowIcon", json::object())));
    EXPECT_FALSE(post(sender, fromMainFrame("TernHollowDrag", json::object())));
    // Checks the whole trace, so neither of the two dropped messages can have reached a service
    // under another name.
    EXPECT_EQ(calls, std::vector<string>{"page ternhollowDrag " + saved});
}

// --- Exactly one reply ----------------------------------------------------------------------------

TEST_F(PageBridgeTest, EveryMessageIsAnsweredExactlyOnceAndUnknownNamesAsARefusedPairing) {
    // Besides the known names there are near misses: empty, another letter case, a trailing space.
    // ternhollowDrag belongs here too, since with a reply attached it has no handler and must be
    // answered like an unknown name.
    const std::vector<string> names{"ternhollowIcon",    "ternhollowStacks", "ternhollowDiagnostics",
                                    "ternhollowVoice",   "ternhollowConnect", "ternhollowDrag",
                                    "",                  "TernHollowIcon",   "ternhollowIcon ",
                                    "ternhollowUnknown"};
    // None of these is a valid body for a handler that checks it, and four are not even objects or
    // carry no keys, so reading them must not throw past the reply.
    const std::vector<json> bodies{json::object(), json("text"), json::array(), json(nullptr), {{"action", 1}}};
    for (const auto& name : names) {
        for (const auto& body : bodies) {
            SCOPED_TRACE(name + " " + body.dump());
            auto answer = send(fromMainFrame(name, body));
            EXPECT_EQ(answer->count, 1);
            // These four have handlers with texts of their own, so just the count is checked for
            // them. ternhollowConnect is left out because its refusal is the very text unknown
            // names get.
            const bool served = name == "ternhollowIcon" || name == "ternhollowStacks" ||
                                name == "ternhollowDiagnostics" || name == "ternhollowVoice";
            if (!served) {
                EXPECT_EQ(answer->error, BridgeRequests::connectRefused);
            }
        }
    }
}

TEST_F(PageBridgeTest, ALaterAnswerIsDeliveredOnceWhenItComes) {
    // Pairing that answers later, and then twice. The first done() reports success, the second a
    // refusal that the page must never see.
    BridgeRequests::ConnectLocal laterPairing = [this](const base::Url&, const string&,
                                                       std::function<void(optional<string>)> done) {
        // Takes a copy of done, because the parameter itself is gone once the pairing call has
        // returned.
        heldCompletion = [done] {
            done(std::nullopt);
            done("twice");
        };
    };
    pairing = laterPairing;
    auto answer = send(fromMainFrame("ternhollowConnect", {{"token", tokenWith(20)}}, saved, "/companions"));
    // Nothing may be sent while the pairing is pending; an early answer would use up the single
    // reply.
    EXPECT_EQ(answer->count, 0);
    heldCompletion();
    EXPECT_EQ(answer->count, 1);
    // The result is still that of the first call, so the second was dropped and did not overwrite
    // it.
    EXPECT_EQ(answer->result, json({{"state", "connecting"}}));
}

TEST_F(PageBridgeTest, AReadWhoseScanEndsAfterTheWindowManagerWentAnswersWindowClosed) {
    bridge->requests.collectCrashes = [this](const base::Url&, std::function<void()> completion) {
        // Moved into the fixture, where it outlives the bridge and the hook that received it.
        heldCompletion = std::move(completion);
    };
    auto read = send(fromMainFrame("ternhollowDiagnostics", {{"action", "read"}}));
    EXPECT_EQ(read->count, 0);
    // Destroys the bridge while the scan is pending. The completion fired next must notice this
    // and answer without using the bridge.
    bridge.reset();
    heldCompletion();
    EXPECT_EQ(read->count, 1);
    EXPECT_EQ(read->error, BridgeRequests::windowClosed);
}

TEST_F(PageBridgeTest, AReadWhoseScanDropsItsCompletionStillAnswers) {
    // The completion is destroyed uncalled when this hook returns, so the answer has to come from
    // its being dropped. That is why the count is already 1 right after send().
    bridge->requests.collectCrashes = [](const base::Url&, std::function<void()>) {};
    auto read = send(fromMainFrame("ternhollowDiagnostics", {{"action", "read"}}));
    EXPECT_EQ(read->count, 1);
    EXPECT_EQ(read->error, BridgeRequests::windowClosed);
}

// --- Icon -------------------------------------------------------------------------------------------

TEST_F(PageBridgeTest, IconBodiesAreCheckedStrictly) {
    struct Case {
        json body;
        bool completed;
        // Separates the two kinds of refusal: a malformed body must be turned away before the
        // lookup, an unknown theme only after it.
        bool themeAsked;  // the artwork was looked up
    };
    // A body passes with exactly two keys, a string theme and a real boolean; the number 1 is not
    // taken for true. The "unknown" row is well formed, so it asks for the artwork and is refused
    // by the answer.
    const std::vector<Case> cases{
        {{{"theme", "ember"}, {"userInitiated", true}}, true, true},
        {{{"theme", "ember"}, {"userInitiated", false}}, true, true},
        {{{"theme", "unknown"}, {"userInitiated", true}}, false, true},
        {{{"theme", "ember"}, {"userInitiated", true}, {"extra", 1}}, false, false},
        {{{"theme", "ember"}, {"userInitiated", "yes"}}, false, false},
        {{{"theme", "ember"}, {"userInitiated", 1}}, false, false},
        {{{"theme", "ember"}}, false, false},
        {{{"theme", 7}, {"userInitiated", true}}, false, false},
        {{{"style", "ember"}, {"userInitiated", true}}, false, false},
        {json("ember"), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        // The trace lasts for the whole test, so without this a row that asked for a theme would
        // make the later ones look as if they had.
        calls.clear();
        auto answer = send(fromMainFrame("ternhollowIcon", c.body));
        if (c.completed) {
            EXPECT_EQ(answer->result, json({{"state", "completed"}}));
        } else {
            EXPECT_EQ(answer->error, BridgeRequests::iconRefused);
        }
        EXPECT_EQ(!calls.empty(), c.themeAsked);
    }
}

// --- Stacks -----------------------------------------------------------------------------------------

TEST_F(PageBridgeTest, StacksBodiesAreCheckedStrictly) {
    struct Case {
        json body;
        optional<json> result;
        string error;
    };
    // The stack was saved without a label, and the listing shows its host in that place.
    const json listing = {{"servers", json::array({{{"origin", saved}, {"label", "alpha.example"}}})}};
    const json completed = {{"state", "completed"}};
    // The refusal texts follow the order of the checks. Without a string "action" the page gets
    // the gate's text. An unknown action or a wrong number of keys gives invalidServerRequest.
    // With the right number of keys, a bad key or value gives the action's own text: "open" with
    // "server" in place of "origin" is openRefused, and adding "extra" to a valid "open" is
    // invalidServerRequest.
    const std::vector<Case> cases{
        {{{"action", "list"}}, listing, ""},
        {{{"action", "list"}, {"extra", 1}}, std::nullopt, BridgeRequests::invalidServerRequest},
        {json::object(), std::nullopt, BridgeRequests::stacksRefused},
        {{{"servers", json::array()}}, std::nullopt, BridgeRequests::stacksRefused},
        {{{"action", 5}}, std::nullopt, BridgeRequests::stacksRefused},
        {json::array({"list"}), std::nullopt, BridgeRequests::stacksRefused},
        {{{"action", "delete"}}, std::nullopt, BridgeRequests::invalidServerRequest},
        {{{"action", "open"}}, std::nullopt, BridgeRequests::invalidServerRequest},
        {{{"action", "open"}, {"origin", 5}}, std::nullopt, BridgeRequests::openRefused},
        {{{"action", "open"}, {"origin", unsaved}}, std::nullopt, BridgeRequests::openRefused},
        {{{"action", "open"}, {"origin", "not an address"}}, std::nullopt, BridgeRequests::openRefused},
        {{{"action", "open"}, {"origin", "x:/.//y://"}}, std::nullopt, BridgeRequests::openRefused},
        {{{"action", "open"}, {"server", saved}}, std::nullopt, BridgeRequests::openRefused},
        {{{"action", "open"}, {"origin", saved}, {"extra", 1}}, std::nullopt, BridgeRequests::invalidServerRequest},
        {{{"action", "merge"}}, std::nullopt, BridgeRequests::invalidServerRequest},
        {{{"action", "merge"}, {"servers", "all"}}, std::nullopt, BridgeRequests::invalidServers},
        {{{"action", "merge"}, {"list", json::array()}}, std::nullopt, BridgeRequests::invalidServers},
        {{{"action", "merge"}, {"servers", json::array({{{"origin", unsaved}, {"label", 5}}})}}, std::nullopt,
         BridgeRequests::invalidServers},
        {{{"action", "merge"}, {"servers", json::array({"https://beta.example"})}}, std::nullopt,
         BridgeRequests::invalidServers},
        {{{"action", "merge"}, {"servers", json::array({{{"origin", "not an address"}, {"label", "X"}}})}},
         std::nullopt, BridgeRequests::invalidServers},
    };
    // `calls` is not cleared between rows, so that the check after the loop covers all of them
    // together.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        auto answer = send(fromMainFrame("ternhollowStacks", c.body));
        EXPECT_EQ(answer->result, c.result);
        EXPECT_EQ(answer->error, c.error);
    }
    // None of the refusals changed the saved stacks or opened a window.
    ASSERT_EQ(store.entries().size(), 1u);
    EXPECT_EQ(store.entries()[0].url.string(), saved);
    EXPECT_TRUE(calls.empty());
}

TEST_F(PageBridgeTest, OpeningASavedStackRaisesItUnderItsOwnOrigin) {
    auto answer = send(fromMainFrame("ternhollowStacks", {{"action", "open"}, {"origin", "  ALPHA.example:443 "}}));
    EXPECT_EQ(answer->result, json({{"state", "completed"}}));
    EXPECT_EQ(calls, std::vector<string>{"open " + saved});
}

TEST_F(PageBridgeTest, AMergeTheStoreAcceptsReplacesTheList) {
    // The new list leaves out the stack that sends it. That stack is no longer saved afterwards,
    // yet its "list" request below is served, because the main window gate does not ask for a
    // saved stack.
    auto answer = send(fromMainFrame(
        "ternhollowStacks",
        {{"action", "merge"}, {"servers", json::array({{{"origin", unsaved}, {"label", "Beta"}}})}}));
    EXPECT_EQ(answer->result, json({{"state", "completed"}}));
    auto list = send(fromMainFrame("ternhollowStacks", {{"action", "list"}}));
    EXPECT_EQ(list->result, json({{"servers", json::array({{{"origin", unsaved}, {"label", "Beta"}}})}}));
}

// --- Diagnostics ------------------------------------------------------------------------------------

TEST_F(PageBridgeTest, DiagnosticsBodiesAreCheckedStrictly) {
    // The vector constructor repeats one value, so this is a single id a hundred times: duplicates
    // are accepted, and the limit of 100 counts entries, not distinct ids.
    std::vector<string> hundred(100, base::Uuid::random().text());
    // One entry over the limit. The whole request is refused and nothing is acknowledged, not even
    // the first hundred.
    std::vector<string> tooMany(101, base::Uuid::random().text());
    // A well-formed id in lower case with 36 characters; with "0" added it has 37 and must be
    // refused.
    const string lower = "0f8fad5b-d9cb-469f-a165-70867728950e";
    struct Case {
        json body;
        optional<json> result;
        string error;
        // The full expected trace in order, which also pins down what a refused request may still
        // have done.
        std::vector<string> calls;
    };
    // The sighting that opens the trace of each request with a string action, even one that is
    // then refused as invalid. Requests without such an action leave no trace.
    const string seen = "saw " + saved;
    // An empty "ids" list is a valid acknowledgement of nothing, while a missing one is invalid. A
    // capture leaves two sightings, the plain one and then one with the activity, so {"active":
    // false} gives "saw" followed by "saw ... inactive".
    const std::vector<Case> cases{
        {json::object(), std::nullopt, BridgeRequests::diagnosticsRefused, {}},
        {{{"active", true}}, std::nullopt, BridgeRequests::diagnosticsRefused, {}},
        {{{"action", false}}, std::nullopt, BridgeRequests::diagnosticsRefused, {}},
        {{{"action", "nothing"}}, std::nullopt, BridgeRequests::invalidDiagnosticRequest, {seen}},
        {{{"action", "read"}}, json({{"events", queued}}), "", {seen, "crashes"}},
        {{{"action", "read"}, {"extra", 1}}, std::nullopt, BridgeRequests::invalidDiagnosticRequest, {seen}},
        {{{"action", "connectivity"}}, json({{"state", "reachable"}}), "", {seen, "probe " + saved + " wlan0"}},
        {{{"action", "ack"}, {"ids", json::array()}}, json({{"state", "acknowledged"}}), "", {seen, "ack 0"}},
        {{{"action", "ack"}, {"ids", {lower, base::Uuid::random().text()}}},
         json({{"state", "acknowledged"}}),
         "",
         {seen, "ack 2"}},
        {{{"action", "ack"}, {"ids", hundred}}, json({{"state", "acknowledged"}}), "", {seen, "ack 100"}},
        {{{"action", "ack"}, {"ids", tooMany}}, std::nullopt, BridgeRequests::invalidDiagnosticRequest, {seen}},
        {{{"action", "ack"}, {"ids", {"not-a-uuid"}}}, std::nullopt, BridgeRequests::invalidDiagnosticRequest, {seen}},
        {{{"action", "ack"}, {"ids", {lower + "0"}}}, std::nullopt, BridgeRequests::invalidDiagnosticRequest, {seen}},
        {{{"action", "ack"}, {"ids", {5}}}, std::nullopt, BridgeRequests::invalidDiagnosticRequest, {seen}},
        {{{"action", "ack"}, {"ids", lower}}, std::nullopt, BridgeRequests::invalidDiagnosticRequest, {seen}},
        {{{"action", "ack"}}, std::nullopt, BridgeRequests::invalidDiagnosticRequest, {seen}},
        {{{"action", "capture"}, {"active", false}}, json({{"state", "recorded"}}), "", {seen, seen + " inactive"}},
        {{{"action", "capture"}, {"active", "no"}}, std::nullopt, BridgeRequests::invalidDiagnosticRequest, {seen}},
        {{{"action", "capture"}, {"ids", true}}, std::nullopt, BridgeRequests::invalidDiagnosticRequest, {seen}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        calls.clear();
        auto answer = send(fromMainFrame("ternhollowDiagnostics", c.body));
        EXPECT_EQ(answer->result, c.result);
        EXPECT_EQ(answer->error, c.error);
        // Compares order as well as content: the crash scan or the probe must come after the
        // sighting.
        EXPECT_EQ(calls, c.calls);
    }
}

TEST_F(PageBridgeTest, ConnectivityWithoutANetworkPathProbesWithNoInterface) {
    // An empty interface is passed on to the probe and does not stop it; the stub writes it as
    // "none".
    bridge->requests.probeInterface = [] { return optional<string>(); };
    send(fromMainFrame("ternhollowDiagnostics", {{"action", "connectivity"}}));
    // Only the last line is compared, since the sighting of the stack comes before it.
    EXPECT_EQ(calls.back(), "probe " + saved + " none");
}

// --- Voice ------------------------------------------------------------------------------------------

TEST_F(PageBridgeTest, VoiceMessagesOfSavedStacksAndTheTryOutServerAreHandedOverWhole) {
    // Holds a key no handler knows and a nested array, so that any filtering of the body on its
    // way to the recorder would change the dump.
    const json body = {{"action", "start"}, {"clientId", "c1"}, {"anything", json::array({1, 2})}};
    auto fromSaved = send(fromMainFrame("ternhollowVoice", body), saved);
    EXPECT_EQ(fromSaved->result, json({{"state", "idle"}}));
    // The stack is named twice, for the frame and for the view, because both have to agree before
    // the question of saved or try-out arises.
    auto fromTrial = send(fromMainFrame("ternhollowVoice", body, trial), trial);
    EXPECT_EQ(fromTrial->result, json({{"state", "idle"}}));
    auto fromUnsaved = send(fromMainFrame("ternhollowVoice", body, unsaved), unsaved);
    EXPECT_EQ(fromUnsaved->error, BridgeRequests::voiceRefused);
    // Exactly two lines: the unsaved stack's message did not reach the recorder. The dumps can be
    // compared as text because nlohmann::json keeps object keys sorted by default.
    EXPECT_EQ(calls, (std::vector<string>{"voice " + saved + " " + body.dump(), "voice " + trial + " " + body.dump()}));
}

// --- Connect ----------------------------------------------------------------------------------------

TEST_F(PageBridgeTest, PairingIsAcceptedOnlyFromTheMainFrameOfTheConnectPage) {
    struct Case {
        const char* label;
        string frameUrl;
        bool mainFrame;
        bool accepted;
    };
    // The path must be exactly "/companions", with letter case and trailing slash counting, while
    // a query is ignored. The view shows "/workspace/" in each row, so it is the frame's address
    // that decides. The row with another server keeps the matching frame origin and is refused all
    // the same.
    const std::vector<Case> cases{
        {"the Connect page", saved + "/companions", true, true},
        {"the Connect page with a query", saved + "/companions?step=2", true, true},
        {"a trailing slash", saved + "/companions/", true, false},
        {"another letter case", saved + "/Companions", true, false},
        {"a deeper page", saved + "/companions/pair", true, false},
        {"an iframe on the Connect page", saved + "/companions", false, false},
        {"a frame address of another server", "https://evil.example/companions", true, false},
        {"no frame address", "", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Built by hand because fromMainFrame() always marks the main frame and derives the
        // address from the stack.
        BridgeMessage message{"ternhollowConnect", {{"token", tokenWith(20)}}, c.mainFrame, c.frameUrl,
                              SecurityOrigin{"https", "alpha.example", 0}};
        auto answer = send(message);
        if (c.accepted) {
            EXPECT_EQ(answer->result, json({{"state", "connecting"}}));
        } else {
            EXPECT_EQ(answer->error, BridgeRequests::connectRefused);
        }
    }
}

TEST_F(PageBridgeTest, PairingBodiesAreCheckedStrictly) {
    const string prefix{build::pairingTokenPrefix};
    struct Case {
        json body;
        bool accepted;
    };
    string upperPrefix = prefix;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char may hold.
    for (auto& c : upperPrefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // After the prefix come 20 to 90 letters, digits, "_" or "-", so 19 and 91 are refused;
    // "Az09_-" three times plus "Az" makes exactly 20. Spaces around a token are not trimmed, and
    // the object may hold no second key. The row with the upper-case prefix is accepted only if
    // the prefix has no lower-case letters, since the two strings are then the same.
    const std::vector<Case> cases{
        {{{"token", tokenWith(19)}}, false},
        {{{"token", tokenWith(20)}}, true},
        {{{"token", prefix + "Az09_-Az09_-Az09_-Az"}}, true},
        {{{"token", tokenWith(90)}}, true},
        {{{"token", tokenWith(91)}}, false},
        {{{"token", tokenWith(30, '!')}}, false},
        {{{"token", tokenWith(30) + " "}}, false},
        {{{"token", " " + tokenWith(30)}}, false},
        {{{"token", upperPrefix + string(30, 'a')}}, prefix == upperPrefix},
        {{{"token", string(30, 'a')}}, false},
        {{{"token", tokenWith(30)}, {"origin", saved}}, false},
        {{{"Token", tokenWith(30)}}, false},
        {{{"token", 12345}}, false},
        {json::object(), false},
        {json(tokenWith(30)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        calls.clear();
        auto answer = send(fromMainFrame("ternhollowConnect", c.body, saved, "/companions"));
        EXPECT_EQ(answer->error, c.accepted ? "" : BridgeRequests::connectRefused);
        // A refused body must not reach the pairing at all; an accepted one reaches it exactly
        // once.
        EXPECT_EQ(calls.size(), c.accepted ? 1u : 0u);
    }
}

TEST_F(PageBridgeTest, PairingHandsTheStackOriginAndTokenToTheShellAndRelaysItsRefusal) {
    const string token = tokenWith(40);
    // Sent from "/companions", but the pairing is given the bare stack origin, without the path.
    auto first = send(fromMainFrame("ternhollowConnect", {{"token", token}}, saved, "/companions"));
    EXPECT_EQ(calls, std::vector<string>{"pair " + saved + " " + token});

    // Replaced after SetUp, which takes effect because connectLocal hands out the current value
    // for each request.
    pairing = [](const base::Url&, const string&, std::function<void(optional<string>)> done) {
        done("This computer is already connected. Disconnect it before pairing again.");
    };
    auto second = send(fromMainFrame("ternhollowConnect", {{"token", token}}, saved, "/companions"));
    // The shell's own words reach the page unchanged, not the general connectRefused text.
    EXPECT_EQ(second->error, "This computer is already connected. Disconnect it before pairing again.");

    // An empty function stands for a shell that offers no pairing. The bridge has to test for it,
    // since calling an empty std::function throws.
    pairing = nullptr;
    auto third = send(fromMainFrame("ternhollowConnect", {{"token", token}}, saved, "/companions"));
    EXPECT_EQ(third->error, BridgeRequests::connectRefused);
}

TEST_F(PageBridgeTest, AnAuxiliaryConnectWindowMayPair) {
    // The third argument marks the view as auxiliary, which would close the other gates. The
    // address shown is the Connect page, as it would be in a window opened for pairing.
    auto connectWindow = view(saved, saved + "/companions", true);
    auto answer = send(connectWindow, fromMainFrame("ternhollowConnect", {{"token", tokenWith(20)}}, saved,
                                                    "/companions"));
    EXPECT_EQ(answer->result, json({{"state", "connecting"}}));
}

}  // namespace
