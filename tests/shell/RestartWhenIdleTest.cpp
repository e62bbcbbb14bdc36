/*
 * Tests when a pending restart, from a staged update or a direct request, may go ahead. The
 * fixture backs the rule's hooks with plain fields, so a test sets a state, advances virtual time
 * and answers the question to the windows by hand. A restart needs idle commands, no update pass
 * and a yes from the windows, and the first two are tested again once that yes arrives. A refusal
 * leaves the rule waiting for its next firing.
 */
#include <gtest/gtest.h>

#include "shell/RestartWhenIdle.h"
#include "support/ManualLoop.h"

namespace {

using shell::RestartWhenIdle;

// The idle rule against each thing that holds a restart back, on virtual time.
class RestartRule : public testing::Test {
public:
    RestartRule() { make(); }

    void make() {
        // The hooks read the fields when they are called, so a test can change the state without
        // building the rule anew.
        restart = std::make_unique<RestartWhenIdle>(RestartWhenIdle::Hooks{
            .stagedVersion = [this] { return staged; },
            .updatePassRunning = [this] { return updatePass; },
            .commandsIdle = [this] { return commandsIdle; },
            .windowsReady = [this](std::function<void(bool)> done) { questions.push_back(std::move(done)); },
            .setUpdateTitle = [this](const std::string& title) { titles.push_back(title); },
            .restart = [this] {
                ++restarts;
                // The rule is stopped from inside its own callback, so it must tolerate that.
                restart->stop();
            },
        });
    }
    void answer(bool ready) {
        ASSERT_FALSE(questions.empty());
        // Taken out of the list before it is called, because an answer may lead to a new question,
        // and adding one could move the elements.
        auto done = std::move(questions.front());
        questions.erase(questions.begin());
        done(ready);
    }

    testing_support::ManualLoop loop;
    std::optional<std::string> staged;
    bool updatePass = false;
    bool commandsIdle = true;
    // Questions not yet answered, oldest first.
    std::vector<std::function<void(bool)>> questions;
    std::vector<std::string> titles;
    int restarts = 0;
    // Declared last and so destroyed first, while the loop and the fields its hooks read still
    // exist.
    std::unique_ptr<RestartWhenIdle> restart;
};

TEST_F(RestartRule, NothingStagedOrRequestedAsksNothing) {
    restart->schedule();
    loop.advance(RestartWhenIdle::interval * 3);
    EXPECT_TRUE(questions.empty());
    EXPECT_TRUE(titles.empty());
}

TEST_F(RestartRule, AStagedUpdateShowsItWaitsAndRestartsWhenTheWindowsAgree) {
    staged = "2.0.0";
    restart->schedule();
    EXPECT_EQ(titles, std::vector<std::string>{RestartWhenIdle::waitingTitle});
    // schedule() tests at once, so the first question comes without any time passing.
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_TRUE(restart->checking());
    loop.advance(RestartWhenIdle::interval);  // no second question while one is outstanding
    EXPECT_EQ(questions.size(), 1u);
    // A no is not final: the next firing asks again.
    answer(false);
    EXPECT_EQ(restarts, 0);
    loop.advance(RestartWhenIdle::interval);
    answer(true);
    EXPECT_EQ(restarts, 1);
    EXPECT_FALSE(restart->waiting());
}

struct Blocker {
    const char* name;
    // Called with true to put the obstacle in place and with false to lift it. It works on the
    // fixture from outside, which is why the fixture's members are public.
    std::function<void(RestartRule&, bool blocked)> set;
};

class HeldBack : public RestartRule, public testing::WithParamInterface<Blocker> {};

TEST_P(HeldBack, UntilTheFirstFiringAfterItEnds) {
    GetParam().set(*this, true);
    restart->requestRestart();  // an app action's restart: no version staged, so no title
    loop.advance(RestartWhenIdle::interval * 2);
    EXPECT_TRUE(questions.empty());
    GetParam().set(*this, false);
    // With a 5 s interval the firings fall at 5 and 10 s, both held back. The obstacle ends at 10
    // s, nothing is asked at 14.9 s, and the question comes at 15 s.
    loop.advance(RestartWhenIdle::interval - base::Seconds(0.1));
    EXPECT_TRUE(questions.empty());
    loop.advance(base::Seconds(0.1));
    ASSERT_EQ(questions.size(), 1u);
    answer(true);
    EXPECT_EQ(restarts, 1);
    EXPECT_TRUE(titles.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldBack,
    testing::Values(Blocker{"commandsBusy", [](RestartRule& r, bool on) { r.commandsIdle = !on; }},
                    Blocker{"updatePassRunning", [](RestartRule& r, bool on) { r.updatePass = on; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RestartRule, WorkThatStartsWhileTheWindowsAnswerStopsTheRestart) {
    restart->requestRestart();
    // The question went out while all was idle; the work starts before the yes, which then no
    // longer suffices.
    commandsIdle = false;
    answer(true);
    EXPECT_EQ(restarts, 0);
    commandsIdle = true;
    updatePass = true;
    loop.advance(RestartWhenIdle::interval);
    EXPECT_TRUE(questions.empty());
    updatePass = false;
    loop.advance(RestartWhenIdle::interval);
    answer(true);
    EXPECT_EQ(restarts, 1);
}

TEST_F(RestartRule, ScheduleReplacesTheTimerAndAnAnswerAfterTheEndDoesNothing) {
    restart->requestRestart();
    answer(false);
    loop.advance(RestartWhenIdle::interval * 0.5);
    restart->schedule();  // tests at once and restarts the 5 s count
    answer(false);
    // The second schedule() came at 2.5 s, so this reaches 5.5 s, past the first timer's 5 s; the
    // new one fires at 7.5 s.
    loop.advance(RestartWhenIdle::interval * 0.6);
    EXPECT_TRUE(questions.empty());
    loop.advance(RestartWhenIdle::interval * 0.4);
    ASSERT_EQ(questions.size(), 1u);
    // The answer outlives the rule here, so calling it afterwards must not touch the destroyed
    // object.
    restart.reset();
    answer(true);
    EXPECT_EQ(restarts, 0);
}

}  // namespace
