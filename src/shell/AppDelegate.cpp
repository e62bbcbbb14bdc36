#include "shell/AppDelegate.h"

#include <exception>
#include <utility>

#include "base/Error.h"
#include "base/Xdg.h"
#include "shell/MainMenu.h"
#include "shell/ProcessGlobals.h"
#include "shell/Relauncher.h"

namespace shell {

std::shared_ptr<AppDelegate> AppDelegate::create(base::Defaults& defaults, Platform platform) {
    auto delegate = std::make_shared<AppDelegate>(defaults, platform);
    std::weak_ptr<AppDelegate> weak = delegate;
    auto& application = platform.application;
    application.finishedLaunching = [weak] {
        if (auto self = weak.lock()) self->didFinishLaunching();
    };
    application.openLinks = [weak](const std::vector<std::string>& links) {
        if (auto self = weak.lock()) self->openLinks(links);
    };
    application.reopen = [weak](const std::vector<std::string>&) {
        if (auto self = weak.lock()) self->reopen();
    };
    application.willTerminate = [weak] {
        if (auto self = weak.lock()) self->willTerminate();
    };
    return delegate;
}

namespace {

std::filesystem::path homeOrEmpty() {
    try {
        return base::xdg::home();
    } catch (const base::Error&) {
        return {};
    }
}

}  // namespace

// The restart and notice hooks hold `this`: both are members, and the notice's buttons do nothing
// once it has gone.
AppDelegate::AppDelegate(base::Defaults& defaults, Platform platform)
    : defaults_(defaults),
      platform_(platform),
      commands_(std::make_unique<commands::TernHollowCommands>(platform.http, platform.secrets,
                                                               platform.commandsDialogs)),
      restartWhenIdle_(RestartWhenIdle::Hooks{
          .stagedVersion = [this] { return updater().updates().stagedVersion(); },
          .updatePassRunning = [this] { return updater().updates().busy(); },
          .commandsIdle = [this] { return commandsIdle(); },
          .windowsReady = [this](std::function<void(bool)> done) { workspace().canRestartForUpdate(std::move(done)); },
          .setUpdateTitle = [this](const std::string& title) { setUpdateTitle(title); },
          .restart = [this] { restart(); },
      }),
      actions_([this] { restartWhenIdle_.requestRestart(); }, homeOrEmpty()),
      stillRunning_(platform.application, StillRunningNotice::Hooks{
                                              .paired = [this] { return commands_->token().has_value(); },
                                              .open = [this] { reopen(); },
                                              .quit = [this] { quit(); },
                                          }),
      afterFirstFrame_(platform.application) {
    if (platform_.bundle && platform_.files) {
        std::filesystem::path downloads;
        try {
            downloads = base::xdg::downloadDir();
        } catch (const base::Error&) {
        }
        launchChecks_.emplace(LaunchChecks::Platform{platform_.dialogs, *platform_.files, platform_.log},
                              LaunchChecks::Places{*platform_.bundle, homeOrEmpty(), downloads});
    }
}

AppDelegate::~AppDelegate() = default;

workspace::WorkspaceWindows& AppDelegate::workspace() {
    if (workspace_) return *workspace_;
    workspace_ = std::make_shared<workspace::WorkspaceWindows>(
        appVersion(), defaults_,
        workspace::WorkspaceWindows::Platform{platform_.application, platform_.dialogs, platform_.webViews,
                                              platform_.openUrl, platform_.desktop, &platform_.http,
                                              platform_.networkMonitor, platform_.diagnostics, platform_.voice});
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    workspace_->localDiagnosticsOrigin = [weak]() -> std::optional<base::Url> {
        auto self = weak.lock();
        return self ? self->commands_->diagnosticsOrigin() : std::nullopt;
    };
    workspace_->windowShown = [weak] {
        if (auto self = weak.lock()) self->stillRunning_.windowShown();
    };
    workspace_->lastWindowClosed = [weak] {
        if (auto self = weak.lock()) self->stillRunning_.lastWindowClosed();
    };
    workspace_->connectLocal = [weak](const base::Url& origin, const std::string& token,
                                      std::function<void(std::optional<std::string>)> reply) {
        auto self = weak.lock();
        if (!self) {
            reply("Quillon closed.");
            return;
        }
        // The stored pairing is read after the first frame; a page that pairs sooner waits for
        // it, so that it learns of a pairing made before.
        self->afterFirstFrame_.runNow();
        if (const auto& restoring = self->commands_->restoring(); restoring.valid() && !restoring.done()) {
            restoring.onDone([weak, origin, token, reply] {
                if (auto self = weak.lock()) {
                    self->workspace().connectLocal(origin, token, reply);
                } else {
                    reply("Quillon closed.");
                }
            });
            return;
        }
        if (self->commands_->token() || self->commands_->runner()) {
            reply(std::string(commands::TernHollowCommands::alreadyConnectedText));
            return;
        }
        auto saving = self->commands_->saveConnection(origin, token);
        saving.onDone([weak, saving, reply] {
            // The keyring write took its time; a pairing saved by an agent that has gone is not live.
            if (!saving.failed()) {
                reply(weak.expired() ? std::optional<std::string>("Quillon closed.") : std::nullopt);
                return;
            }
            try {
                std::rethrow_exception(saving.error());
            } catch (const base::Error& error) {
                reply(error.message());
            } catch (...) {
                reply("Quillon closed.");
            }
        });
    };
    return *workspace_;
}

updater::AppUpdater& AppDelegate::updater() {
    if (updater_) return *updater_;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    updater_ = std::make_unique<updater::AppUpdater>(
        updater::AppUpdater::Platform{platform_.http, platform_.archives, platform_.folders},
        updater::UpdateSettings::standard(platform_.bundle), appVersion(),
        [weak](std::string text) {
            // Progress may come from the updater's own threads; the menu is the main thread's.
            base::mainLoop().post([weak, text = std::move(text)]() mutable {
                if (auto self = weak.lock()) self->setUpdateTitle(std::move(text));
            });
        },
        [weak] {
            if (auto self = weak.lock()) self->scheduleUpdateActivation();
        });
    return *updater_;
}

void AppDelegate::didFinishLaunching() {
    if (!launchChecks_) {
        finishLaunching(true);
        return;
    }
    if (launchChecks_->inDownload()) {
        launching_ = launchFromDownload();
        return;
    }
    afterLaunchChecks(launchChecks_->adoptBundleName());
}

base::Task<void> AppDelegate::launchFromDownload() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto moved = co_await launchChecks_->offerMoveToApplications();
    auto self = weak.lock();
    if (!self) co_return;
    self->afterLaunchChecks(moved ? moved : self->launchChecks_->adoptBundleName());
}

