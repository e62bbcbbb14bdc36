/*
 * Runs the application delegate against fake windows, dialogs, keyring and network, from launch to
 * termination. Links that arrive before launch are queued, and launch restores the windows,
 * delivers the links and, after the first frame, reads the stored pairing and checks for updates.
 * Pairing goes from the workspace's connectLocal to the keyring and then to the polling of the
 * remote commands. The tests hold back frames and keyring answers to fix the order of these steps,
 * and read the shared defaults to see what a run leaves for the next one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BuildSettings.h"
#include "diagnostics/NativeDiagnostics.h"
#include "shell/ShellFixture.h"
#include "voice/MicrophoneConsent.h"
#include "workspace/SavedStacks.h"

namespace {

using shell::AppDelegate;
using testing::ElementsAre;
using workspace::SavedStacks;

const std::string alpha = "https://alpha.example";
const std::string sessionLink = "quillon://session/0123456789ab";

using testing_support::url;

class Delegate : public shell_test::ShellFixture {
protected:
    // Hides the fixture's create so that the handler is in place before the first request.
    // Returning nullopt leaves a request unanswered, for the test to pick up with http.next().
    void create(std::vector<std::string> arguments) {
        // The updater finds no manifest, so that the requests a test answers are its own.
        http.handler = [](const platform::HttpRequest& request) -> std::optional<platform::HttpResponse> {
            if (request.url != build::updateManifestUrl) return std::nullopt;
            return platform::HttpResponse{404, {}, {}, {}, {}};
        };
        ShellFixture::create(std::move(arguments));
    }

    std::vector<workspace::SavedStackWindow> savedWindows() { return SavedStacks(defaults).windows(); }
    // Gives nullopt when no run was recorded. The record's "clean" is false while the app runs and
    // turns true at termination.
    std::optional<nlohmann::json> runRecord() { return defaults.object(diagnostics::NativeDiagnostics::runKey); }
};

TEST_F(Delegate, LaunchRunsTheStartInOrderAndOpensEarlyLinksAfterTheRestore) {
    create({"--ternhollow-origin", alpha, "--ternhollow-activate"});
    // Before launch there is no workspace to take the link, so it waits in pendingLinks.
    app->open({sessionLink});
    EXPECT_THAT(*delegate->pendingLinks(), ElementsAre(sessionLink));
    EXPECT_FALSE(delegate->hasWorkspace());

    app->launch();
    EXPECT_EQ(app->menus.size(), 4u);  // the bar itself is the main menu's test
    EXPECT_EQ(app->item(AppDelegate::loginItemId)->checked, false);
    EXPECT_EQ(app->item(AppDelegate::quitItemId)->shortcut, platform::Shortcut{"q"});
    EXPECT_EQ(secrets.reads, 1);                         // remote commands restored their pairing
    EXPECT_TRUE(delegate->updater().updates().busy());  // the first update check runs

    // The launch's stack was adopted, saved, selected and opened in front.
    ASSERT_EQ(app->windows().size(), 1u);
    EXPECT_THAT(view(0).loadedUrls, ElementsAre(alpha + "/workspace/"));
    EXPECT_TRUE(app->windows()[0]->active);
    EXPECT_EQ(SavedStacks(defaults).selected(), url(alpha));
    EXPECT_EQ(runRecord().value_or(nlohmann::json())["clean"], false);

    // The early link went to the restored window's page, not into a window of its own.
    ASSERT_EQ(view(0).scripts.size(), 1u);
    EXPECT_EQ(view(0).scripts[0].arguments, (nlohmann::json{{"href", alpha + "/workspace/?session=0123456789ab"}}));
    // An empty optional, not an empty list, marks that links no longer queue; the next open
    // therefore reaches the page at once as a second script.
    EXPECT_FALSE(delegate->pendingLinks());
    app->open({sessionLink});
    EXPECT_EQ(view(0).scripts.size(), 2u);

    // Lets the welcome's delay pass to show that an open window keeps the dialog away.
    loop.advance(AppDelegate::welcomeDelay);
    EXPECT_TRUE(dialogs.open.empty());
}

struct WelcomeCase {
    const char* name;
    std::vector<std::string> arguments;
    bool savedStack;       // a stack is saved, and the window list saved empty
    std::string window;    // the origin of the window the launch shows, empty for none
    bool welcome;
};

class WelcomeAfterLaunch : public Delegate, public testing::WithParamInterface<WelcomeCase> {};

// A launch that restores no window still shows one when there is a stack to show.
TEST_P(WelcomeAfterLaunch, ComesOneSecondLaterOnlyWithNoWindowStackOrTryOut) {
    defaults.set(std::string(SavedStacks::seededKey), true);
    // Saving an empty window list beside a stack makes the restore find nothing, so the window
    // that appears must come from the stack itself.
    if (GetParam().savedStack) {
        SavedStacks store(defaults);
        store.add(url(alpha));
        store.setWindows({});
    }
    create(GetParam().arguments);
    app->launch();
    if (GetParam().window.empty()) {
        EXPECT_TRUE(app->windows().empty());
    } else {
        ASSERT_EQ(app->windows().size(), 1u);
        EXPECT_TRUE(app->windows()[0]->active);
        EXPECT_THAT(view(0).loadedUrls, ElementsAre(GetParam().window + "/workspace/"));
    }
    // Stops 0.1 s short of the delay to catch a dialog that comes early, then takes the last 0.1 s
    // to reach the moment it is due.
    loop.advance(AppDelegate::welcomeDelay - base::Seconds(0.1));
    EXPECT_TRUE(dialogs.open.empty());
    loop.advance(base::Seconds(0.1));
    EXPECT_EQ(dialogs.shown.size(), GetParam().welcome ? 1u : 0u);
    if (GetParam().welcome) {
        EXPECT_EQ(dialogs.shown[0].message, "Welcome to Quillon");
    }
}

// Only the first case ends without a window and so gets the welcome. The trial origin opens its
// own window, and the saved stack is shown although its window list is empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, WelcomeAfterLaunch,
    testing::Values(WelcomeCase{"nothing", {}, false, "", true},
                    WelcomeCase{"tryOutSession", {"--ternhollow-origin", std::string(build::trialOrigin)}, false,
                                std::string(build::trialOrigin), false},
                    WelcomeCase{"savedStackNoWindows", {}, true, alpha, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Delegate, TerminationRefusesConsentSavesTheWindowsRecordsACleanExitAndStopsCommands) {
    create({"--ternhollow-origin", alpha});
    app->launch();
    // Paired, so that a poll is in flight.
    std::optional<std::optional<std::string>> paired;
    delegate->workspace().connectLocal(url(alpha), "qln_ag_abcdefghijklmnopqrstu",
                                       [&](std::optional<std::string> error) { paired = error; });
    ASSERT_TRUE(loop.runUntil([&] { return paired.has_value(); }));
    // The outer optional tells whether an answer came, the inner one holds the error. An answer
    // without an error means the pairing succeeded.
    ASSERT_EQ(*paired, std::nullopt);
    auto poll = http.next();
    ASSERT_TRUE(poll);

    std::vector<bool> consent;
    voice::MicrophoneConsent::Pending request(url(alpha));
    request.replies.push_back([&](bool allowed) { consent.push_back(allowed); });
    auto& pending = delegate->workspace().microphoneConsent().pending;
    // Plants an open microphone question directly, keyed by the page's view, so that termination
    // has one to refuse.
    pending.emplace(delegate->workspace().pages()[0].view.get(), std::move(request));
    // Removes the list already saved, so the one window found after termination must have been
    // written by it.
    defaults.remove(std::string(SavedStacks::windowsKey));

    app->terminate();
    EXPECT_THAT(consent, ElementsAre(false));
    EXPECT_EQ(savedWindows().size(), 1u);
    EXPECT_EQ(runRecord().value_or(nlohmann::json())["clean"], true);
    // The poll's cancellation is checked after the loop has run, not right after terminate().
    loop.runUntilIdle();
    EXPECT_TRUE(poll->cancelled());
}

TEST_F(Delegate, TerminationBeforeLaunchLeavesTheLastRunsWindowListAlone) {
    {
        SavedStacks store(defaults);
        store.add(url(alpha));
        store.setWindows({{url(alpha), url(alpha + "/workspace/a")}});
    }
    create({});
    // Without a launch there is no workspace. Saving from that state would replace the list with
    // an empty one and lose the last run's windows, and a run that never began must leave no
    // record either.
    app->terminate();
    EXPECT_FALSE(delegate->hasWorkspace());
    EXPECT_EQ(savedWindows(), (std::vector<workspace::SavedStackWindow>{{url(alpha), url(alpha + "/workspace/a")}}));
    EXPECT_FALSE(runRecord());
}

TEST_F(Delegate, QuitStopsCommandsAndTerminates) {
    create({});
    app->launch();
    std::optional<std::optional<std::string>> paired;
    delegate->workspace().connectLocal(url(alpha), "qln_ag_abcdefghijklmnopqrstu",
                                       [&](std::optional<std::string> error) { paired = error; });
    ASSERT_TRUE(loop.runUntil([&] { return paired.has_value(); }));
    auto poll = http.next();
    ASSERT_TRUE(poll);

    EXPECT_TRUE(app->press(AppDelegate::quitItemId));
    EXPECT_EQ(app->terminations, 1);
    EXPECT_EQ(runRecord().value_or(nlohmann::json())["clean"], true);
    loop.runUntilIdle();
    EXPECT_TRUE(poll->cancelled());
    // Counts the requests after the loop is idle, so that any sent during the next ten seconds
    // shows as a difference.
    const auto sent = http.exchanges.size();
    loop.advance(base::Seconds(10));
    EXPECT_EQ(http.exchanges.size(), sent) << "no polling after Quit";
}

TEST_F(Delegate, AReopenPresentsTheCurrentWindowOrShowsTheApplication) {
    defaults.set(std::string(SavedStacks::seededKey), true);
    create({});
    app->launch();
    // A second start with no window shows the welcome at once; the loop's clock has not moved
    // here.
    app->launchAgain({"TernHollowCompanion"});
    ASSERT_EQ(dialogs.open.size(), 1u);  // nothing to show: the welcome dialog
    dialogs.press("Not now");
    loop.runUntilIdle();

    delegate->workspace().openStack(url(alpha), false, false);
    // Opened last, beta is the current window, so the next reopen must present it and not alpha.
    delegate->workspace().openStack(url("https://beta.example"), false, false);
    auto* alphaWindow = app->windows().at(0);
    auto* betaWindow = app->windows().at(1);
    // A visible window covered by others is brought to the front as well as a minimized one.
    app->launchAgain({"TernHollowCompanion"});
    EXPECT_EQ(betaWindow->presents, 1);
    // Opening alpha again makes its existing window current instead of adding one: the count stays
    // at two below, and the next reopen goes to alpha while beta keeps its single present.
    delegate->workspace().openStack(url(alpha), false, false);
    alphaWindow->minimize();
    app->launchAgain({"TernHollowCompanion"});
    EXPECT_EQ(alphaWindow->presents, 1);
    EXPECT_FALSE(alphaWindow->minimized);
    EXPECT_EQ(betaWindow->presents, 1);
    EXPECT_EQ(app->windows().size(), 2u);
    EXPECT_EQ(dialogs.shown.size(), 1u);
}

// The page's window comes first; the keyring and the update check follow its first frame.
TEST_F(Delegate, WorkThePageDoesNotNeedWaitsForTheFirstFrame) {
    create({"--ternhollow-origin", alpha});
    // Must be set before launch, or the frame would be drawn and the deferred work would run at
    // once.
    app->holdFirstFrame = true;
    app->launch();
    ASSERT_EQ(app->windows().size(), 1u);
    EXPECT_THAT(view(0).loadedUrls, ElementsAre(alpha + "/workspace/"));
    EXPECT_EQ(secrets.reads, 0);
    EXPECT_FALSE(delegate->updater().updates().busy());

    app->drawFirstFrame();
    EXPECT_EQ(secrets.reads, 1);
    EXPECT_TRUE(delegate->updater().updates().busy());
}

// A page that pairs before the stored pairing was read waits for the keyring, and is told of the
// pairing it holds; nothing is written over it.
TEST_F(Delegate, PairingBeforeTheFirstFrameWaitsForTheStoredPairing) {
    const testing_support::FakeSecretStore::Key item{std::string(commands::TernHollowCommands::service),
                                                     std::string(commands::TernHollowCommands::account)};
    const std::string stored = "qln_ag_abcdefghijklmnopqrstu";
    // Stores a complete pairing under the service and account that the commands read. The root is
    // the canonical form of the home folder, with symbolic links resolved.
    secrets.items[item] = nlohmann::json({{"origin", alpha},
                                          {"token", stored},
                                          {"root", std::filesystem::canonical(homeFolder()).string()}})
                              .dump();
    create({"--ternhollow-origin", alpha});
    app->holdFirstFrame = true;
    app->launch();
    // Set after launch and before the pairing, so the read that the pairing triggers is the one
    // that hangs.
    secrets.holding = true;  // the keyring waits for an unlock

    std::optional<std::optional<std::string>> answer;
    delegate->workspace().connectLocal(url(alpha), "qln_ag_zyxwvutsrqponmlkjihgf",
                                       [&](std::optional<std::string> error) { answer = error; });
    loop.runUntilIdle();
    EXPECT_EQ(secrets.reads, 1);  // read now, not at the frame
    EXPECT_FALSE(answer);
    // Lifts the hold first so that later keyring calls go through, then completes the read that is
    // still waiting.
    secrets.holding = false;
    secrets.releaseOldest();
    loop.runUntilIdle();
    EXPECT_EQ(answer, std::optional<std::optional<std::string>>(
                          "This computer is already connected. Disconnect it before pairing again."));
    EXPECT_EQ(secrets.writes, 0);
    // The token from the keyring wins over the one the page offered.
    EXPECT_EQ(delegate->commands().token(), stored);

    // The frame that comes later runs nothing twice.
    app->drawFirstFrame();
    EXPECT_EQ(secrets.reads, 1);
}

TEST_F(Delegate, PairingFromAPageRefusesASecondConnection) {
    create({});
    app->launch();
    auto pair = [&](const std::string& token) {
        std::optional<std::optional<std::string>> answer;
        delegate->workspace().connectLocal(url(alpha), token, [&](std::optional<std::string> error) { answer = error; });
        // The result of the wait is not checked here: if no answer comes, the "no answer" text
        // below makes the caller's comparison fail.
        loop.runUntil([&] { return answer.has_value(); });
        return answer.value_or("no answer");
    };

    secrets.failing = true;
    EXPECT_EQ(pair("qln_ag_abcdefghijklmnopqrstu"), "Could not save the connection in the keyring.");
    secrets.failing = false;
    EXPECT_EQ(pair("qln_ag_abcdefghijklmnopqrstu"), std::nullopt);
    // Counts attempts, not successes: the failed save and the good one make two. The refused
    // pairing that follows must not reach the keyring, so the number stays.
    EXPECT_EQ(secrets.writes, 2);
    EXPECT_EQ(pair("qln_ag_zyxwvutsrqponmlkjihgf"),
              "This computer is already connected. Disconnect it before pairing again.");
    EXPECT_EQ(secrets.writes, 2);

    // Copies the function out, since the workspace that holds it goes away with the delegate. The
    // copy must still answer, and does so without the loop running.
    auto connect = delegate->workspace().connectLocal;
    delegate.reset();
    std::optional<std::string> gone;
    connect(url(alpha), "qln_ag_abcdefghijklmnopqrstu", [&](std::optional<std::string> error) { gone = error; });
    EXPECT_EQ(gone, "Quillon closed.");
}

TEST_F(Delegate, PairingFromAPageLooksAgainOnceTheKeyringHasAnswered) {
    const std::string alreadyConnected = "This computer is already connected. Disconnect it before pairing again.";
    const std::string first = "qln_ag_abcdefghijklmnopqrstu";
    const std::string second = "qln_ag_zyxwvutsrqponmlkjihgf";
    create({});
    app->launch();
    loop.runUntilIdle();
    using Answer = std::optional<std::optional<std::string>>;
    auto connect = [&](const std::string& token, Answer& answer) {
        // The callback keeps a reference to the caller's variable, so that variable must outlive
        // the answer, which may come after this lambda returns.
        delegate->workspace().connectLocal(url(alpha), token, [&answer](std::optional<std::string> error) { answer = error; });
        loop.runUntilIdle();
    };

    // Two windows pair at once while the keyring waits for an unlock: only the first is saved.
    secrets.holding = true;
    Answer firstAnswer, secondAnswer;
    connect(first, firstAnswer);
    connect(second, secondAnswer);
    // The second pairing is refused while the first save is still held in the keyring. A check
    // against saved tokens alone would miss the first one, and both would be written.
    EXPECT_EQ(secondAnswer, Answer(alreadyConnected));
    EXPECT_FALSE(firstAnswer);
    EXPECT_EQ(secrets.writes, 1);
    secrets.holding = false;
    secrets.releaseOldest();
    loop.runUntilIdle();
    // An engaged outer optional with an empty inner one: answered, without an error. A plain
    // nullopt would mean no answer yet.
    EXPECT_EQ(firstAnswer, Answer(std::optional<std::string>()));
    EXPECT_EQ(delegate->commands().token(), first);
    // Apart from the update check, the requests must carry the first token; the refused one must
    // never be sent.
    for (const auto& exchange : http.exchanges) {
        if (exchange->request.url == build::updateManifestUrl) continue;
        EXPECT_EQ(exchange->request.headers.get("X-TernHollow-Agent-Token"), first) << exchange->request.url;
    }

    // A save that the keyring finishes after the application has gone did not pair anything.
    delegate->commands().disconnect();
    loop.runUntilIdle();
    secrets.holding = true;
    Answer late;
    connect(second, late);
    // Destroys the delegate while the save is held. The keyring then finishes, but nothing is left
    // to use the connection, so the page hears that the app closed and not that it paired.
    delegate.reset();
    secrets.holding = false;
    secrets.releaseOldest();
    loop.runUntilIdle();
    EXPECT_EQ(late, Answer("Quillon closed."));
}

}  // namespace

namespace {

TEST_F(Delegate, TheUpdatersTextsReachTheCheckForUpdatesItem) {
    create({});
    app->launch();
    // The check at launch is quiet about a failure; the menu's check is not.
    loop.runUntilIdle();
    EXPECT_EQ(app->item(AppDelegate::updateItemId)->title, "Check for Updates");
    // The manifest request gets a 404 in both checks; only this one, asked for from the menu, puts
    // the failure into the title.
    delegate->checkUpdates();
    loop.runUntilIdle();
    EXPECT_EQ(app->item(AppDelegate::updateItemId)->title, "Update check failed");
    EXPECT_EQ(delegate->updateTitle(), "Update check failed");
}

}  // namespace
