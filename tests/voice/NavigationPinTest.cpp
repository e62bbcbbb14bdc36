/*
 * Tests which navigation pin requests are taken, ignored or refused, and what the registry, the
 * pin file and the reply show afterwards. A page's request goes through the registry together with
 * a check of whether that page is in front. The outcome depends on the request's values, on who
 * holds the current pin and on whether a dictation is running. A valid request is answered with
 * the present state even when it changes nothing, while an invalid one gets an error. Times are in
 * milliseconds on the fixture's clock.
 */
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/Json.h"
#include "RegistryFixture.h"

namespace {

using namespace registry_testing;
using voice::NavigationPin;

// Stands for a page that is in front, in tests that call the registry without pin().
const auto yes = [] { return true; };

class Pins : public Registry {
protected:
    // A pin request from page1 on a, answered while `shown`.
    Outcome pin(const json& request, bool shown = true, const std::string& client = "page1", const base::Url& origin = a) {
        auto message = pageMessage("pin", client);
        message["pin"] = request;
        return finish(registry_->handleNavigation(message, origin, true, [shown] { return shown; }));
    }

    // Writes the pin in its own encoding. Tests call this before make(), so the registry starts
    // with the pin already on disk.
    void store(const NavigationPin& pin) { put(folder_ / VoiceRecorders::pinFile, pin.encode().dump()); }

    // A missing, unreadable or undecodable file gives nothing, so comparing this with storedPin()
    // also works when there is no pin. Tests that need the file itself gone check for that
    // separately.
    std::optional<NavigationPin> onDisk() const {
        const auto path = folder_ / VoiceRecorders::pinFile;
        if (!fs::exists(path)) return std::nullopt;
        auto value = base::parseJson(read(path));
        return value ? NavigationPin::decode(*value) : std::nullopt;
    }