void AppDelegate::afterLaunchChecks(std::optional<std::filesystem::path> location) {
    if (!location) {
        finishLaunching(true);
        return;
    }
    auto arguments = platform_.application.arguments();
    if (!arguments.empty()) arguments.erase(arguments.begin());
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    relaunch(*location, arguments, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->finishLaunching(false);
        self->setUpdateTitle(moveFailedTitle);
    });
}

void AppDelegate::relaunch(const std::filesystem::path& bundle, const std::vector<std::string>& arguments,
                           std::function<void()> failed) {
    if (!platform_.processes || !Relauncher(*platform_.processes).start(bundle, arguments)) {
        failed();
        return;
    }
    commands_->stop();
    platform_.application.terminate();
}

void AppDelegate::restart() {
    restartWhenIdle_.stop();
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto failed = [weak] {
        if (auto self = weak.lock()) self->setUpdateTitle(restartFailedTitle);
    };
    if (!platform_.bundle) {
        failed();
        return;
    }
    relaunch(*platform_.bundle, workspace().resumeArguments(), failed);
}

void AppDelegate::finishLaunching(bool updates) {
    auto& application = platform_.application;
    // The window manager's items belong in this menu, so it is made here.
    workspace();
    application.setMenu(MainMenu::build(weak_from_this()));

    std::weak_ptr<AppDelegate> weak = weak_from_this();
    commands_->appAction = [weak](std::string action, commands::TernHollowCommands::Reply reply) {
        if (auto self = weak.lock()) {
            self->appAction(std::move(action), std::move(reply));
        } else {
            reply(false, "The app is shutting down.");
        }
    };
    commands_->menuChanged = [weak] {
        if (auto self = weak.lock()) self->platform_.application.setItemTitle(commandsItemId, self->commands_->menu().title);
    };
    application.setItemChecked(loginItemId, loginItemEnabled());
    // What the first page does not need waits until its window has drawn: the held preference
    // writes, the keyring read of a stored pairing, the update check and the desktop's entry.
    afterFirstFrame_.add([this] { defaults_.releaseWrites(); });
    afterFirstFrame_.add([this] { commands_->start(); });
    if (updates) afterFirstFrame_.add([this] { updater().start(); });
    if (platform_.integrateWithDesktop) afterFirstFrame_.add(platform_.integrateWithDesktop);

    workspace().adopt(application.arguments());
    workspace().restore();
    auto links = std::exchange(pendingLinks_, std::nullopt).value_or(std::vector<std::string>{});
    for (const auto& link : links) workspace().openSessionLink(link);
    // The windows are the application's only presence on this desktop, so a launch that restored
    // none shows the current stack's, as a reopen does; with no stack the welcome follows.
    if (!workspace().hasVisibleWindows() && workspace().origin()) workspace().show();
    afterFirstFrame_.start();
    welcome_ = base::mainLoop().after(welcomeDelay, [weak] {
        if (auto self = weak.lock()) self->workspace().welcomeIfNeeded();
    });
}

