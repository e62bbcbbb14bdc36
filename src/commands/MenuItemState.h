#pragma once

#include <functional>
#include <string>

namespace commands {

// A menu item as its owner keeps it: the title to show and what choosing it does. The main menu
// reads both; only the owner changes them.
struct MenuItemState {
    std::string title;
    std::function<void()> action;
};

}  // namespace commands