    // A dictation the pins may point into.
    void capture() { listening(*registry_->recorder(b), "page9"); }
};

struct InvalidPinCase {
    const char* name;
    // A function of the present time and not a ready value, because the cases are built before any
    // fixture and its clock exist.
    std::function<json(double nowMs)> request;
};

class InvalidPin : public Pins, public testing::WithParamInterface<InvalidPinCase> {};

TEST_P(InvalidPin, IsRefusedAndLeavesThePinAlone) {
    // A live pin of the asking page itself, so a request wrongly taken as a set or as a clear
    // would change it. The dictation started below rules out the other reason for a pin staying as
    // it is.
    const NavigationPin before{a, "page1", "chat:1", nowMs() + 20'000};
    store(before);
    make();
    capture();
    auto outcome = pin(GetParam().request(nowMs()));
    EXPECT_EQ(outcome.error, "Invalid microphone pin.");
    EXPECT_EQ(outcome.domain, "TernHollowVoice");
    EXPECT_EQ(registry_->storedPin(), before);
    EXPECT_EQ(onDisk(), before);
}

// A discarded value leaves its key out altogether. Null is sent as null, so a missing "until" and
// a null one are separate cases.
json request(json until, json destination = "chat:7") {
    json out = json::object();
    if (!until.is_discarded()) out["until"] = std::move(until);
    if (!destination.is_discarded()) out["destination"] = std::move(destination);
    return out;
}

const json absent = json(json::value_t::discarded);

// The limits are missed narrowly: 61,000.5 ms against 61,000 allowed, and 161 characters against
// 160. An empty destination is refused here only because "until" is not 0. Infinity and NaN reach
// the registry because the message is passed as a json value; nlohmann would write both as null in
// text.
INSTANTIATE_TEST_SUITE_P(
    Pins, InvalidPin,
    testing::Values(
        InvalidPinCase{"UntilMissing", [](double) { return request(absent); }},
        InvalidPinCase{"UntilText", [](double now) { return request(std::to_string(now + 1000)); }},
        InvalidPinCase{"UntilBoolean", [](double) { return request(true); }},
        InvalidPinCase{"UntilNull", [](double) { return request(nullptr); }},
        InvalidPinCase{"UntilInfinite", [](double) { return request(std::numeric_limits<double>::infinity()); }},
        InvalidPinCase{"UntilNotANumber", [](double) { return request(std::nan("")); }},
        InvalidPinCase{"UntilNegative", [](double) { return request(-5); }},
        InvalidPinCase{"UntilMoreThan61sAhead", [](double now) { return request(now + 61'000.5); }},
        InvalidPinCase{"DestinationMissing", [](double now) { return request(now + 1000, absent); }},
        InvalidPinCase{"DestinationNumber", [](double now) { return request(now + 1000, 7); }},
        InvalidPinCase{"Destination161Characters", [](double now) { return request(now + 1000, std::string(161, 'x')); }},
        InvalidPinCase{"EmptyDestinationThatSets", [](double now) { return request(now + 1000, ""); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pins, APinRequestWithoutItsObjectIsACodingError) {
    make();
    capture();
    auto message = pageMessage("pin");
    auto missing = finish(registry_->handleNavigation(message, a, true, yes));
    // A string in place of the object fails like a missing one, in the "Coding" domain, whereas
    // wrong values inside an object are reported under "TernHollowVoice".
    message["pin"] = "chat:7";
    auto text = finish(registry_->handleNavigation(message, a, true, yes));
    for (const auto& outcome : {missing, text}) {
        EXPECT_EQ(outcome.error, VoiceRecorders::pinValueText);
        EXPECT_EQ(outcome.domain, "Coding");
    }
    EXPECT_FALSE(registry_->storedPin());
}

TEST_F(Pins, TheLimitsThemselvesAreAccepted) {
    make();
    capture();
    // 160 characters, each of them two bytes.
    std::string wide;
    // The limit counts characters and not bytes: these 160 take 320 bytes in UTF-8 and still pass.
    for (int i = 0; i < 160; ++i) wide += "\u00fc";
    auto outcome = pin(request(nowMs() + 61'000, wide));
    ASSERT_TRUE(outcome.reply) << outcome.error;
    ASSERT_TRUE(registry_->storedPin());
    EXPECT_EQ(registry_->storedPin()->destination, wide);
    // Exactly 61,000 ms ahead is accepted, and the time is stored as sent, without rounding or
    // shortening.
    EXPECT_EQ(registry_->storedPin()->until, nowMs() + 61'000);
    EXPECT_EQ(onDisk(), registry_->storedPin());

    // An integer is a number too, and 0 with an empty destination clears.
    outcome = pin(request(static_cast<std::int64_t>(nowMs()) + 5'000));
    ASSERT_TRUE(outcome.reply) << outcome.error;
    outcome = pin(request(0, ""));
    ASSERT_TRUE(outcome.reply) << outcome.error;
    EXPECT_FALSE(registry_->storedPin());
    // Clearing deletes the file and does not write an empty pin.
    EXPECT_FALSE(fs::exists(folder_ / VoiceRecorders::pinFile));
}

// Who holds the pin before the request, seen from page1, which asks.
enum class Held { none, own, other, expired };
// What must be stored afterwards: the pin as it was, the one asked for, or none.
enum class After { unchanged, requested, cleared };

struct PinDecisionCase {
    const char* name;
    Held held;
    bool shown;
    bool clears;  // "until" 0
    After after;
};

class PinDecision : public Pins, public testing::WithParamInterface<PinDecisionCase> {};

TEST_P(PinDecision, FollowsWhoseItIsAndWhetherThePageIsInFront) {
    const auto& c = GetParam();
    std::optional<NavigationPin> before;
    if (c.held == Held::own) before = NavigationPin{a, "page1", "chat:1", nowMs() + 20'000};
    if (c.held == Held::other) before = NavigationPin{a, "page2", "chat:2", nowMs() + 20'000};
    // One millisecond past its time, and held by page2, so it is both expired and another page's.
    if (c.held == Held::expired) before = NavigationPin{a, "page2", "chat:2", nowMs() - 1};
    if (before) store(*before);
    make();
    capture();
    // Worked out once, so the request and the pin expected from it carry the same number.
    const double until = c.clears ? 0 : nowMs() + 30'000;
    // A clearing request here still names chat:7, so "until" 0 alone makes it a clear; the
    // destination need not be empty.
    auto outcome = pin(request(until, "chat:7"), c.shown);
    ASSERT_TRUE(outcome.reply) << outcome.error;

    switch (c.after) {
    // With no pin to begin with, `before` is empty, and unchanged then means that there is still
    // none.
    case After::unchanged: EXPECT_EQ(registry_->storedPin(), before); break;
    case After::requested: EXPECT_EQ(registry_->storedPin(), (NavigationPin{a, "page1", "chat:7", until})); break;
    case After::cleared: EXPECT_FALSE(registry_->storedPin()); break;
    }
    EXPECT_EQ(onDisk(), registry_->storedPin());
    // The reply shows the pin as it now is.
    if (auto current = registry_->currentPin()) {
        // "here" tells the asking page whether the pin is its own, so it is true only when page1
        // holds it. The client's id itself is not in the reply.
        EXPECT_EQ(outcome.reply->at("pin"), (json{{"here", current->client == "page1"},
                                                  {"destination", current->destination},
                                                  {"until", current->until}}));
    } else {
        EXPECT_TRUE(outcome.reply->at("pin").is_null());
    }
    EXPECT_EQ(outcome.reply->at("shown"), c.shown);
}

// The rows add up to two rules. Setting needs the page in front and then replaces anyone's pin;
// clearing works even from a hidden page but removes only the page's own pin. So page1 in front
// can take over page2's pin but cannot clear it.
INSTANTIATE_TEST_SUITE_P(
    Pins, PinDecision,
    testing::Values(PinDecisionCase{"NoneHidden", Held::none, false, false, After::unchanged},
                    PinDecisionCase{"NoneShownClearing", Held::none, true, true, After::unchanged},
                    PinDecisionCase{"NoneShownSetting", Held::none, true, false, After::requested},
                    PinDecisionCase{"OwnShownClearing", Held::own, true, true, After::cleared},
                    PinDecisionCase{"OwnShownSetting", Held::own, true, false, After::requested},
                    PinDecisionCase{"OwnHiddenClearing", Held::own, false, true, After::cleared},
                    PinDecisionCase{"OwnHiddenSetting", Held::own, false, false, After::unchanged},
                    PinDecisionCase{"OtherShownClearing", Held::other, true, true, After::unchanged},
                    PinDecisionCase{"OtherShownSetting", Held::other, true, false, After::requested},
                    PinDecisionCase{"OtherHiddenClearing", Held::other, false, true, After::unchanged},
                    PinDecisionCase{"OtherHiddenSetting", Held::other, false, false, After::unchanged},
                    PinDecisionCase{"ExpiredOtherCountsAsNone", Held::expired, true, false, After::requested}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pins, WithoutADictationAPageOnlyClearsItsOwnPin) {
    store(NavigationPin{a, "page1", "chat:1", nowMs() + 20'000});
    make();
    // The same request with a dictation running would replace the pin. Without one it still gets a
    // normal reply and not an error, so the page has to read the reply to see that nothing
    // changed.
    auto outcome = pin(request(nowMs() + 30'000, "chat:7"));
    ASSERT_TRUE(outcome.reply) << outcome.error;
    EXPECT_EQ(registry_->storedPin()->destination, "chat:1") << "nothing to pin into";
    // Clearing needs no dictation, so a page can give up its pin after the dictation has ended.
    outcome = pin(request(0, ""));
    ASSERT_TRUE(outcome.reply) << outcome.error;
    EXPECT_FALSE(registry_->storedPin());
    EXPECT_FALSE(fs::exists(folder_ / VoiceRecorders::pinFile));
}

TEST_F(Pins, ReplyShowsNoPinOnceItHasExpired) {
    make();
    capture();
    auto outcome = pin(request(nowMs() + 10'000, "chat:7"));
    ASSERT_TRUE(outcome.reply) << outcome.error;
    EXPECT_EQ(outcome.reply->at("pin").at("here"), true);
    // Another page of the same server does not own it.
    auto other = finish(registry_->handleNavigation(pageMessage("read", "page2"), a, true, yes));
    ASSERT_TRUE(other.reply) << other.error;
    EXPECT_EQ(other.reply->at("pin").at("here"), false);

    // 10 seconds are the 10,000 ms of the request, so the clock now stands exactly at "until": the
    // pin counts as expired at that moment and not only after it.
    loop_.advance(base::Seconds(10));
    auto later = finish(registry_->handleNavigation(pageMessage("read"), a, true, yes));
    ASSERT_TRUE(later.reply) << later.error;
    EXPECT_TRUE(later.reply->at("pin").is_null());
    EXPECT_TRUE(registry_->storedPin()) << "an expired pin stays stored until replaced or cleared";
}

TEST_F(Pins, APinOfARefusedPageChangesNothing) {
    make();
    capture();
    auto message = pageMessage("pin");
    // The request itself is valid and a dictation is running, so the empty authorization alone
    // causes the refusal, and no pin may be stored before that check.
    message["authorization"] = "";
    message["pin"] = request(nowMs() + 10'000);
    auto outcome = finish(registry_->handleNavigation(message, a, true, yes));
    EXPECT_EQ(outcome.error, "Sign in before recording.");
    EXPECT_FALSE(registry_->storedPin());
}

}  // namespace
