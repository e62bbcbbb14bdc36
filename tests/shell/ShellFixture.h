/*
 * Builds an application delegate whose services are fakes held as members, so a test can drive it
 * and inspect every effect. A test calls create() and then launch(), or launchWithWindow() for
 * both, and afterwards reads the fakes. The delegate refers to these members, so it is released
 * before them, and the loop then finishes what is left.
 */
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Defaults.h"
#include "commands/FakeCommandsDialogs.h"
#include "shell/AppDelegate.h"
#include "support/FakeApplication.h"
#include "support/FakeArchiveExtractor.h"
#include "support/FakeDialogs.h"
#include "support/FakeFileManager.h"
#include "support/FakeFolderExchange.h"
#include "support/FakeHttpClient.h"
#include "support/FakeLoginItem.h"
#include "support/FakeProcessStarter.h"
#include "support/FakeSecretStore.h"
#include "support/FakeWebView.h"
#include "support/ManualLoop.h"
#include "support/TempHome.h"
#include "support/TestUrl.h"

namespace shell_test {

// An application delegate over fakes of every service, with the shell's own services (files,
// process start, login item) and, when asked, a bundle it runs from.
class ShellFixture : public testing::Test {
protected:
    void TearDown() override {
        // Released while the application and the fakes still exist; the loop then runs whatever
        // work the release left queued.
        delegate.reset();
        loop.runUntilIdle();
    }

    void create(std::vector<std::string> arguments = {}, std::optional<std::filesystem::path> bundle = std::nullopt) {
        // The program name comes first, as in argv, so callers pass only the real arguments.
        arguments.insert(arguments.begin(), "TernHollowCompanion");
        app = std::make_unique<testing_support::FakeApplication>(arguments);
        shell::AppDelegate::Platform services{*app, dialogs, views, http, secrets, commandsDialogs, archives, folders, {}};
        services.files = &files;
        services.processes = &processes;
        services.loginItem = &loginItem;
        services.bundle = std::move(bundle);
        services.log = [this](const std::string& line) { logged.push_back(line); };
        delegate = shell::AppDelegate::create(defaults, services);
    }

    // Launches with one page window of a saved stack open.
    void launchWithWindow(const std::string& origin) {
        create({"--ternhollow-origin", origin});
        app->launch();
        // A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_EQ(app->windows().size(), 1u);
    }

    // Views count in order of creation; at() throws on a wrong index instead of reading past the
    // end.
    testing_support::FakeWebView& view(size_t i) { return *views.created.at(i); }
    std::filesystem::path homeFolder() const { return home.home(); }

    testing_support::ManualLoop loop;
    // Must stay above defaults, whose path is built from it during construction.
    testing_support::TempHome home;
    base::Defaults defaults{home.configHome() / "Quillon" / "defaults.json"};
    std::unique_ptr<testing_support::FakeApplication> app;
    testing_support::FakeDialogs dialogs;
    testing_support::FakeWebViewFactory views;
    testing_support::FakeHttpClient http;
    testing_support::FakeSecretStore secrets;
    commands_test::FakeCommandsDialogs commandsDialogs;
    testing_support::FakeArchiveExtractor archives;
    testing_support::FakeFolderExchange folders;
    testing_support::FakeFileManager files;
    testing_support::FakeProcessStarter processes;
    testing_support::FakeLoginItem loginItem;
    std::vector<std::string> logged;
    std::shared_ptr<shell::AppDelegate> delegate;
};

}  // namespace shell_test
