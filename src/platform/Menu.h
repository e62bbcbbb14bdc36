#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// A keyboard shortcut of a menu item. The primary modifier is Control here (Command on a Mac
// keyboard); `alt` is the key that Mac keyboards call Option.
struct Shortcut {
    std::string key;  // a key name: "q", "0", "F11"
    bool primary = true;
    bool shift = false;
    bool alt = false;

    bool operator==(const Shortcut&) const = default;
};

// One entry of a menu: an item that runs an action, a separator, or a submenu. Items are named by
// `id` (letters, digits and '-', unique in the whole menu bar) so that their title, enabled
// and checked state can change later.
struct MenuItem {
    enum class Kind { action, separator, submenu };

    Kind kind = Kind::action;
    std::string id;
    std::string title;
    std::optional<Shortcut> shortcut;
    // The shortcut is only shown: its key goes to the widget with the keyboard focus (a page, a
    // text field), which handles it itself, as for Cut, Copy and Paste.
    bool focusHandlesShortcut = false;
    std::function<void()> activate;
    bool enabled = true;
    std::optional<bool> checked;  // set for an item that shows a check mark
    std::vector<MenuItem> items;  // the entries of a submenu

    static MenuItem action(std::string id, std::string title, std::function<void()> activate,
                           std::optional<Shortcut> shortcut = std::nullopt) {
        MenuItem item;
        item.id = std::move(id);
        item.title = std::move(title);
        item.activate = std::move(activate);
        item.shortcut = std::move(shortcut);
        return item;
    }

    static MenuItem separator() {
        MenuItem item;
        item.kind = Kind::separator;
        return item;
    }

    static MenuItem submenu(std::string title, std::vector<MenuItem> items) {
        MenuItem item;
        item.kind = Kind::submenu;
        item.title = std::move(title);
        item.items = std::move(items);
        return item;
    }
};

// One menu of the menu bar.
struct Menu {
    std::string title;
    std::vector<MenuItem> items;
};

}  // namespace platform
