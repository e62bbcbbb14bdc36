/*
 * Sends text actions such as "close-window" and "restart" through the delegate's command hook and
 * checks the reply, a success flag with a text. The hook reports through a callback that fills a
 * shared optional, so a test can tell "no answer yet" from a failure. Snapshot and restart also
 * need the page: the tests resolve its pending results by hand and run the loop between the steps.
 * The restart tests then follow the request through the reload guard to the started process and
 * the app's termination.
 */
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/Json.h"
#include "shell/AppActions.h"
#include "shell/RestartWhenIdle.h"
#include "shell/ShellFixture.h"
#include "workspace/WindowInventory.h"

namespace {

using shell::AppActions;
using shell::AppDelegate;
using testing::ElementsAre;
using testing_support::url;

const std::string alpha = "https://alpha.example";

// How often the page was asked whether it may be reloaded; the page watch's probes do not count.
long guardChecks(const testing_support::FakeWebView& view) {
    return std::count_if(view.scripts.begin(), view.scripts.end(), [](const auto& script) {
        return script.source == workspace::WindowInventory::reloadGuardScript;
    });
}

struct Answer {
    bool ok = false;
    std::string text;

    bool operator==(const Answer&) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup, so a failed comparison prints the
// flag and the text instead of raw bytes.
void PrintTo(const Answer& answer, std::ostream* out) { *out << (answer.ok ? "ok " : "failed ") << answer.text; }

class Actions : public shell_test::ShellFixture {
protected:
    // Sends an action through the hook the remote-commands client calls.
    std::optional<Answer> send(const std::string& text) {
        // The callback shares ownership of the slot, so an answer that comes after this method has
        // returned still writes to live memory. The caller gets a copy taken when the loop is
        // idle: nullopt if nothing has answered by then.
        auto answer = std::make_shared<std::optional<Answer>>();
        // Once the delegate is reset, the hook can only come from hookKept, so a test must fill
        // that before it drops the delegate.
        auto hook = delegate ? delegate->commands().appAction : hookKept;
        hook(text, [answer](bool ok, std::string reply) { *answer = Answer{ok, std::move(reply)}; });
        loop.runUntilIdle();
        return *answer;
    }

