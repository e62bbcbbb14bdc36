/*
 * Checks what a launch does about the place and name of its own bundle. The first suite asks
 * LaunchChecks alone whether a path counts as a download. The second runs whole launches: a
 * downloaded copy offers to move itself, an old bundle name is replaced, and the launch ends in a
 * relaunch of another bundle or in a start here. Each row of its table states the files, failures
 * and button going in, and the file operations, log lines, alerts and outcome expected.
 */
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/LaunchChecks.h"
#include "shell/ShellFixture.h"

namespace {

using shell::AppDelegate;
using shell::LaunchChecks;
using testing::ElementsAre;

const std::filesystem::path home = "/home/ada";
const std::filesystem::path downloads = "/home/ada/Downloads";
const std::filesystem::path installed = "/home/ada/Applications/Quillon.app";

struct Location {
    const char* name;
    std::filesystem::path bundle;
    bool readOnly = false;
    bool inDownload = false;
};

class Locations : public testing::TestWithParam<Location> {};

TEST_P(Locations, AreDownloadsOnlyOnVolumesReadOnlySystemsAndTheDownloadFolder) {
    testing_support::FakeFileManager files;
    testing_support::FakeDialogs dialogs;
    // Marks the bundle's folder as a read-only volume, so "/opt/image" makes its bundle a download
    // although the path alone would not.
    if (GetParam().readOnly) files.readOnlyVolumes.insert(GetParam().bundle.parent_path());
    LaunchChecks checks({dialogs, files, {}}, {GetParam().bundle, home, downloads});
    EXPECT_EQ(checks.inDownload(), GetParam().inDownload);
}

// Paths are matched by whole components after dots are resolved. "/mediathek" only shares its
// first letters with "/media", and "/home/ada/Downloads/../Quillon.app" is really
// "/home/ada/Quillon.app", outside the download folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, Locations,
    testing::Values(Location{"media", "/media/ada/QUILLON/Quillon.app", false, true},
                    Location{"runMedia", "/run/media/ada/QUILLON/TernHollow.app", false, true},
                    Location{"mnt", "/mnt/Quillon.app", false, true},
                    Location{"mediaLookalike", "/mediathek/Quillon.app", false, false},
                    Location{"readOnly", "/opt/image/Quillon.app", true, true},
                    Location{"downloadFolder", "/home/ada/Downloads/q/Quillon.app", false, true},
                    Location{"dotsOutOfTheDownloads", "/home/ada/Downloads/../Quillon.app", false, false},
                    Location{"installed", installed, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The whole launch with its checks: offer, copy or adopt, then relaunch or start here.
struct LaunchCase {
    const char* name{};
    std::filesystem::path bundle{};
    std::string button{};  // the offer's answer; "" when no offer may come
    std::set<std::filesystem::path> present{};  // files there before the launch
    // Keyed by the operation as the file manager writes it, such as "move A B", with the error
    // text it fails with.
    std::map<std::string, std::string> failures{};
    bool startFails = false;
    std::vector<std::string> operations{};    // what the files saw, in order
    std::optional<std::filesystem::path> relaunched{};  // the bundle the relaunch opens
    std::vector<std::string> logged{};
    std::vector<std::string> alerts{};        // messages of the alerts shown, in order
    bool started = false;                   // the application started here
    bool updater = true;                    // ... with its updater
};

class Launch : public shell_test::ShellFixture, public testing::WithParamInterface<LaunchCase> {};

TEST_P(Launch, EndsInARelaunchOrAStartHere) {
    // "@apps" in the table is ~/Applications of the fixture's home.
    auto c = GetParam();
    const std::string apps = (homeFolder() / "Applications").string();
    auto resolve = [&](std::string text) {
        // Replaces the five characters of "@apps" until none is left: "create @apps" becomes
        // "create " and the Applications path. This ends because the inserted path does not
        // contain the marker.
        for (auto at = text.find("@apps"); at != std::string::npos; at = text.find("@apps")) text.replace(at, 5, apps);
        return text;
    };
    for (auto& line : c.operations) line = resolve(line);
    for (auto& line : c.logged) line = resolve(line);
    if (c.relaunched) c.relaunched = resolve(c.relaunched->string());
    for (const auto& path : c.present) files.paths.insert(resolve(path.string()));
    for (const auto& [line, text] : c.failures) files.failures[resolve(line)] = text;
    processes.failing = c.startFails;
    // The space inside the origin shows that an argument reaches the relaunch as one word. Files,
    // failures and the process setting are prepared above because the checks run during launch.
    create({"--ternhollow-origin", "https://a.example/ x"}, c.bundle);
    app->launch();
    if (!c.button.empty()) {
        ASSERT_EQ(dialogs.open.size(), 1u);
        EXPECT_EQ(dialogs.last()->alert->informative,
                  "Quillon is running from the download, so it can\u2019t keep itself up to date.");
        dialogs.press(c.button);
        loop.runUntilIdle();
        // A second alert is open only when the copy failed; it has to be dismissed before the
        // start can be checked.
        if (!dialogs.open.empty()) {
            dialogs.press("OK");
            loop.runUntilIdle();
        }
    }
    std::vector<std::string> alerts;
    for (const auto& alert : dialogs.shown) alerts.push_back(alert.message);
    // Also covers the rows without a button: their expected list is empty, so an unexpected offer
    // fails here.
    EXPECT_EQ(alerts, c.alerts);
    // Failed operations are recorded too, so a row whose copy or move fails still lists that
    // operation.
    EXPECT_EQ(files.done, c.operations);
    EXPECT_EQ(logged, c.logged);
    // With startFails set, relaunched names the bundle that was to be opened, yet no process may
    // be recorded.
    if (c.relaunched && !c.startFails) {
        ASSERT_EQ(processes.started.size(), 1u);
        const auto& words = processes.started[0].arguments;
        // The launch arguments without the program, each one word after the bundle.
        EXPECT_THAT(std::vector<std::string>(words.begin() + 5, words.end()),
                    ElementsAre(c.relaunched->string(), "--ternhollow-origin", "https://a.example/ x"));
        EXPECT_EQ(app->terminations, 1);
    } else {
        EXPECT_TRUE(processes.started.empty());
    }
    // Menus are built only by a start here, so their presence tells the two outcomes apart.
    EXPECT_EQ(!app->menus.empty(), c.started);
    if (c.started) {
        // The launch's update check (an empty pass here) shows only in the item's title.
        EXPECT_EQ(app->item(AppDelegate::updateItemId)->title,
                  c.updater ? "Check for Updates" : AppDelegate::moveFailedTitle);
    }
}

// An existing copy in Applications is opened as it is, without copying or renaming. Where a bundle
// takes the name Quillon.app, one already there goes to the trash before the move. Declining the
// offer does not stop the renaming. If the rename fails, the app starts with its updater, since
// its bundle is where it was. If the rename works but the relaunch does not start, the running
// app's bundle has moved away under it, and it goes on without the updater.
INSTANTIATE_TEST_SUITE_P(
    Cases, Launch,
    testing::Values(
        LaunchCase{.name = "installedPassesWithoutADialog",
                   .bundle = "/opt/apps/Quillon.app",
                   .started = true},
        LaunchCase{.name = "notNowStartsHere",
                   .bundle = "/media/ada/Q/Quillon.app",
                   .button = "Not Now",
                   .alerts = {"Move Quillon to Applications?"},
                   .started = true},
        LaunchCase{.name = "anInstalledCopyIsStartedInstead",
                   .bundle = "/media/ada/Q/Quillon.app",
                   .button = "Move to Applications",
                   .present = {"@apps/TernHollow.app"},
                   .relaunched = "@apps/TernHollow.app",
                   .alerts = {"Move Quillon to Applications?"}},
        LaunchCase{.name = "copiedIntoApplications",
                   .bundle = "/media/ada/Q/Quillon.app",
                   .button = "Move to Applications",
                   .operations = {"create @apps", "copy /media/ada/Q/Quillon.app @apps/Quillon.app"},
                   .relaunched = "@apps/Quillon.app",
                   .alerts = {"Move Quillon to Applications?"}},
        LaunchCase{.name = "copyFailureIsLoggedAndShown",
                   .bundle = "/media/ada/Q/Quillon.app",
                   .button = "Move to Applications",
                   .failures = {{"copy /media/ada/Q/Quillon.app @apps/Quillon.app", "No space left on device"}},
                   .operations = {"create @apps", "copy /media/ada/Q/Quillon.app @apps/Quillon.app"},
                   .logged = {"Quillon could not copy itself to @apps: No space left on device"},
                   .alerts = {"Move Quillon to Applications?", "Quillon could not be moved"},
                   .started = true},
        LaunchCase{.name = "theDownloadNameIsAdopted",
                   .bundle = "/opt/apps/TernHollow.app",
                   .present = {"/opt/apps/TernHollow.app", "/opt/apps/Quillon.app"},
                   .operations = {"trash /opt/apps/Quillon.app", "move /opt/apps/TernHollow.app /opt/apps/Quillon.app"},
                   .relaunched = "/opt/apps/Quillon.app"},
        LaunchCase{.name = "aRenameFailureIsLoggedAndStartsHere",
                   .bundle = "/opt/apps/TernHollow.app",
                   .failures = {{"move /opt/apps/TernHollow.app /opt/apps/Quillon.app", "Permission denied"}},
                   .operations = {"move /opt/apps/TernHollow.app /opt/apps/Quillon.app"},
                   .logged = {"Quillon could not rename /opt/apps/TernHollow.app: Permission denied"},
                   .started = true},
        LaunchCase{.name = "aDownloadedCopyDeclinedStillTakesItsName",
                   .bundle = "/media/ada/Q/TernHollow.app",
                   .button = "Not Now",
                   .operations = {"move /media/ada/Q/TernHollow.app /media/ada/Q/Quillon.app"},
                   .relaunched = "/media/ada/Q/Quillon.app",
                   .alerts = {"Move Quillon to Applications?"}},
        LaunchCase{.name = "aRelaunchThatCannotStartGoesOnWithoutTheUpdater",
                   .bundle = "/opt/apps/TernHollow.app",
                   .startFails = true,
                   .operations = {"move /opt/apps/TernHollow.app /opt/apps/Quillon.app"},
                   .relaunched = "/opt/apps/Quillon.app",
                   .started = true,
                   .updater = false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
