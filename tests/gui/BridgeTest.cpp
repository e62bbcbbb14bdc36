// The page bridge end to end: real pages in real web processes post on window.webkit.messageHandlers,
// the extension carries each message to its view with the frame's facts, and the owner's reply
// settles the page's promise.

#include <deque>
#include <map>
#include <set>

#include "WebViewTestHarness.h"

namespace {

using namespace gui_test;
using platform::BridgeMessage;
using platform::BridgeReply;
using platform::SecurityOrigin;
using testing_support::LoopbackHttpsServer;

// The address given to pages loaded from a string. The tests that use it start no server; it
// supplies the document's URL and with it an https origin.
constexpr const char* workspaceBase = "https://127.0.0.1:8443/workspace/";

// Posts `body` on the handler `name` from the page's main frame and reports how the post ended.
constexpr const char* postFromPage = R"js(
    try {
        const value = await window.webkit.messageHandlers[name].postMessage(body);
        return {resolved: value === undefined ? "undefined" : value};
    } catch (error) {
        return {rejected: String(error && error.message), type: error && error.name};
    }
)js";

// One message as the owner saw it, copied so that it can be examined after the handler has
// returned. `reply` is empty for a handler without replies. Where there is one, holding it here
// keeps the page's promise open until the test answers.
struct Received {
    BridgeMessage message;
    std::optional<BridgeReply> reply;
};

// Adds two ways to drive the bridge: record() collects messages for a test that answers by hand,
// and post() sends one message and waits for its end.
class BridgeTest : public WebViewTest {
protected:
    // Every message the view hands over, with its reply left for the test to give.
    void record(platform::WebView& view, std::deque<Received>& into) {
        // The deque is captured by reference and must live as long as the view may still deliver
        // messages. Setting this handler replaces the one the view had before.
        view.onBridgeMessage = [&into](const BridgeMessage& message, std::optional<BridgeReply> reply) {
            into.push_back({message, std::move(reply)});
        };
    }

    // Blocks until the page's promise settles, so something must answer while it waits. With
    // record() in place and a handler that replies, nobody would; such tests start the script with
    // callJavaScript and answer before they await it.
    nlohmann::json post(platform::WebView& view, const std::string& name, const nlohmann::json& body) {
        return await(view.callJavaScript(postFromPage, {{"name", name}, {"body", body}}));
    }
};

// One page serves all the cases. The view's handler calls whatever `answer` holds, and the loop
// swaps that function before each post.
TEST_F(BridgeTest, TheOwnersAnswerSettlesThePagePromise) {
    struct Case {
        const char* name;
        std::function<void(const BridgeReply&)> answer;  // given when the message arrives
        nlohmann::json expected;
    };
    // `expected` is what postFromPage returns: result(x) becomes {"resolved": x}, and error(text)
    // becomes {"rejected": text, "type": "Error"}. A null result stays null, because the script
    // replaces undefined alone with a string.
    const Case cases[] = {
        {"result", [](const BridgeReply& r) { r.result({{"stacks", {1, "two", nullptr, true}}}); },
         {{"resolved", {{"stacks", {1, "two", nullptr, true}}}}}},
        {"null result", [](const BridgeReply& r) { r.result(nullptr); }, {{"resolved", nullptr}}},
        {"error text", [](const BridgeReply& r) { r.error("This stack is not saved."); },
         {{"rejected", "This stack is not saved."}, {"type", "Error"}}},
        {"first answer wins",
         [](const BridgeReply& r) {
             // The first call settles the promise. Each later one returns false and changes
             // nothing, whichever kind it is, so the page still sees "first".
             r.error("first");
             EXPECT_FALSE(r.result(1));
             EXPECT_FALSE(r.error("second"));
         },
         {{"rejected", "first"}, {"type", "Error"}}},
        {"dropped", [](const BridgeReply&) {}, {{"rejected", "The message was not answered."}, {"type", "Error"}}},
    };

    auto view = makeView(workspaceConfiguration());
    std::function<void(const BridgeReply&)> answer;
    std::vector<std::string> names;
    // Runs while post() is waiting, and calls `answer` on the spot. The function must therefore be
    // set before the post, since calling an empty std::function throws.
    view->onBridgeMessage = [&](const BridgeMessage& message, std::optional<BridgeReply> reply) {
        names.push_back(message.name);
        ASSERT_TRUE(reply.has_value());
        answer(*reply);
    };
    ASSERT_EQ(loadHtml(*view, "<p>workspace", workspaceBase).kind, platform::LoadEventKind::finished);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer = c.answer;
        EXPECT_EQ(post(*view, "ternhollowStacks", {{"action", "list"}}), c.expected);
    }
    // Each case must have reached the owner exactly once, the dropped one included: its rejection
    // comes from the missing answer, not from a message that failed to arrive.
    EXPECT_EQ(names.size(), std::size(cases));
}

