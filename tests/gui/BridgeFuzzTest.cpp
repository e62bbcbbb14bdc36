// Ten thousand random posts from a real page: random JSON, huge strings, deep nesting, values JSON
// cannot carry, and names that are not handlers. Nothing may crash, only configured names may
// reach the owner, and every post with a reply must be settled exactly once, with the answer the
// owner gave.

#include <set>

#include "WebViewTestHarness.h"

namespace {

using namespace gui_test;

// The owner's answer to the message with id `id`: the page computes the same rule to check what
// it was told.
enum class Answer { result, error, drop, later, twice };
// The remainder is cast to the enumerator at that position, so the order of Answer is part of the
// rule: expectedFor in the page script lists the same names in the same order. Id 7 gives 7 % 5 =
// 2, which is drop on both sides. Ids are the page's loop index and so never negative; a negative
// one would give a remainder that names no enumerator.
Answer answerFor(std::int64_t id) { return static_cast<Answer>(id % 5); }

// A seeded generator, so that a failure can be replayed; the seed is the argument `seed`.
constexpr const char* fuzzPage = R"js(
    let state = seed >>> 0;
    const random = () => {
        state = (state + 0x6D2B79F5) >>> 0;
        let t = state;
        t = Math.imul(t ^ (t >>> 15), t | 1);
        t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
        return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
    const pick = (list) => list[Math.floor(random() * list.length)];
    const text = (length) => {
        let s = '';
        for (let i = 0; i < length; i++) {
            const r = random();
            s += r < 0.7 ? String.fromCharCode(32 + Math.floor(random() * 95))
               : r < 0.9 ? String.fromCodePoint(Math.floor(random() * 0x10FFFF) & ~0x800)
               : String.fromCharCode(0xD800 + Math.floor(random() * 0x800));  // lone surrogates
        }
        return s;
    };
    const deep = (depth) => {
        let v = 'bottom';
        for (let i = 0; i < depth; i++) v = random() < 0.5 ? [v] : {d: v};
        return v;
    };
    const value = (level) => {
        const r = random();
        if (r < 0.12) return Math.floor(random() * 2e9) - 1e9;
        if (r < 0.18) return pick([NaN, Infinity, -0, 1e308, 5e-324, 2 ** 53 + 1]);
        if (r < 0.30) return text(Math.floor(random() * 40));
        if (r < 0.35) return pick([true, false, null]);
        if (r < 0.50 && level < 4) return Array.from({length: Math.floor(random() * 6)}, () => value(level + 1));
        if (r < 0.65 && level < 4) {
            const o = {};
            for (let i = Math.floor(random() * 6); i > 0; i--) o[text(5)] = value(level + 1);
            return o;
        }
        if (r < 0.67) return deep(Math.floor(random() * 600));
        if (r < 0.672) return 'x'.repeat(1 + Math.floor(random() * 3e6));
        if (r < 0.70) return pick([undefined, () => 1, Symbol('s'), 10n]);
        if (r < 0.72) { const c = {a: 1}; c.self = c; return c; }
        if (r < 0.74) return {toJSON() { throw new Error('no'); }};
        if (r < 0.76) return pick([new Date(0), new Map([[1, 2]]), new Uint8Array([1, 2]), /re/]);
        return text(3);
    };
    const handlers = ['ternhollowDrag', 'ternhollowAppearance', 'ternhollowDiagnostics', 'ternhollowVoice',
                      'ternhollowConnect', 'ternhollowStacks', 'ternhollowIcon'];
    const replying = new Set(handlers.slice(2));
    const strangers = ['ternhollowNope', '', '__proto__', 'constructor', 'toString', 'TERNHOLLOWSTACKS'];
    const expectedFor = (id) => ['result', 'error', 'drop', 'later', 'twice'][id % 5];

    const stats = {posts: 0, withReply: 0, settled: 0, settledTwice: 0, wrongAnswers: [], thrown: 0, refusedBodies: 0};
    const waiting = [];
    for (let i = 0; i < count; i++) {
        const name = random() < 0.9 ? pick(handlers) : pick(strangers);
        const tagged = random() < 0.7;
        const body = tagged ? {id: i, payload: value(0)} : value(0);
        stats.posts++;
        let outcome;
        try {
            outcome = window.webkit.messageHandlers[name].postMessage(body);
        } catch (e) {
            stats.thrown++;
            continue;
        }
        if (!replying.has(name)) continue;
        stats.withReply++;
        let settledHere = 0;
        waiting.push(outcome.then((v) => {
            if (settledHere++) stats.settledTwice++;
            stats.settled++;
            const want = tagged ? expectedFor(i) : 'untagged';
            const fits = tagged ? (want === 'result' || want === 'later') && v && v.echo === i : v === 'untagged';
            if (!fits) stats.wrongAnswers.push([i, 'resolved', want]);
        }, (e) => {
            if (settledHere++) stats.settledTwice++;
            stats.settled++;
            const message = e && e.message;
            if (message === 'The message body cannot be sent as JSON.') { stats.refusedBodies++; return; }
            const want = expectedFor(i);
            const fits = tagged && ((want === 'error' && message === 'e' + i) ||
                                    (want === 'drop' && message === 'The message was not answered.') ||
                                    (want === 'twice' && message === 'first'));
            if (!fits) stats.wrongAnswers.push([i, message, want]);
        }));
    }
    await Promise.all(waiting);
    stats.wrongAnswers = stats.wrongAnswers.slice(0, 10);
    return stats;
)js";

// Adds nothing to the fixture; it gives the fuzz test a suite name of its own.
class BridgeFuzzTest : public WebViewTest {};

// One script makes all the posts, waits for every promise and returns its tally, while the handler
// here answers by the rule the page checks against. The checks at the end compare the tally with
// what this side saw.
TEST_F(BridgeFuzzTest, RandomPostsNeverCrashAndEveryReplyIsSettledOnce) {
    // The same seven names as `handlers` in the page script. A handler added to one list and not
    // the other would skew the counts or show up as a strange name.
    const std::set<std::string> configured = {"ternhollowDrag",    "ternhollowAppearance", "ternhollowDiagnostics",
                                              "ternhollowVoice",   "ternhollowConnect",    "ternhollowStacks",
                                              "ternhollowIcon"};
    auto view = makeView(workspaceConfiguration());
    int received = 0;
    std::set<std::string> strangeNames;
    // Copies of replies kept until the test ends, so that a settled reply outlives the call that
    // brought it.
    std::vector<platform::BridgeReply> later;
    bool terminated = false;
    view->onWebProcessTerminated = [&](platform::WebProcessTermination) { terminated = true; };
    // Names are checked before the early return, so a strange name is caught whether or not its
    // message wants a reply.
    view->onBridgeMessage = [&](const platform::BridgeMessage& message, std::optional<platform::BridgeReply> reply) {
        ++received;
        if (!configured.count(message.name)) strangeNames.insert(message.name);
        if (!reply) return;
        // Reading a missing key of a const json object is undefined behaviour, so contains() comes
        // first. The pointer refers into the message's body and is used during this call. An
        // untagged body cannot hold "id" by chance: random keys come from text(5) and have at
        // least five code units.
        const auto* id = message.body.is_object() && message.body.contains("id") ? &message.body["id"] : nullptr;
        if (!id || !id->is_number_integer()) {
            reply->result("untagged");
            return;
        }
        // For id 12 the remainder is 2: nothing is answered, and the page accepts just the
        // rejection "The message was not answered." for post 12.
        switch (answerFor(id->get<std::int64_t>())) {
        case Answer::result: reply->result({{"echo", *id}}); break;
        case Answer::error: reply->error("e" + std::to_string(id->get<std::int64_t>())); break;
        case Answer::drop: break;
        case Answer::later:
            later.push_back(*reply);
            later.back().result({{"echo", *id}});  // answered from the list's copy, after this call
            break;
        // The page accepts a rejection with "first" here. Were the second answer to win, the
        // promise would resolve, and no resolved value fits 'twice', so the post would land in
        // wrongAnswers.
        case Answer::twice:
            reply->error("first");
            reply->result({{"echo", *id}});
            break;
        }
    };
    ASSERT_EQ(loadHtml(*view, "<p>workspace", "https://127.0.0.1:8443/workspace/").kind,
              platform::LoadEventKind::finished);

    // Passed to the page as the loop's limit and used again in the checks below, so both sides
    // change together.
    constexpr int count = 10000;
    // The seed is fixed and no outcome of a post feeds the generator, so every run makes the same
    // posts in the same order.
    const auto stats = await(view->callJavaScript(fuzzPage, {{"seed", 20240611}, {"count", count}}), patience);
    // Puts the whole tally into the message of a failing check; the page has cut wrongAnswers to
    // ten entries to keep it readable.
    SCOPED_TRACE(stats.dump());
    EXPECT_EQ(stats["posts"], count);
    // About nine posts in ten pick a configured name and five of the seven names reply, so roughly
    // 10000 * 0.9 * 5 / 7 = 6400 are expected, well above the limit of 5000.
    EXPECT_GT(stats["withReply"].get<int>(), count / 2);
    EXPECT_EQ(stats["settled"], stats["withReply"]);
    EXPECT_EQ(stats["settledTwice"], 0);
    EXPECT_TRUE(stats["wrongAnswers"].empty());
    // These two lower limits prove that the generator really made refused bodies and throwing
    // posts; without them a tamer generator would pass unnoticed.
    EXPECT_GT(stats["refusedBodies"].get<int>(), 0);
    EXPECT_GT(stats["thrown"].get<int>(), 0);
    // Counted on this side of the bridge, so it shows that posts reached the owner and did not
    // merely settle inside the page.
    EXPECT_GT(received, count / 2);
    EXPECT_TRUE(strangeNames.empty());
    EXPECT_FALSE(terminated);

    // The page and its bridge still work.
    EXPECT_EQ(await(view->callJavaScript("return await webkit.messageHandlers.ternhollowStacks.postMessage({id: 0});",
                                         nlohmann::json::object())),
              (nlohmann::json{{"echo", 0}}));
}

}  // namespace
