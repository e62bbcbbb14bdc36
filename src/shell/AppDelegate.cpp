#include "shell/AppDelegate.h"

#include <exception>
#include <utility>

#include "base/Error.h"
#include "base/Xdg.h"
#include "shell/ProcessGlobals.h"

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

AppDelegate::AppDelegate(base::Defaults& defaults, Platform platform)
    : defaults_(defaults),
      platform_(platform),
      commands_(std::make_unique<commands::TernHollowCommands>(platform.http, platform.secrets,
                                                               platform.commandsDialogs)) {}

AppDelegate::~AppDelegate() = default;

workspace::WorkspaceWindows& AppDelegate::workspace() {
    if (workspace_) return *workspace_;
    workspace_ = std::make_shared<workspace::WorkspaceWindows>(
        appVersion(), defaults_,
        workspace::WorkspaceWindows::Platform{platform_.application, platform_.dialogs, platform_.webViews,
                                              platform_.openUrl});
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    workspace_->localDiagnosticsOrigin = [weak]() -> std::optional<base::Url> {
        auto self = weak.lock();
        return self ? self->commands_->diagnosticsOrigin() : std::nullopt;
    };
    workspace_->connectLocal = [weak](const base::Url& origin, const std::string& token,
                                      std::function<void(std::optional<std::string>)> reply) {
        auto self = weak.lock();
        if (!self) {
            reply("Quillon closed.");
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
        platform_.http, appVersion(),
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

// The checks for a bundle run from a mounted volume or under its download name come with their
// own change; until then the application runs where it is.
std::optional<std::filesystem::path> AppDelegate::launchCheckLocation() { return std::nullopt; }

void AppDelegate::didFinishLaunching() {
    // A new location relaunches that copy instead of starting here.
    if (launchCheckLocation()) return;
    finishLaunching(true);
}

void AppDelegate::finishLaunching(bool updates) {
    auto& application = platform_.application;
    application.setMenu(mainMenu());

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
    commands_->start();
    application.setItemChecked(loginItemId, loginItemEnabled());
    if (updates) updater().start();

    workspace().adopt(application.arguments());
    workspace().restore();
    auto links = std::exchange(pendingLinks_, std::nullopt).value_or(std::vector<std::string>{});
    for (const auto& link : links) workspace().openSessionLink(link);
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

void AppDelegate::reopen() {
    if (!workspace().hasVisibleWindows()) workspace().show();
}

void AppDelegate::willTerminate() {
    // A window manager never made has nothing to save, and making it now would overwrite the
    // window list of the last run with an empty one.
    if (workspace_) {
        workspace_->setTerminating(true);
        workspace_->finishDiagnostics();
    }
    commands_->stop();
}

std::vector<platform::Menu> AppDelegate::mainMenu() {
    // The window manager's items belong in this menu, so it is made here.
    workspace();
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto run = [weak](void (AppDelegate::*action)()) {
        return [weak, action] {
            if (auto self = weak.lock()) ((*self).*action)();
        };
    };
    auto commandItem = [weak](const char* id, const commands::MenuItemState& state,
                              const commands::MenuItemState& (commands::TernHollowCommands::*item)() const) {
        return platform::MenuItem::action(id, state.title, [weak, item] {
            auto self = weak.lock();
            if (!self) return;
            const auto& current = ((*self->commands_).*item)();
            if (current.action) current.action();
        });
    };

    auto login = platform::MenuItem::action(loginItemId, "Open at Login", run(&AppDelegate::toggleLogin));
    login.checked = loginItemEnabled();
    return {platform::Menu{
        "Quillon",
        {
            platform::MenuItem::action(updateItemId, updateTitle_, run(&AppDelegate::checkUpdates)),
            platform::MenuItem::separator(),
            commandItem(commandsItemId, commands_->menu(), &commands::TernHollowCommands::menu),
            commandItem(activityItemId, commands_->activityMenu(), &commands::TernHollowCommands::activityMenu),
            login,
            platform::MenuItem::separator(),
            platform::MenuItem::action(quitItemId, "Quit Quillon", run(&AppDelegate::quit), platform::Shortcut{"q"}),
        },
    }};
}

void AppDelegate::setUpdateTitle(std::string title) {
    updateTitle_ = std::move(title);
    platform_.application.setItemTitle(updateItemId, updateTitle_);
}

bool AppDelegate::loginItemEnabled() const {
    std::error_code ignored;
    try {
        return std::filesystem::exists(base::xdg::configHome() / "autostart" / "com.ternhollow.companion.desktop",
                                       ignored);
    } catch (const base::Error&) {
        return false;
    }
}

// Restarting for a staged update comes with the restart when idle; a check is all there is now.
void AppDelegate::checkUpdates() { updater().check(true); }

// Writing and removing the autostart entry comes with the menu actions; the item shows its state.
void AppDelegate::toggleLogin() { platform_.application.setItemChecked(loginItemId, loginItemEnabled()); }

void AppDelegate::quit() {
    commands_->stop();
    platform_.application.terminate();
}

// The in-app actions (windows, close-window, restart, snapshot) come with their own change; until
// then every action is answered as unknown.
void AppDelegate::appAction(std::string, commands::TernHollowCommands::Reply reply) {
    reply(false, "Unknown app action. Use: windows, close-window <origin>, restart, snapshot [<origin>].");
}

// Activating an installed update once nothing is recording or running comes with the restart
// when idle; until then an installed update waits for the next launch.
void AppDelegate::scheduleUpdateActivation() {}

}  // namespace shell