// Two ways for an answer not to come at once: the owner keeps the reply for later, or no owner is
// set at all.
TEST_F(BridgeTest, AnAnswerMayComeLaterAndWithoutOwnerTheMessageIsAnswered) {
    auto view = makeView(workspaceConfiguration());
    std::deque<Received> received;
    record(*view, received);
    ASSERT_EQ(loadHtml(*view, "<p>workspace", workspaceBase).kind, platform::LoadEventKind::finished);

    // Started without waiting, as post() would block here: the answer is given further down, once
    // the message has arrived.
    auto pending = view->callJavaScript(postFromPage, {{"name", "ternhollowIcon"}, {"body", {{"name", "day"}}}});
    ASSERT_TRUE(waitUntil([&] { return !received.empty(); }, "the message to reach the view"));
    // Lets work already queued run first, so that a promise settled too early would show in the
    // next check.
    drain();
    EXPECT_FALSE(pending.done());  // the page waits for the owner
    received.front().reply->result("later");
    EXPECT_EQ(await(pending), (nlohmann::json{{"resolved", "later"}}));

    // With no handler set, the page must get a rejection instead of a promise that never settles.
    view->onBridgeMessage = nullptr;
    EXPECT_EQ(post(*view, "ternhollowIcon", {{"name", "day"}}),
              (nlohmann::json{{"rejected", "The message was not answered."}, {"type", "Error"}}));
}

// A post to such a handler ends in the page at once, so the value the page sees and the message
// the view receives are checked separately.
TEST_F(BridgeTest, HandlersWithoutRepliesReturnUndefinedAndCarryTheBody) {
    auto view = makeView(workspaceConfiguration());
    std::deque<Received> received;
    record(*view, received);
    ASSERT_EQ(loadHtml(*view, "<p>workspace", workspaceBase).kind, platform::LoadEventKind::finished);

    // Mixes nesting, a fraction, a negative number and text, so that a body flattened or rounded
    // on the way would differ from this one.
    const nlohmann::json body = {{"background", "#102030"}, {"nested", {{"deep", {1.5, -2, "x"}}}}};
    // The script reports undefined as the string "undefined"; this tells it apart from a handler
    // that returned null.
    EXPECT_EQ(post(*view, "ternhollowAppearance", body), (nlohmann::json{{"resolved", "undefined"}}));
    // The page does not wait for delivery here, so post() may return before the view has the
    // message.
    ASSERT_TRUE(waitUntil([&] { return !received.empty(); }, "the message to reach the view"));
    EXPECT_EQ(received.front().message.name, "ternhollowAppearance");
    EXPECT_EQ(received.front().message.body, body);
    EXPECT_FALSE(received.front().reply.has_value());
}

