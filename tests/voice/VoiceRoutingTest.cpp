/*
 * Sends page messages to the registry through handleNavigation and checks both the outcome and
 * what the message leaves behind: recorder states, the route generation, the intent origin, and
 * the pin and turned-off files. A test that needs files on disk puts them there before make(),
 * then sends its message and turns the loop until the reply or error is there. Refusals are
 * checked for what they must not touch, since a rejected move may not disturb a running dictation.
 * Replies are checked for the routing fields added to a recorder's snapshot. The parameterized
 * suites run one test body over several inputs.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/Json.h"
#include "RegistryFixture.h"

namespace {

using namespace registry_testing;

// Answers the registry's question whether the page is in front; ForwardedReply shows the same
// callback deciding both `shown` and `resume`.
const auto yes = [] { return true; };

json message(const std::string& action, const std::string& client = "page1") {
    return {{"action", action}, {"client", client}};
}

// The name becomes the suffix of the generated test's name, so it must be unique within the suite
// and made of letters, digits or underscores.
struct BadRequestCase {
    const char* name;
    json message;
};

class BadRequest : public Registry, public testing::WithParamInterface<BadRequestCase> {};

// Validation comes before the side effects: a malformed stop_device must not turn the microphone
// off, and a malformed start or route must not create a recorder or move the generation.
TEST_P(BadRequest, IsRefusedBeforeAnythingChanges) {
    auto& registry = make();
    const auto generation = registry.routeGeneration();
    auto outcome = finish(registry.handleNavigation(GetParam().message, a, true, yes));
    EXPECT_EQ(outcome.error, "Invalid microphone request.");
    EXPECT_EQ(outcome.domain, "TernHollowVoice");
    // existing() looks a recorder up without creating one, so an empty result shows that the
    // refused message made none.
    EXPECT_FALSE(registry.existing(a));
    EXPECT_EQ(registry.routeGeneration(), generation);
    EXPECT_FALSE(fs::exists(folder_ / VoiceRecorders::turnedOffFile));
}

// A value of the wrong type is refused just like a missing one: 7 or null as the client, 1 as the
// action. The array holds a usable action and client but has no keys to find them by.
INSTANTIATE_TEST_SUITE_P(
    Routing, BadRequest,
    testing::Values(BadRequestCase{"StopDeviceWithoutClient", {{"action", "stop_device"}}},
                    BadRequestCase{"StopDeviceWithANumberAsClient", {{"action", "stop_device"}, {"client", 7}}},
                    BadRequestCase{"StartWithoutClient", {{"action", "start"}}},
                    BadRequestCase{"RouteWithNullClient", {{"action", "route"}, {"client", nullptr}}},
                    BadRequestCase{"NoAction", {{"client", "page1"}}},
                    BadRequestCase{"ANumberAsAction", {{"action", 1}, {"client", "page1"}}},
                    BadRequestCase{"NotAnObject", json::array({"start", "page1"})}),
    [](const auto& info) { return std::string(info.param.name); });

// The message comes from a page that owns no dictation, without consent and not in front, and
// still ends the capture of the other origin. Turning off must not depend on the conditions that
// starting has.
TEST_F(Registry, TurningTheMicrophoneOffEndsEveryDictationAndItsResumeAndPin) {
    // The pin runs for another 30,000 ms, so its disappearance below comes from the message and
    // not from its expiry.
    put(folder_ / VoiceRecorders::pinFile,
        json{{"origin", a.string()}, {"client", "page1"}, {"destination", "chat:7"}, {"until", nowMs() + 30'000}}.dump());
    auto& registry = make();
    auto first = registry.recorder(a);
    auto second = registry.recorder(b);
    listening(*first);
    second->remember({b.string(), "alice"});
    // Without this check the file's absence after the message would prove nothing.
    ASSERT_TRUE(fs::exists(second->directory / "resume.json"));
    const auto generation = registry.routeGeneration();

    auto outcome = finish(registry.handleNavigation(message("stop_device", "other"), b, false, [] { return false; }));
    ASSERT_TRUE(outcome.reply) << outcome.error;
    // The whole object is compared, so an additional key such as `resume` or `routed_at` would
    // fail the test too.
    EXPECT_EQ(*outcome.reply, (json{{"state", "completed"},
                                    {"message", ""},
                                    {"items", json::array()},
                                    {"progress", json::object()},
                                    {"continuous", true},
                                    {"routed_here", true},
                                    {"navigation_version", 1},
                                    {"shown", false},
                                    {"pin", nullptr}}));
    EXPECT_EQ(first->state(), RecorderState::completed);
    // The second recorder was not listening; what it loses is the remembered resume, both in
    // memory and on disk.
    EXPECT_FALSE(second->resume);
    EXPECT_FALSE(fs::exists(second->directory / "resume.json"));
    EXPECT_FALSE(registry.storedPin());
    EXPECT_FALSE(fs::exists(folder_ / VoiceRecorders::pinFile));
    EXPECT_TRUE(fs::exists(folder_ / VoiceRecorders::turnedOffFile));
    EXPECT_NE(registry.routeGeneration(), generation);
    EXPECT_FALSE(registry.intentOrigin());
}

// A start from another page while the dictation is still starting cannot take it over yet.
TEST_F(Registry, AMoveWhileTheDictationStillStartsIsRefusedAndSupersedesNothing) {
    auto& registry = make();
    platform_->permission.reset();  // the start waits for the permission
    auto starting = registry.handleNavigation(pageMessage("start", "page1"), a, true, yes);
    // Takes the start as far as the permission question, where it stays until answerPermission.
    loop_.runUntilIdle();
    ASSERT_EQ(registry.existing(a)->state(), RecorderState::starting);
    const auto generation = registry.routeGeneration();
    // Both ways of moving a dictation are tried, and after each the generation and the intent must
    // still be those of the first start.
    for (const char* action : {"route", "start"}) {
        auto outcome = finish(registry.handleNavigation(pageMessage(action, "page2"), b, true, yes));
        EXPECT_EQ(outcome.error, "The microphone is still starting. Dictation stayed in its previous session.") << action;
        EXPECT_EQ(registry.routeGeneration(), generation) << action;
        EXPECT_EQ(registry.intentOrigin(), a) << action;
    }
    // The answer comes after the refusals, so the start has to finish with them behind it.
    platform_->answerPermission(true);
    auto started = await(starting);
    ASSERT_TRUE(started.reply) << started.error;
    EXPECT_EQ(registry.existing(a)->state(), RecorderState::listening) << "the refused moves left the start alone";
}

// Unlike a move during a start, this refusal does count as the newest wish: the intent origin and
// the generation change although the capture itself does not move.
TEST_F(Registry, AMoveToAServerWithoutConsentFailsButBecomesTheLatestIntention) {
    auto& registry = make();
    auto source = registry.recorder(a);
    listening(*source);
    const auto generation = registry.routeGeneration();
    auto outcome = finish(registry.handleNavigation(message("route", "page2"), b, false, yes));
    EXPECT_EQ(outcome.error, "Dictation stayed in the previous session: the microphone is off for this server.");
    EXPECT_EQ(registry.intentOrigin(), b);
    EXPECT_NE(registry.routeGeneration(), generation);
    EXPECT_EQ(source->state(), RecorderState::listening) << "the dictation stays where it was";
}

}  // namespace

namespace {

using namespace registry_testing;

// What a reply forwarded to the page's recorder carries besides the recorder's snapshot.
struct ResumeCase {
    const char* name;
    // Whether the server has consent; goes to handleNavigation as its third argument.
    bool allowStart;
    // What the page-in-front callback answers, and so the expected `shown`.
    bool current;
    bool turnedOff;
    // The expected offer: true only if allowStart and current hold and turnedOff does not.
    bool resume;
};

class ForwardedReply : public Registry, public testing::WithParamInterface<ResumeCase> {};

TEST_P(ForwardedReply, OffersAResumeOnlyToAPageInFrontWithConsentAndTheMicrophoneOn) {
    const auto& c = GetParam();
    // An empty file is enough, because its presence alone marks the microphone as off.
    if (c.turnedOff) put(folder_ / VoiceRecorders::turnedOffFile, "");
    auto& registry = make();
    const bool current = c.current;
    auto outcome = finish(registry.handleNavigation(pageMessage("read"), a, c.allowStart, [current] { return current; }));
    ASSERT_TRUE(outcome.reply) << outcome.error;
    const auto& reply = *outcome.reply;
    EXPECT_EQ(reply.at("resume"), c.resume);
    EXPECT_EQ(reply.at("shown"), c.current);
    EXPECT_EQ(reply.at("navigation_version"), 1);
    EXPECT_EQ(reply.at("continuous"), true);
    EXPECT_EQ(reply.at("routed_here"), true);
    EXPECT_TRUE(reply.at("pin").is_null());
    // A read moves nothing, so the reply carries no routing time.
    EXPECT_FALSE(reply.contains("routed_at"));
    EXPECT_EQ(reply.at("state"), "idle");
    EXPECT_TRUE(reply.contains("items")) << "the recorder's snapshot is the rest of the reply";
}

// The first case meets the three conditions for a resume, and each of the others breaks exactly
// one, so a failure points at the condition that was ignored.
INSTANTIATE_TEST_SUITE_P(Routing, ForwardedReply,
                         testing::Values(ResumeCase{"Offered", true, true, false, true},
                                         ResumeCase{"WithoutConsent", false, true, false, false},
                                         ResumeCase{"NotInFront", true, false, false, false},
                                         ResumeCase{"MicrophoneTurnedOff", true, true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The origin and client that send the read, while the dictation belongs to page1 of the first
// origin.
struct RoutedHereCase {
    const char* name;
    const char* origin;
    const char* client;
    bool routedHere;
};

class RoutedHere : public Registry, public testing::WithParamInterface<RoutedHereCase> {};

TEST_P(RoutedHere, IsTrueOnlyForThePageTheDictationWritesFor) {
    auto& registry = make();
    auto recorder = registry.recorder(a);
    listening(*recorder, "page1");
    recorder->detail = "Recording into the selected composer.";
    auto outcome = finish(registry.handleNavigation(pageMessage("read", GetParam().client), url(GetParam().origin), true,
                                                    [] { return true; }));
    ASSERT_TRUE(outcome.reply) << outcome.error;
    EXPECT_EQ(outcome.reply->at("routed_here"), GetParam().routedHere);
    // Every page reads the running capture's state, whoever it writes for.
    EXPECT_EQ(outcome.reply->at("state"), "listening");
    EXPECT_EQ(outcome.reply->at("message"), "Recording into the selected composer.");
    // Consent is given and the page is in front, but a running capture leaves nothing to resume.
    EXPECT_EQ(outcome.reply->at("resume"), false);
}

// Origin and client must both match. The last case uses the owner's client name, page1, on another
// server and is still not the owner.
INSTANTIATE_TEST_SUITE_P(Routing, RoutedHere,
                         testing::Values(RoutedHereCase{"ItsOwner", "https://a.example", "page1", true},
                                         RoutedHereCase{"AnotherPageOfTheServer", "https://a.example", "page2", false},
                                         RoutedHereCase{"APageOfAnotherServer", "https://b.example", "page1", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// With no dictation to move, the message leaves an idle recorder for the origin and reports no
// move.
TEST_F(Registry, ARouteWithNothingRunningIsARead) {
    make();
    auto outcome = await(registry_->handleNavigation(pageMessage("route"), a, true, [] { return true; }));
    ASSERT_TRUE(outcome.reply) << outcome.error;
    EXPECT_FALSE(outcome.reply->contains("routed_at"));
    EXPECT_EQ(outcome.reply->at("routed_here"), true);
    EXPECT_EQ(registry_->existing(a)->state(), RecorderState::idle);
}

TEST_F(Registry, TheRegistryGoingAwayEndsAMessageThatWaits) {
    make();
    // Holding the host before the message is sent makes the read wait until release().
    held_.push_back("a.example");
    auto reading = registry_->handleNavigation(pageMessage("read"), a, true, [] { return true; });
    loop_.runUntilIdle();
    // Makes sure that the message really is waiting when the registry goes away.
    ASSERT_FALSE(reading.done());
    // The registry must go before the host is released; the other way round the read could finish
    // normally. The resumed message has to notice the loss and end with the cancelled text.
    registry_.reset();
    release("a.example");
    auto outcome = finish(reading);
    EXPECT_EQ(outcome.error, VoiceRecorders::routeCancelledText);
}

}  // namespace
