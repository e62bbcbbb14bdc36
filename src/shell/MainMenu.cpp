#include "shell/MainMenu.h"

#include <functional>

#include "shell/AppDelegate.h"
#include "shell/ProcessGlobals.h"

namespace shell {

namespace {

using platform::MenuItem;
using platform::Shortcut;

Shortcut key(std::string name) { return Shortcut{std::move(name)}; }
Shortcut shiftKey(std::string name) { return Shortcut{std::move(name), true, true}; }

}  // namespace

std::vector<platform::Menu> MainMenu::build(const std::weak_ptr<AppDelegate>& weak) {
    auto self = weak.lock();
    auto on = [weak](std::function<void(AppDelegate&)> action) {
        return [weak, action = std::move(action)] {
            if (auto delegate = weak.lock()) action(*delegate);
        };
    };
    auto item = [](const char* id, std::string title, std::function<void()> activate,
                   std::optional<Shortcut> shortcut = std::nullopt) {
        return MenuItem::action(id, std::move(title), std::move(activate), std::move(shortcut));
    };
    auto workspaceItem = [&](const char* id, std::string title, void (workspace::WorkspaceWindows::*action)(),
                             std::optional<Shortcut> shortcut = std::nullopt, bool enabled = true) {
        auto made = item(id, std::move(title), on([action](AppDelegate& d) { (d.workspace().*action)(); }), shortcut);
        made.enabled = enabled;
        return made;
    };
    // Keys of the Edit menu reach the focused page or field directly; a click runs the command there.
    auto editItem = [&](const char* id, std::string title, platform::EditCommand command, Shortcut shortcut) {
        auto made = item(id, std::move(title),
                         on([command](AppDelegate& d) { d.application().edit(command); }), shortcut);
        made.focusHandlesShortcut = true;
        return made;
    };
    auto keyWindow = [&](std::function<void(platform::Window&)> action) {
        return on([action = std::move(action)](AppDelegate& d) {
            if (auto* window = d.workspace().keyWindow()) action(*window);
        });
    };
    auto commandItem = [&](const char* id, const commands::MenuItemState& (commands::TernHollowCommands::*state)() const) {
        return item(id, (self->commands().*state)().title, on([state](AppDelegate& d) {
                        const auto& current = (d.commands().*state)();
                        if (current.action) current.action();
                    }));
    };

    auto login = item(AppDelegate::loginItemId, "Open at Login", on([](AppDelegate& d) { d.toggleLogin(); }));
    login.checked = self->loginItemEnabled();
    auto resetMicrophone = workspaceItem(resetMicrophoneItemId, "Reset Microphone Permission for This Stack",
                                         &workspace::WorkspaceWindows::resetMicrophonePermission);

    using WW = workspace::WorkspaceWindows;
    platform::Menu application{
        "Quillon",
        {
            item(aboutItemId, "About Quillon", on([](AppDelegate& d) { d.application().showAbout(appVersion()); })),
            item(AppDelegate::updateItemId, self->updateTitle(), on([](AppDelegate& d) { d.checkUpdates(); })),
            MenuItem::separator(),
            workspaceItem(addStackItemId, "Add Stack by Address\u2026", &WW::changeAddress),
            resetMicrophone,
            MenuItem::separator(),
            commandItem(AppDelegate::commandsItemId, &commands::TernHollowCommands::menu),
            commandItem(AppDelegate::activityItemId, &commands::TernHollowCommands::activityMenu),
            login,
            MenuItem::separator(),
            // Linux has no counterpart of hiding the other applications, so that item is left out.
            item(hideItemId, "Hide Quillon", on([](AppDelegate& d) { d.workspace().hideWindows(); }), key("h")),
            MenuItem::separator(),
            item(AppDelegate::quitItemId, "Quit Quillon", on([](AppDelegate& d) { d.quit(); }), key("q")),
        },
    };
    platform::Menu edit{
        "Edit",
        {
            editItem(undoItemId, "Undo", platform::EditCommand::undo, key("z")),
            editItem(redoItemId, "Redo", platform::EditCommand::redo, shiftKey("z")),
            MenuItem::separator(),
            editItem(cutItemId, "Cut", platform::EditCommand::cut, key("x")),
            editItem(copyItemId, "Copy", platform::EditCommand::copy, key("c")),
            editItem(pasteItemId, "Paste", platform::EditCommand::paste, key("v")),
            editItem(selectAllItemId, "Select All", platform::EditCommand::selectAll, key("a")),
            MenuItem::separator(),
            MenuItem::submenu("Find",
                              {
                                  workspaceItem(findItemId, "Find\u2026", &WW::findOnPage, key("f")),
                                  workspaceItem(findNextItemId, "Find Next", &WW::findNext, key("g")),
                                  workspaceItem(findPreviousItemId, "Find Previous", &WW::findPrevious, shiftKey("g")),
                                  workspaceItem(findSelectionItemId, "Use Selection for Find", &WW::findSelection,
                                                key("e")),
                              }),
        },
    };
    platform::Menu view{
        "View",
        {
            item(reloadItemId, "Reload", on([](AppDelegate& d) { d.reloadActiveWindow(); }), key("r")),
            // Command-Control-F has no Control form of its own (it would be Find's Ctrl+F); F11 is
            // the desktop's full-screen key.
            item(fullScreenItemId, "Enter Full Screen",
                 keyWindow([](platform::Window& window) { window.setFullscreen(!window.isFullscreen()); }),
                 Shortcut{"F11", false}),
        },
    };
    platform::Menu window{
        "Window",
        {
            workspaceItem(newWindowItemId, "New Quillon Window", &WW::newWindow, key("n")),
            workspaceItem(superVoiceItemId, "Super voice window", &WW::superVoiceWindow),
            workspaceItem(showWindowItemId, "Quillon Window", &WW::show, key("0")),
            item(minimizeItemId, "Minimize", keyWindow([](platform::Window& w) { w.minimize(); }), key("m")),
            item(closeItemId, "Close", on([](AppDelegate& d) { d.closeActiveWindow(); }), key("w")),
        },
    };
    return {std::move(application), std::move(edit), std::move(view), std::move(window)};
}

}  // namespace shell