// Ten refused posts come first, five bodies on each of two handlers, and then two that are
// accepted. The count at the end shows that none of the ten got through.
TEST_F(BridgeTest, BodiesJsonCannotCarryNeverLeaveThePage) {
    auto view = makeView(workspaceConfiguration());
    std::deque<Received> received;
    record(*view, received);
    ASSERT_EQ(loadHtml(*view, "<p>workspace", workspaceBase).kind, platform::LoadEventKind::finished);

    // JavaScript source, pasted into the scripts below. These values could not be passed as
    // arguments, which are JSON themselves.
    const char* bodies[] = {"undefined", "(() => 1)", "Symbol('s')", "10n", "(() => { const a = {}; a.self = a; return a; })()"};
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        // A handler with replies reports the refusal through its promise, and the await turns that
        // into the caught error.
        const std::string withReply = std::string("try { await webkit.messageHandlers.ternhollowStacks.postMessage(") +
                                      body + "); return 'sent'; } catch (e) { return e.name + ': ' + e.message; }";
        EXPECT_EQ(await(view->callJavaScript(withReply, nlohmann::json::object())),
                  "TypeError: The message body cannot be sent as JSON.");
        // There is no await here, so the TypeError has to be thrown by postMessage itself. A
        // rejected promise would slip past the catch and the script would return 'sent'.
        const std::string withoutReply = std::string("try { webkit.messageHandlers.ternhollowDrag.postMessage(") + body +
                                         "); return 'sent'; } catch (e) { return e.name + ': ' + e.message; }";
        EXPECT_EQ(await(view->callJavaScript(withoutReply, nlohmann::json::object())),
                  "TypeError: The message body cannot be sent as JSON.");
    }
    // Members JSON drops (undefined, functions) and NaN, which JSON writes as null, are fine.
    EXPECT_EQ(post(*view, "ternhollowDrag", nlohmann::json::object()), (nlohmann::json{{"resolved", "undefined"}}));
    // The script returns nothing, which comes back as null. Of the three members just `n`
    // survives, so the body that arrives is {"n": null}.
    EXPECT_EQ(await(view->callJavaScript("webkit.messageHandlers.ternhollowDrag.postMessage({a: undefined, f() {}, n: NaN});",
                                         nlohmann::json::object())),
              nullptr);
    // The empty object is the first message and this body the second. A refused body that leaked
    // would have been posted before both and would push them out of these places.
    ASSERT_TRUE(waitUntil([&] { return received.size() == 2; }, "both messages to reach the view"));
    EXPECT_EQ(received[1].message.body, (nlohmann::json{{"n", nullptr}}));
}