void AppDelegate::openLinks(const std::vector<std::string>& links) {
    if (pendingLinks_) {
        pendingLinks_->insert(pendingLinks_->end(), links.begin(), links.end());
        return;
    }
    for (const auto& link : links) workspace().openSessionLink(link);
}

// Launching the application again brings back the windows Hide hid, else its most recent window.
void AppDelegate::reopen() { workspace().show(); }

void AppDelegate::willTerminate() {
    defaults_.releaseWrites();
    // A window manager never made has nothing to save, and making it now would overwrite the
    // window list of the last run with an empty one.
    if (workspace_) {
        workspace_->setTerminating(true);
        workspace_->finishDiagnostics();
    }
    commands_->stop();
}

void AppDelegate::setUpdateTitle(std::string title) {
    updateTitle_ = std::move(title);
    platform_.application.setItemTitle(updateItemId, updateTitle_);
}

bool AppDelegate::loginItemEnabled() const { return platform_.loginItem && platform_.loginItem->enabled(); }

void AppDelegate::checkUpdates() {
    // An update already installed restarts at once, whatever runs.
    if (updater().updates().stagedVersion()) {
        restart();
        return;
    }
    updater().check(true);
}

void AppDelegate::toggleLogin() {
    if (auto* login = platform_.loginItem) {
        try {
            if (login->enabled()) {
                login->disable();
            } else {
                login->enable();
            }
        } catch (const base::Error& error) {
            platform::Alert alert;
            alert.style = platform::AlertStyle::warning;
            alert.message = "Login item failed";
            alert.informative = error.message();
            platform_.dialogs.alert(nullptr, std::move(alert), [](platform::AlertAnswer) {});
        }
    }
    platform_.application.setItemChecked(loginItemId, loginItemEnabled());
}

void AppDelegate::reloadActiveWindow() { workspace().reload(); }

void AppDelegate::closeActiveWindow() {
    if (auto* window = workspace().keyWindow()) window->performClose();
}

void AppDelegate::quit() {
    commands_->stop();
    platform_.application.terminate();
}

void AppDelegate::appAction(std::string action, commands::TernHollowCommands::Reply reply) {
    actions_.perform(action, workspace(), std::move(reply));
}

void AppDelegate::scheduleUpdateActivation() { restartWhenIdle_.schedule(); }

bool AppDelegate::commandsIdle() const {
    return !commands_->runner() && !commands_->active() && !commands_->pendingResult() && !commands_->appActionPending();
}

}  // namespace shell
