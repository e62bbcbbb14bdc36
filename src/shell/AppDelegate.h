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
#include "platform/ArchiveExtractor.h"
#include "platform/Desktop.h"
#include "platform/Dialogs.h"
#include "platform/FileManager.h"
#include "platform/FolderExchange.h"
#include "platform/HttpClient.h"
#include "platform/LoginItem.h"
#include "platform/Menu.h"
#include "platform/NetworkPathMonitor.h"
#include "platform/ProcessStarter.h"
#include "platform/SecretStore.h"
#include "platform/WebViewFactory.h"
#include "shell/AfterFirstFrame.h"
#include "shell/AppActions.h"
#include "shell/LaunchChecks.h"
#include "shell/RestartWhenIdle.h"
#include "shell/StillRunningNotice.h"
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
        platform::ArchiveExtractor& archives;
        platform::FolderExchange& folders;
        // Opens a URL in the user's default application.
        std::function<void(const base::Url& url)> openUrl;
        // Without these the launch checks, relaunching and the login item do nothing.
        platform::FileManager* files = nullptr;
        platform::ProcessStarter* processes = nullptr;
        platform::LoginItem* loginItem = nullptr;
        // The running bundle's folder; none when the program runs outside a bundle.
        std::optional<std::filesystem::path> bundle{};
        // Writes a line to the system log.
        std::function<void(const std::string& line)> log{};
        // Icons and recent files of the desktop; may be null.
        platform::Desktop* desktop = nullptr;
        // Makes a monitor of the network path; without it no path is ever reported.
        std::function<std::unique_ptr<platform::NetworkPathMonitor>()> networkMonitor = {};
        // Handed to the window manager's diagnostics.
        diagnostics::DiagnosticsPlatform diagnostics{};
        // What the voice registry is made with; without it pages cannot dictate.
        std::function<voice::VoiceRecorders::Services()> voice = {};
        // Makes the desktop know the running bundle (its entry, the link handler); may be empty.
        std::function<void()> integrateWithDesktop = {};
    };

    static constexpr const char* moveFailedTitle = "Open Quillon from Applications to finish";
    static constexpr const char* restartFailedTitle = "Update installed \u00b7 quit and reopen to finish";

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
    void reloadActiveWindow();
    void closeActiveWindow();
    void quit();

    // Relaunches from the bundle now, with the windows saved to reopen.
    void restart();
    // Starts the script that reopens `bundle` once this process has ended, and terminates; calls
    // `failed` instead, going on here, when the script cannot start.
    void relaunch(const std::filesystem::path& bundle, const std::vector<std::string>& arguments,
                  std::function<void()> failed);

    platform::Application& application() { return platform_.application; }
    RestartWhenIdle& restartWhenIdle() { return restartWhenIdle_; }
    bool loginItemEnabled() const;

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
    // The launch checks ask before moving a bundle that runs from a download, so that start waits.
    base::Task<void> launchFromDownload();
    // Relaunches from where the launch checks moved or renamed the bundle, else starts here.
    void afterLaunchChecks(std::optional<std::filesystem::path> location);
    void finishLaunching(bool updates);
    void setUpdateTitle(std::string title);
    void appAction(std::string action, commands::TernHollowCommands::Reply reply);
    void scheduleUpdateActivation();
    bool commandsIdle() const;

    base::Defaults& defaults_;
    Platform platform_;
    std::unique_ptr<commands::TernHollowCommands> commands_;
    std::shared_ptr<workspace::WorkspaceWindows> workspace_;
    std::string updateTitle_ = "Check for Updates";
    std::unique_ptr<updater::AppUpdater> updater_;
    std::optional<std::vector<std::string>> pendingLinks_ = std::vector<std::string>{};
    base::Timer welcome_;
    RestartWhenIdle restartWhenIdle_;
    AppActions actions_;
    StillRunningNotice stillRunning_;
    std::optional<LaunchChecks> launchChecks_;
    base::Task<void> launching_;
    // Last, so that its work never runs once the rest is being destroyed.
    AfterFirstFrame afterFirstFrame_;
};

}  // namespace shell