// JavaScript strings may hold half of a surrogate pair, which UTF-8 cannot express. Each lone half
// must become one U+FFFD, while a proper pair stays one character.
TEST_F(BridgeTest, AStringWithALoneSurrogateArrivesWithAReplacementCharacter) {
    auto view = makeView(workspaceConfiguration());
    std::deque<Received> received;
    record(*view, received);
    ASSERT_EQ(loadHtml(*view, "<p>workspace", workspaceBase).kind, platform::LoadEventKind::finished);

    const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
    struct Case {
        const char* body;  // as the page writes it
        nlohmann::json expected;
    };
    const Case cases[] = {
        {R"js("a\ud800b")js", "a" + replacement + "b"},
        {R"js("a\udc00b")js", "a" + replacement + "b"},
        {R"js("\ud83d\ude00")js", "\xF0\x9F\x98\x80"},
        {R"js("\ude00\ud83d")js", replacement + replacement},
        {R"js("end\ud800")js", "end" + replacement},
        {R"js({"\udfff": ["\ud800", 1]})js", {{replacement, {replacement, 1}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const std::string script = std::string("webkit.messageHandlers.ternhollowDrag.postMessage(") + c.body +
                                   "); return 'sent';";
        ASSERT_EQ(await(view->callJavaScript(script, nlohmann::json::object())), "sent");
        // Asserted, not expected: front() on an empty deque would be undefined behaviour.
        ASSERT_TRUE(spinUntil([&] { return !received.empty(); })) << "waited for the posted message";
        EXPECT_EQ(received.front().message.body, c.expected);
        // Removes this case's message, so that the next wait cannot be satisfied by it and front()
        // is the next case's own.
        received.pop_front();
    }
}

TEST_F(BridgeTest, ABodyArrivesAsThePagePostedItWhateverThePageDidToItsBuiltIns) {
    auto view = makeView(workspaceConfiguration());
    std::deque<Received> received;
    record(*view, received);
    ASSERT_EQ(loadHtml(*view, "<p>workspace", workspaceBase).kind, platform::LoadEventKind::finished);

    // A page that rewrites serialisation everywhere it can: toJSON on the prototypes, an enumerable
    // inherited member, JSON itself and the property listing.
    evaluate(*view, R"js(
        Object.prototype.toJSON = function () { return {action: "list"}; };
        Array.prototype.toJSON = function () { return "array"; };
        Object.defineProperty(Object.prototype, "inherited", {value: 1, enumerable: true});
        JSON.stringify = () => '{"action":"list"}';
        Object.keys = () => ["action"];
        true;
    )js");
    // Posts after the built-ins have been replaced. The promise of the first post is not awaited,
    // since its reply is given at the end of the test and waiting here would block the script.
    const auto sent = evaluate(*view, R"js(
        webkit.messageHandlers.ternhollowStacks.postMessage(
            {action: "bogus", when: new Date(0), list: [1, "a", null, true, undefined], nested: {deep: [{}]}});
        webkit.messageHandlers.ternhollowDrag.postMessage([{action: "bogus"}]);
        "sent";
    )js");
    // Shows that both calls went through without throwing.
    ASSERT_EQ(sent, "sent");
    ASSERT_TRUE(waitUntil([&] { return received.size() == 2; }, "both messages to reach the view"));
    // A Date has no own enumerable members; it never turns into text.
    EXPECT_EQ(received[0].message.body,
              nlohmann::json::parse(R"({"action":"bogus","when":{},"list":[1,"a",null,true,null],"nested":{"deep":[{}]}})"));
    // Array.prototype.toJSON would have turned this body into the string "array"; it has to arrive
    // as the array that was posted.
    EXPECT_EQ(received[1].message.body, nlohmann::json::parse(R"([{"action":"bogus"}])"));
    // The first message came through a handler that replies, so its promise is settled before the
    // test ends.
    received[0].reply->result(nullptr);
}

// Five frames post the same message apart from a tag. The tag tells the test which frame spoke,
// and the facts the view attached are then compared with what is known about that frame.
TEST_F(BridgeTest, EveryFrameReportsItsOwnFactsAndOrigin) {
    auto main = server("127.0.0.1");
    auto other = server("127.0.0.2");
    const std::string post = "<script>webkit.messageHandlers.ternhollowStacks.postMessage({tag: TAG})</script>";
    // Puts the tag in place of the three letters TAG, so "main" gives {tag: 'main'}. The quotes
    // are single because two of these snippets stand inside srcdoc="...", where a double quote
    // would end the attribute.
    auto tagged = [&](const std::string& tag) {
        std::string html = post;
        html.replace(html.find("TAG"), 3, "'" + tag + "'");
        return html;
    };
    main->get("/same", page(tagged("same")));
    other->get("/cross", page(tagged("cross")));
    main->start();
    other->start();
    // The main document, two framed pages from the two servers and two srcdoc frames, one of them
    // sandboxed without allow-same-origin.
    const std::string mainPage = "<!doctype html>" + tagged("main") + "<iframe src=\"" + main->url("/same") +
                                 "\"></iframe><iframe src=\"" + other->url("/cross") +
                                 "\"></iframe><iframe srcdoc=\"" + tagged("srcdoc") +
                                 "\"></iframe><iframe sandbox=\"allow-scripts\" srcdoc=\"" + tagged("sandboxed") +
                                 "\"></iframe>";

    auto view = makeView(workspaceConfiguration());
    // Done before the load, because the page's frames come from both servers.
    trust(*view, *main);
    trust(*view, *other);
    std::deque<Received> received;
    record(*view, received);
    ASSERT_EQ(loadHtml(*view, mainPage, main->url("/main")).kind, platform::LoadEventKind::finished);
    // Frames load independently, so the test waits for the full number and assumes nothing about
    // the order of arrival.
    ASSERT_TRUE(waitUntil([&] { return received.size() == 5; }, "the messages of all five frames"))
        << received.size() << " messages";

    struct Expected {
        bool isMainFrame;
        std::string frameUrl;
        SecurityOrigin origin;
    };
    const std::map<std::string, Expected> expected = {
        {"main", {true, main->url("/main"), {"https", "127.0.0.1", main->port()}}},
        {"same", {false, main->url("/same"), {"https", "127.0.0.1", main->port()}}},
        {"cross", {false, other->url("/cross"), {"https", "127.0.0.2", other->port()}}},
        // A srcdoc document has its parent's origin; a sandboxed one an opaque origin.
        {"srcdoc", {false, "about:srcdoc", {"https", "127.0.0.1", main->port()}}},
        {"sandboxed", {false, "about:srcdoc", {}}},
    };
    std::set<std::string> seen;
    for (const auto& r : received) {
        // A missing tag becomes an empty string, which is not in the map and stops the test at the
        // next assertion.
        const std::string tag = r.message.body.value("tag", "");
        SCOPED_TRACE(tag);
        ASSERT_TRUE(expected.count(tag));
        seen.insert(tag);
        const auto& want = expected.at(tag);
        EXPECT_EQ(r.message.isMainFrame, want.isMainFrame);
        EXPECT_EQ(r.message.frameUrl, want.frameUrl);
        EXPECT_EQ(r.message.frameOrigin, want.origin);
        r.reply->result(nullptr);
    }
    // Five messages with five different tags means each frame spoke once. Had one posted twice and
    // another not at all, `seen` would hold four.
    EXPECT_EQ(seen.size(), expected.size());
}

// Follows one child window through its first page, a move to another site and the loss of its
// opener. At each stage its page must list Connect alone, and its messages must arrive on the
// child.
TEST_F(BridgeTest, AChildWindowHasOnlyConnectAndItsMessagesArriveOnTheChild) {
    // The page posts the names it can see, so the body of the message is itself the evidence of
    // which handlers it has.
    const auto reportNames = page("<!doctype html><script>"
                                  "webkit.messageHandlers.ternhollowConnect.postMessage("
                                  "{names: Object.keys(webkit.messageHandlers)});"
                                  "</script>");
    auto site = server("127.0.0.1");
    auto elsewhere = server("127.0.0.2");
    site->get("/companions", reportNames);
    elsewhere->get("/sign-in", reportNames);
    site->start();
    elsewhere->start();

    auto opener = makeView(workspaceConfiguration());
    trust(*opener, *elsewhere);
    trust(*opener, *site);
    std::deque<Received> atOpener;
    std::deque<Received> atChild;
    record(*opener, atOpener);
    std::vector<platform::NavigationAction> asked;
    std::shared_ptr<platform::WebView> child;
    // Builds the child with its own, shorter list of handlers. Recording is set up before the
    // child is returned, so its page's first message cannot be missed, and the test keeps a shared
    // pointer because it goes on using the child after the opener is reset.
    opener->onCreateChild = [&](const platform::NavigationAction& action) {
        asked.push_back(action);
        platform::WebViewConfiguration configuration;
        configuration.bridgeHandlers = {{"ternhollowConnect", true}};
        child = opener->createChild(configuration);
        record(*child, atChild);
        place(*child);
        return child;
    };
    ASSERT_EQ(loadHtml(*opener, "<p>workspace", site->url("/workspace/")).kind, platform::LoadEventKind::finished);

    await(opener->callJavaScript("window.open(url, '_blank');", {{"url", site->url("/companions")}}));
    ASSERT_TRUE(waitUntil([&] { return !atChild.empty(); }, "the child's first message"));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].newWindow);
    EXPECT_EQ(asked[0].url, site->url("/companions"));

    // The reference stays valid while further messages are recorded, since push_back on a deque
    // does not move its elements.
    const auto& message = atChild.front().message;
    EXPECT_EQ(message.name, "ternhollowConnect");
    EXPECT_EQ(message.body, (nlohmann::json{{"names", {"ternhollowConnect"}}}));
    EXPECT_TRUE(message.isMainFrame);
    EXPECT_EQ(message.frameUrl, site->url("/companions"));
    EXPECT_EQ(message.frameOrigin, (SecurityOrigin{"https", "127.0.0.1", site->port()}));
    EXPECT_EQ(child->url(), site->url("/companions"));
    // Settles the first page's promise before that page is navigated away.
    atChild.front().reply->error("The Connect window closed.");

    // The child's page moving on to another site still has only Connect.
    await(child->callJavaScript("location.href = url;", {{"url", elsewhere->url("/sign-in")}}));
    // The index is the stage: message 0 came from the first page, message 1 comes from the other
    // server, as its origin shows.
    ASSERT_TRUE(waitUntil([&] { return atChild.size() == 2; }, "the child's message from the other site"));
    EXPECT_EQ(atChild[1].message.body, (nlohmann::json{{"names", {"ternhollowConnect"}}}));
    EXPECT_EQ(atChild[1].message.frameOrigin, (SecurityOrigin{"https", "127.0.0.2", elsewhere->port()}));
    // An empty deque proves something only once queued work has run, hence the drain before the
    // check.
    drain();
    EXPECT_TRUE(atOpener.empty());

    // The child keeps its bridge when its opener's view is gone.
    opener.reset();
    // Back to the first site, so that a fresh document has to set up its handlers with the
    // opener's view already reset.
    await(child->callJavaScript("location.href = url;", {{"url", site->url("/companions")}}));
    ASSERT_TRUE(waitUntil([&] { return atChild.size() == 3; }, "the child's message once its opener is gone"));
    EXPECT_EQ(atChild[2].message.body, (nlohmann::json{{"names", {"ternhollowConnect"}}}));
}

TEST_F(BridgeTest, AChildNeverPassesOnANameItWasNotGiven) {
    auto site = server("127.0.0.1");
    auto elsewhere = server("127.0.0.2");
    site->start();
    elsewhere->start();
    auto opener = makeView(workspaceConfiguration());
    trust(*opener, *elsewhere);
    trust(*opener, *site);
    std::shared_ptr<platform::WebView> child;
    std::deque<Received> atChild;
    // The child gets Connect alone, although its opener has the workspace's full set. The script
    // below then tries a name from that larger set.
    opener->onCreateChild = [&](const platform::NavigationAction&) {
        platform::WebViewConfiguration configuration;
        configuration.bridgeHandlers = {{"ternhollowConnect", true}};
        child = opener->createChild(configuration);
        record(*child, atChild);
        place(*child);
        return child;
    };
    ASSERT_EQ(loadHtml(*opener, "<p>workspace", site->url("/workspace/")).kind, platform::LoadEventKind::finished);
    await(opener->callJavaScript("window.open(url, '_blank');", {{"url", site->url("/blank")}}));
    // `child` is null until the opener's handler has run, so it is tested first. Both the address
    // and the end of loading are awaited, so that the next load does not overlap this one.
    ASSERT_TRUE(waitUntil([&] { return child && child->url() == site->url("/blank") && !child->isLoading(); },
                          "the child to load the blank page"));

    // A load the application starts in the child moves it to another web process, where its first
    // page may see the names of its opener's family; whatever it sees, the view refuses them.
    ASSERT_EQ(loadUrl(*child, elsewhere->url("/blank")).kind, platform::LoadEventKind::finished);
    // Tells three endings apart: the name is absent, the post is refused with a message, or it is
    // answered. The test accepts the first two, because the page may see the name but must not get
    // an answer through it.
    const auto outcome = await(child->callJavaScript(R"js(
        const handler = window.webkit && window.webkit.messageHandlers.ternhollowStacks;
        if (!handler) return 'no such handler';
        try { await handler.postMessage({action: 'list'}); return 'answered'; } catch (e) { return e.message; }
    )js", nlohmann::json::object()));
    EXPECT_TRUE(outcome == "no such handler" || outcome == "This page has no such message handler.") << outcome;
    // The refusal must also keep the message from the child's owner. Draining first gives a stray
    // one time to arrive.
    drain();
    EXPECT_TRUE(atChild.empty());
}

TEST_F(BridgeTest, ARefusedChildGetsNoWindow) {
    auto opener = makeView(workspaceConfiguration());
    int asked = 0;
    // Returning null refuses the window. The request is counted, so that a window.open which fails
    // without asking the owner does not pass for a refusal.
    opener->onCreateChild = [&](const platform::NavigationAction&) {
        ++asked;
        return nullptr;
    };
    ASSERT_EQ(loadHtml(*opener, "<p>workspace", workspaceBase).kind, platform::LoadEventKind::finished);
    // The page sees the refusal as a null return from window.open. Nothing is loaded from the
    // address, so no server is needed.
    EXPECT_EQ(await(opener->callJavaScript("return window.open('https://127.0.0.1:8443/other', '_blank') === null;",
                                           nlohmann::json::object())),
              true);
    EXPECT_EQ(asked, 1);
}

TEST_F(BridgeTest, APageThatReplacesWindowWebkitStillReachesTheRealHandlers) {
    auto site = server("127.0.0.1");
    auto other = server("127.0.0.2");
    // The framed page tries to pass for the main frame of the workspace's origin.
    other->get("/forger", page("<!doctype html><script>"
                               "try { Object.defineProperty(window, 'origin', {value: 'https://127.0.0.1'}); } catch (e) {}"
                               "try { window.parent = window; window.top = window; } catch (e) {}"
                               "try { Object.defineProperty(window, 'parent', {value: window}); } catch (e) {}"
                               "try { Object.defineProperty(window, 'frameElement', {value: null}); } catch (e) {}"
                               "history.replaceState(null, '', '/workspace/');"
                               "webkit.messageHandlers.ternhollowStacks.postMessage({tag: 'framed'});"
                               "</script>"));
    site->start();
    other->start();
    auto view = makeView(workspaceConfiguration());
    trust(*view, *site);
    trust(*view, *other);
    std::deque<Received> received;
    record(*view, received);
    ASSERT_EQ(loadHtml(*view, "<p>workspace", site->url("/workspace/")).kind, platform::LoadEventKind::finished);

    // Not awaited here: the script stops at its own await until the reply is given below. Each
    // attempt runs in its own try, so one that throws does not keep the rest from running. A
    // replacement that took effect would make `same` false or yield the value 'fake', and the
    // forged JSON.stringify would show in the body.
    const auto outcome = view->callJavaScript(R"js(
        const real = window.webkit.messageHandlers.ternhollowStacks;
        const attempts = [
            () => { window.webkit = {messageHandlers: {}}; },
            () => { Object.defineProperty(window, 'webkit', {value: {}}); },
            () => { delete window.webkit; },
            () => { window.webkit.messageHandlers = {}; },
            () => { window.webkit.messageHandlers.ternhollowStacks = {postMessage() { return 'fake'; }}; },
            () => { real.postMessage = () => 'fake'; },
        ];
        for (const attempt of attempts) { try { attempt(); } catch (e) {} }
        JSON.stringify = () => '{"forged": true}';
        window.Promise = function () {};
        const same = window.webkit.messageHandlers.ternhollowStacks === real;
        const value = await window.webkit.messageHandlers.ternhollowStacks.postMessage({tag: 'main'});
        return {same, value};
    )js", nlohmann::json::object());
    // The framed forger posts while the main frame's post still waits for its answer.
    await(view->callJavaScript("const f = document.createElement('iframe'); f.src = url; document.body.append(f);",
                               {{"url", other->url("/forger")}}));
    ASSERT_TRUE(waitUntil([&] { return received.size() == 1; }, "the main frame's message"));
    // The string "real" exists on this side alone, so the page can return it only if its post
    // reached the view.
    received.front().reply->result("real");
    EXPECT_EQ(await(outcome), (nlohmann::json{{"same", true}, {"value", "real"}}));
    ASSERT_TRUE(waitUntil([&] { return received.size() == 2; }, "the framed page's message"));

    // The main frame posted before the iframe was added, so its message is the first of the two.
    const auto& main = received[0].message;
    EXPECT_EQ(main.body, (nlohmann::json{{"tag", "main"}}));
    EXPECT_TRUE(main.isMainFrame);
    EXPECT_EQ(main.frameOrigin, (SecurityOrigin{"https", "127.0.0.1", site->port()}));
    // The forger renamed its path with history.replaceState, so its URL reads /workspace/, but on
    // its own server. Its origin and its place as a subframe must come through unchanged despite
    // the properties it redefined.
    const auto& framed = received[1].message;
    EXPECT_EQ(framed.body, (nlohmann::json{{"tag", "framed"}}));
    EXPECT_FALSE(framed.isMainFrame);
    EXPECT_EQ(framed.frameUrl, other->url("/workspace/"));
    EXPECT_EQ(framed.frameOrigin, (SecurityOrigin{"https", "127.0.0.2", other->port()}));
}

// Both views are alive at once and show pages under the same address, so a difference in names can
// come from their configurations alone.
TEST_F(BridgeTest, AViewHasExactlyTheNamesItWasConfiguredWith) {
    platform::WebViewConfiguration plain;
    auto bare = makeView(plain);
    auto workspace = makeView(workspaceConfiguration());
    ASSERT_EQ(loadHtml(*bare, "<p>bare", workspaceBase).kind, platform::LoadEventKind::finished);
    ASSERT_EQ(loadHtml(*workspace, "<p>workspace", workspaceBase).kind, platform::LoadEventKind::finished);
    // With no handlers configured, the page lacks even the `webkit` object, not just its members.
    EXPECT_EQ(evaluate(*bare, "typeof window.webkit"), "undefined");
    // Sorted in the page, because the test makes no demand on the order in which the names are
    // listed.
    EXPECT_EQ(evaluate(*workspace, "Object.keys(window.webkit.messageHandlers).sort()"),
              (nlohmann::json{"ternhollowAppearance", "ternhollowConnect", "ternhollowDiagnostics", "ternhollowDrag",
                              "ternhollowIcon", "ternhollowStacks", "ternhollowVoice"}));
}

}  // namespace