    commands::TernHollowCommands::AppAction hookKept;
};

TEST(ActionWords, SplitAtEverySpaceWithoutEmptyWords) {
    EXPECT_THAT(AppActions::words("  close-window   https://a.example  "), ElementsAre("close-window", "https://a.example"));
    EXPECT_THAT(AppActions::words(""), ElementsAre());
    // A tab does not separate words: the action and the address stay one word here.
    EXPECT_THAT(AppActions::words("snapshot\thttps://a.example"), ElementsAre("snapshot\thttps://a.example"));
}

struct ActionCase {
    const char* name;
    std::string text;
    Answer answer;
};

class AnsweredAtOnce : public Actions, public testing::WithParamInterface<ActionCase> {};

TEST_P(AnsweredAtOnce, WithItsText) {
    // Starts each case with exactly one window on alpha, which is why the list has one entry and
    // closing answers "Closed 1."
    launchWithWindow(alpha);
    EXPECT_EQ(send(GetParam().text), GetParam().answer);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnsweredAtOnce,
    testing::Values(
        ActionCase{"windows", "windows",
                   {true, R"([{"front":false,"origin":"https://alpha.example","recording":false,"url":""}])"}},
        ActionCase{"windowsExtra", "windows extra", {false, AppActions::usage}},
        ActionCase{"nothing", "   ", {false, AppActions::usage}},
        ActionCase{"unknown", "frobnicate", {false, AppActions::usage}},
        ActionCase{"snapshotTwoOrigins", "snapshot https://a.example https://b.example", {false, AppActions::usage}},
        ActionCase{"closeWithoutOrigin", "close-window", {false, AppActions::usage}},
        ActionCase{"closeNotAnAddress", "close-window alpha dot example", {false, AppActions::usage}},
        ActionCase{"closeInvalid", "close-window ftp://alpha.example", {false, "Invalid origin ftp://alpha.example."}},
        ActionCase{"closeNoWindow", "close-window https://beta.example/", {false, "No window is open on https://beta.example/."}},
        ActionCase{"closeOne", "close-window   https://alpha.example  ", {true, "Closed 1."}},
        ActionCase{"snapshotInvalid", "snapshot http://alpha.example", {false, "Invalid origin http://alpha.example."}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Actions, ClosingLeavesRecordingWindowsOpenAndSaysSo) {
    launchWithWindow(alpha);
    auto& windows = delegate->workspace();
    windows.openStack(url(alpha), true, false);
    windows.openStack(url(alpha), true, false);
    // Marks the second of three windows on alpha as recording. The other two close, and the reply
    // counts as failed because one window was left open.
    windows.recordingViews[alpha].value = windows.pages()[1].view;
    EXPECT_EQ(send("close-window " + alpha), (Answer{false, "Closed 2; 1 recording, left open."}));
    EXPECT_EQ(windows.pages().size(), 1u);
}

TEST_F(Actions, ASnapshotAnswersLaterWithAPathUnderTheHomeFolder) {
    launchWithWindow(alpha);
    app->windows()[0]->present();
    auto answer = std::make_shared<std::optional<Answer>>();
    // Calls the hook directly because send would return its copy at the first idle, before the
    // snapshot is done.
    delegate->commands().appAction("snapshot", [answer](bool ok, std::string text) { *answer = Answer{ok, text}; });
    loop.runUntilIdle();
    EXPECT_FALSE(*answer);
    view(0).snapshots.at(0).resolve(platform::Snapshot{"PNG", 2, 2});
    loop.runUntilIdle();
    // After the image arrives the action runs one more script in the page; the answer is checked
    // only once that script has its result.
    view(0).scripts.back().result.resolve(nullptr);
    loop.runUntilIdle();
    ASSERT_TRUE(*answer);
    ASSERT_TRUE((*answer)->ok) << (*answer)->text;
    auto reply = base::parseJson((*answer)->text).value();
    EXPECT_TRUE(std::filesystem::exists(homeFolder() / reply["path"].get<std::string>()));
}

TEST_F(Actions, AfterTheDelegateIsGoneTheAnswerIsThatTheAppIsShuttingDown) {
    create();
    app->launch();
    // Copies the hook while the delegate lives; the copy must still answer after the reset.
    hookKept = delegate->commands().appAction;
    delegate.reset();
    EXPECT_EQ(send("windows"), (Answer{false, "The app is shutting down."}));
}

TEST_F(Actions, RestartAnswersAtOnceAndRelaunchesWithTheWindowsOnceThePagesAgree) {
    create({"--ternhollow-origin", alpha}, homeFolder() / "Applications" / "Quillon.app");
    app->launch();
    app->windows()[0]->present();
    // A restart waits while an update pass is busy, so without this the page would not be asked
    // yet.
    delegate->updater().updates().finish();  // the launch's update check is over

    EXPECT_EQ(send("restart"), (Answer{true, AppActions::restarting}));
    EXPECT_TRUE(delegate->restartWhenIdle().restartRequested());
    // The reply is already out, but nothing starts until the page has answered the guard script.
    EXPECT_TRUE(processes.started.empty());
    ASSERT_EQ(view(0).scripts.size(), 1u);
    EXPECT_EQ(view(0).scripts[0].source, workspace::WindowInventory::reloadGuardScript);
    view(0).scripts[0].result.resolve(true);
    loop.runUntilIdle();

    ASSERT_EQ(processes.started.size(), 1u);
    const auto& words = processes.started[0].arguments;
    ASSERT_EQ(words.size(), 7u);
    EXPECT_EQ(words[4], (homeFolder() / "Applications" / "Quillon.app" / "bin" / "quillon-open").string());
    EXPECT_EQ(words[5], (homeFolder() / "Applications" / "Quillon.app").string());
    // The origin given at launch is not passed on; the window comes back through the saved window
    // list checked below.
    EXPECT_EQ(words[6], "--ternhollow-activate");
    EXPECT_EQ(app->terminations, 1);
    EXPECT_EQ(workspace::SavedStacks(defaults).windows().size(), 1u);
}

TEST_F(Actions, ARelaunchThatCannotStartSaysSoInTheUpdateItem) {
    create({"--ternhollow-origin", alpha}, homeFolder() / "Applications" / "Quillon.app");
    app->launch();
    delegate->updater().updates().finish();
    processes.failing = true;
    send("restart");
    view(0).scripts.at(0).result.resolve(true);
    loop.runUntilIdle();
    EXPECT_EQ(app->terminations, 0);
    EXPECT_EQ(app->item(AppDelegate::updateItemId)->title, AppDelegate::restartFailedTitle);
    EXPECT_FALSE(delegate->restartWhenIdle().waiting());
    // Two further intervals would bring more guard scripts if the wait were still running.
    loop.advance(shell::RestartWhenIdle::interval * 2);
    EXPECT_EQ(guardChecks(view(0)), 1);  // the timer stays stopped
}

TEST_F(Actions, AnInstalledUpdateWaitsForTheUpdatePassToEnd) {
    create({"--ternhollow-origin", alpha}, homeFolder() / "Applications" / "Quillon.app");
    app->launch();
    auto& updates = delegate->updater().updates();
    ASSERT_TRUE(updates.busy());
    updates.installed("9.9.9");
    delegate->restartWhenIdle().schedule();
    EXPECT_EQ(app->item(AppDelegate::updateItemId)->title, shell::RestartWhenIdle::waitingTitle);
    // The update is installed but its pass is still busy, so the item shows the waiting title and
    // the page is not asked. The first interval after finish() asks once.
    EXPECT_EQ(guardChecks(view(0)), 0);
    updates.finish();
    loop.advance(shell::RestartWhenIdle::interval);
    EXPECT_EQ(guardChecks(view(0)), 1);
}

}  // namespace
