/*
 * Tests how a running dictation passes between pages and server origins when they send "route",
 * "start", "stop" and "pin" messages to handleNavigation. A test typically builds the registry
 * with make(), opens a dictation with dictate(), sends a message and awaits an Outcome holding
 * either a reply or an error. It then compares that Outcome with the recorders' states and with
 * the registry's intent origin or pin. The timing tests leave a request unfinished, by holding a
 * server's check or the permission answer, and change something before letting it go on.
 */
#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "RegistryFixture.h"

namespace {

using namespace registry_testing;

TEST_F(Registry, AStartWithNothingRunningStartsAfreshAndTurnsTheMicrophoneOn) {
    // The marker file has to exist before the start, because the test proves that starting a
    // dictation removes it.
    put(folder_ / VoiceRecorders::turnedOffFile, "");
    make();
    // Read before dictate(), so that the comparison below spans the start itself. Only a change of
    // the generation is required, not a particular step.
    const auto generation = registry_->routeGeneration();
    auto recorder = dictate(a);
    EXPECT_FALSE(fs::exists(folder_ / VoiceRecorders::turnedOffFile));
    EXPECT_EQ(registry_->intentOrigin(), a);
    EXPECT_NE(registry_->routeGeneration(), generation);
    EXPECT_EQ(recorder->owner, "page1");
    EXPECT_EQ(registry_->recorder(a), recorder) << "the same recorder serves the server's next message";
}

struct MoveCase {
    const char* name;
    const char* action;
    const char* origin;  // of the page that takes the dictation
    const char* client;
};

class Move : public Registry, public testing::WithParamInterface<MoveCase> {};

// Each case starts from page1 dictating on a. With "route" or "start" to b, a second recorder
// takes over; with "start" on a's own server, the same recorder stays and only its owner changes,
// from page1 to page3.
TEST_P(Move, TakesTheRunningDictationToTheAskingPage) {
    make();
    auto source = dictate(a, "page1");
    const auto to = url(GetParam().origin);
    // The third argument permits starting a dictation, and the callback tells whether the asking
    // page is still in front. Both are favourable here, so neither can stop the move.
    auto outcome = await(registry_->handleNavigation(pageMessage(GetParam().action, GetParam().client), to, true,
                                                     [] { return true; }));
    ASSERT_TRUE(outcome.reply) << outcome.error;
    auto target = registry_->existing(to);
    EXPECT_EQ(target->state(), RecorderState::listening);
    EXPECT_EQ(target->owner, GetParam().client);
    // The single attempt is the one dictate() caused, so a move that reopened the microphone would
    // raise the count to 2.
    EXPECT_EQ(audio_->attempts(), 1) << "the microphone stays open across the move";
    // On the same server source and target are one recorder, which is still listening, so there is
    // no ended capture to look for.
    if (target != source) {
        EXPECT_EQ(source->state(), RecorderState::completed) << "the first server's capture ended without a failure";
        // Its stop reached diagnostics under its own origin.
        EXPECT_TRUE(std::any_of(records_.begin(), records_.end(), [](const Record& r) {
            // The default "" lets records without a reason be passed over instead of throwing.
            return r.origin == a.string() && r.record.value("reason", "") == "route_moved";
        }));
    }
    EXPECT_EQ(outcome.reply->at("routed_at"), nowMs());
    EXPECT_EQ(outcome.reply->at("routed_here"), true);
    EXPECT_EQ(outcome.reply->at("state"), "listening");
    EXPECT_EQ(registry_->intentOrigin(), to);
}

INSTANTIATE_TEST_SUITE_P(Routing, Move,
                         testing::Values(MoveCase{"RouteToAnotherServer", "route", "https://b.example", "page2"},
                                         MoveCase{"StartOnAnotherServer", "start", "https://b.example", "page2"},
                                         MoveCase{"StartOnTheSameServer", "start", "https://a.example", "page3"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SlowDestinationCase {
    const char* name;
    // A value of 0 or more is how far the loop advances before the held check is released; -1
    // selects the branch that never releases it.
    double answeredAfter;  // seconds; below 0: never
    bool moved;
};

class SlowDestination : public Registry, public testing::WithParamInterface<SlowDestinationCase> {};

TEST_P(SlowDestination, MovesOnlyOnceItsServerHasCheckedThePage) {
    make();
    auto source = dictate(a, "page1");
    // Added after dictate() and before the route, so that the check for b waits until release() is
    // called.
    held_.push_back("b.example");
    auto moving = registry_->handleNavigation(pageMessage("route", "page2"), b, true, [] { return true; });
    if (GetParam().answeredAfter >= 0) {
        loop_.advance(base::Seconds(GetParam().answeredAfter));
        EXPECT_EQ(source->state(), RecorderState::listening) << "nothing moves before the check";
        release("b.example");
    } else {
        // Letting the whole limit pass without an answer must end the wait by itself; otherwise
        // the await below would have nothing to finish it.
        loop_.advance(VoiceRecorders::routeLimit);
    }
    auto outcome = await(moving);
    if (GetParam().moved) {
        ASSERT_TRUE(outcome.reply) << outcome.error;
        EXPECT_EQ(outcome.reply->at("routed_at"), nowMs());
        EXPECT_EQ(registry_->existing(b)->state(), RecorderState::listening);
    } else {
        EXPECT_FALSE(outcome.error.empty());
        EXPECT_EQ(source->state(), RecorderState::listening) << "the dictation stays where it was";
    }
}

INSTANTIATE_TEST_SUITE_P(Routing, SlowDestination,
                         testing::Values(SlowDestinationCase{"AnsweredAt9_9s", 9.9, true},
                                         SlowDestinationCase{"NeverAnswered", -1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Registry, AFollowingRouteYieldsToAnotherPagesPin) {
    make();
    auto source = dictate(a, "page1");
    auto pin = pageMessage("pin", "page1");
    // The pin runs until 30,000 ms from now, so it is still in force when page2 asks for the
    // dictation.
    pin["pin"] = {{"until", nowMs() + 30'000}, {"destination", "chat:7"}};
    ASSERT_TRUE(await(registry_->handleNavigation(pin, a, true, [] { return true; })).reply);

    auto following = pageMessage("route", "page2");
    following["follow"] = true;
    auto outcome = await(registry_->handleNavigation(following, b, true, [] { return true; }));
    ASSERT_TRUE(outcome.reply) << outcome.error;
    // Yielding to a pin is a successful reply, not an error: the missing routed_at and the false
    // routed_here tell the page that nothing moved.
    EXPECT_FALSE(outcome.reply->contains("routed_at"));
    EXPECT_EQ(outcome.reply->at("routed_here"), false);
    EXPECT_EQ(source->state(), RecorderState::listening);

    // The pin has not been withdrawn, so this second attempt shows that a route which isn't
    // following overrides it.
    following["follow"] = false;
    outcome = await(registry_->handleNavigation(following, b, true, [] { return true; }));
    ASSERT_TRUE(outcome.reply) << outcome.error;
    EXPECT_TRUE(outcome.reply->contains("routed_at"));
    EXPECT_EQ(registry_->existing(b)->state(), RecorderState::listening);
}

TEST_F(Registry, AMoveCanCarryThePinOfThePageItMovesTo) {
    make();
    dictate(a, "page1");
    auto route = pageMessage("route", "page2");
    route["pin"] = {{"until", nowMs() + 30'000}, {"destination", "chat:9"}};
    auto outcome = await(registry_->handleNavigation(route, b, true, [] { return true; }));
    ASSERT_TRUE(outcome.reply) << outcome.error;
    // Asserted rather than expected, because the lines below dereference the pin.
    ASSERT_TRUE(registry_->currentPin());
    EXPECT_EQ(registry_->currentPin()->origin, b);
    EXPECT_EQ(registry_->currentPin()->client, "page2");
    EXPECT_EQ(outcome.reply->at("pin").at("here"), true);
}

// While the destination server checks the page's account, the world goes on.
class MoveInterrupted;
// The callback needs the fixture and the fixture's base needs this struct, hence the forward
// declaration above. It returns void, as the ASSERT macros used inside the callbacks require.
struct InterleavingCase {
    const char* name;
    std::function<void(MoveInterrupted& test)> meanwhile;
};

class MoveInterrupted : public Registry, public testing::WithParamInterface<InterleavingCase> {
public:
    // Another page, on a third server, takes or tries to take the dictation.
    Outcome routeFromThirdServer(bool allowStart) {
        return await(registry_->handleNavigation(pageMessage("route", "page3"), c, allowStart, [] { return true; }));
    }
    Outcome pinFromFirstServer() {
        auto pin = pageMessage("pin", "page1");
        pin["pin"] = {{"until", nowMs() + 30'000}, {"destination", "chat:7"}};
        return await(registry_->handleNavigation(pin, a, true, [] { return true; }));
    }
    // The moving page stops; its stop waits for the same check as the move.
    base::Task<json> stopMovingPage() {
        // Returned without awaiting, since b's check is still held while the callback runs and the
        // stop could not finish yet.
        return registry_->handleNavigation(pageMessage("stop", "page2"), b, true, [] { return true; });
    }
    VoiceRecorders& registry() { return *registry_; }

    const base::Url c = url("https://c.example");
    bool current = true;  // the moving page is in front
};

TEST_P(MoveInterrupted, GivesUpWithTheCancellationError) {
    make();
    auto source = dictate(a, "page1");
    held_.push_back("b.example");
    auto route = pageMessage("route", "page2");
    // A following route is needed for the pin case, since a route that isn't following would move
    // the dictation despite the pin.
    route["follow"] = true;
    // Capturing this makes the callback read the flag whenever it is called, so a change made
    // during the wait is seen.
    auto moving = registry_->handleNavigation(route, b, true, [this] { return current; });
    // Brings the move as far as the held check, so that the interruption falls in the middle of it
    // and not before it.
    loop_.runUntilIdle();
    ASSERT_FALSE(moving.done()) << "the destination's check waits";

    GetParam().meanwhile(*this);
    release("b.example");
    auto outcome = await(moving);
    EXPECT_EQ(outcome.error, VoiceRecorders::routeCancelledText);
    EXPECT_EQ(outcome.domain, VoiceRecorders::cancelledDomain);
    EXPECT_NE(registry_->existing(b)->state(), RecorderState::listening);
}

INSTANTIATE_TEST_SUITE_P(
    Routing, MoveInterrupted,
    testing::Values(
        InterleavingCase{"ANewerRouteTookIt",
                         [](MoveInterrupted& t) {
                             auto other = t.routeFromThirdServer(true);
                             ASSERT_TRUE(other.reply) << other.error;
                             EXPECT_EQ(t.registry().existing(t.c)->state(), RecorderState::listening);
                         }},
        InterleavingCase{"ANewerRouteFailedForConsentButSupersededIt",
                         [](MoveInterrupted& t) {
                             // Refusing the start makes this newer route fail, yet the older one
                             // must still be cancelled: being superseded doesn't depend on the
                             // newer route's success.
                             EXPECT_EQ(t.routeFromThirdServer(false).error, VoiceRecorders::noConsentText);
                         }},
        InterleavingCase{"TheMovingPageStopped",
                         [](MoveInterrupted& t) {
                             auto stop = t.stopMovingPage();
                             // Checked before b is released, so the intent must be cleared when
                             // the stop is requested, not when it completes.
                             EXPECT_FALSE(t.registry().intentOrigin()) << "the stop supersedes the move at once";
                         }},
        InterleavingCase{"ThePageLeftTheFront", [](MoveInterrupted& t) { t.current = false; }},
        InterleavingCase{"TheDictationEnded", [](MoveInterrupted& t) { t.registry().stop(a, "", "window_stop"); }},
        InterleavingCase{"AnotherPagePinnedIt",
                         [](MoveInterrupted& t) { ASSERT_TRUE(t.pinFromFirstServer().reply); }}),
    [](const auto& info) { return std::string(info.param.name); });

struct StopIntentCase {
    const char* name;
    const char* stopOrigin;
    bool startSurvives;
};

class StopIntent : public Registry, public testing::WithParamInterface<StopIntentCase> {};

// The start comes from page1 on a. A stop from page2 cancels it when sent from a's origin but not
// from b's, so the origin decides and not the client.
TEST_P(StopIntent, AStopFromTheIntentOriginInvalidatesTheStartBeingPrepared) {
    make();
    // Without a stored answer the start stays pending until answerPermission(), which leaves room
    // to send the stop in between.
    platform_->permission.reset();  // the permission question waits
    auto starting = registry_->handleNavigation(pageMessage("start", "page1"), a, true, [] { return true; });
    loop_.runUntilIdle();
    ASSERT_FALSE(starting.done());
    ASSERT_EQ(platform_->pendingPermissions.size(), 1u);

    // Another page's stop: its recorder is not the owner's, so only the registry's intention changes.
    auto stopping = finish(registry_->handleNavigation(pageMessage("stop", "page2"), url(GetParam().stopOrigin), true,
                                                       [] { return true; }));
    ASSERT_TRUE(stopping.reply) << stopping.error;
    // Permission is granted in both cases, so a start that is given up can only be due to the
    // stop.
    platform_->answerPermission(true);
    auto outcome = await(starting);
    if (GetParam().startSurvives) {
        EXPECT_TRUE(outcome.reply) << outcome.error;
        EXPECT_EQ(registry_->existing(a)->state(), RecorderState::listening);
    } else {
        EXPECT_EQ(registry_->existing(a)->state(), RecorderState::completed) << "given up before the microphone opened";
        EXPECT_EQ(audio_->attempts(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Routing, StopIntent,
                         testing::Values(StopIntentCase{"SameOrigin", "https://a.example", false},
                                         StopIntentCase{"OtherOrigin", "https://b.example", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
