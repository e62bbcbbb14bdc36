#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Defaults.h"
#include "base/Loop.h"
#include "commands/CommandsDialogs.h"
#include "commands/TernHollowCommands.h"
#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/HttpClient.h"
#include "platform/Menu.h"
#include "platform/SecretStore.h"
#include "platform/WebViewFactory.h"
#include "updater/AppUpdater.h"
#include "workspace/WorkspaceWindows.h"

namespace shell {

// The application delegate, root of ownership: it owns the remote-commands client from its
// creation and makes the window manager and the updater on first use. It runs the launch sequence,
// queues links that arrive before launching has finished and opens them after the windows are
// restored, answers a reopen, and never refuses termination. Every callback it hands out holds it
// weakly. Main thread only; make it with `create`.
class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
public:
    // The operating-system services the shell and its subsystems draw on.
    struct Platform {
        platform::Application& application;
        platform::Dialogs& dialogs;
        platform::WebViewFactory& webViews;
        platform::HttpClient& http;
        platform::SecretStore& secrets;
        commands::CommandsDialogs& commandsDialogs;
        // Opens a URL in the user's default application.
        std::function<void(const base::Url& url)> openUrl;
    };

    static constexpr base::Seconds welcomeDelay{1};

    // Menu item ids of the items the delegate and the remote-commands client own.
    static constexpr const char* updateItemId = "check-updates";
    static constexpr const char* loginItemId = "open-at-login";
    static constexpr const char* commandsItemId = "commands-configure";
    static constexpr const char* activityItemId = "commands-activity";
    static constexpr const char* quitItemId = "quit";

    // Makes the delegate and installs it as the application's delegate.
    static std::shared_ptr<AppDelegate> create(base::Defaults& defaults, Platform platform);

    AppDelegate(base::Defaults& defaults, Platform platform);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The application's events.
    void didFinishLaunching();
    void openLinks(const std::vector<std::string>& links);
    void reopen();
    void willTerminate();

    // Menu actions.
    void checkUpdates();
    void toggleLogin();
    void quit();

    commands::TernHollowCommands& commands() { return *commands_; }
    // The window manager and the updater, made on first use.
    workspace::WorkspaceWindows& workspace();
    updater::AppUpdater& updater();
    // Whether the window manager has been made; termination does not make it.
    bool hasWorkspace() const { return workspace_ != nullptr; }

    // Links received before launching finished; absent once it has.
    const std::optional<std::vector<std::string>>& pendingLinks() const { return pendingLinks_; }
    const std::string& updateTitle() const { return updateTitle_; }

private:
    // Where the launch checks moved or renamed the bundle, which then relaunches from there.
    std::optional<std::filesystem::path> launchCheckLocation();
    void finishLaunching(bool updates);
    std::vector<platform::Menu> mainMenu();
    void setUpdateTitle(std::string title);
    bool loginItemEnabled() const;
    void appAction(std::string action, commands::TernHollowCommands::Reply reply);
    void scheduleUpdateActivation();

    base::Defaults& defaults_;
    Platform platform_;
    std::unique_ptr<commands::TernHollowCommands> commands_;
    std::shared_ptr<workspace::WorkspaceWindows> workspace_;
    std::string updateTitle_ = "Check for Updates";
    std::unique_ptr<updater::AppUpdater> updater_;
    std::optional<std::vector<std::string>> pendingLinks_ = std::vector<std::string>{};
    base::Timer welcome_;
};

}  // namespace shell
