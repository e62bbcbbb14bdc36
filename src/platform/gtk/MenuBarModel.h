#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Menu.h"

namespace platform::gtk {

// The menu bar of a GtkApplication: a GMenu built from menu records, one application action
// ("app." + item id) per item, the items' shortcuts as the application's accelerators. Items keep
// their place when their title, enabled or checked state changes. Main thread only.
class MenuBarModel {
public:
    explicit MenuBarModel(GtkApplication* application);
    ~MenuBarModel();
    MenuBarModel(const MenuBarModel&) = delete;
    MenuBarModel& operator=(const MenuBarModel&) = delete;

    // Replaces the whole menu bar; throws std::invalid_argument (changing nothing) for a missing,
    // malformed or repeated id, or a shortcut GTK cannot parse.
    void set(std::vector<Menu> menus);
    void setTitle(const std::string& id, const std::string& title);
    void setEnabled(const std::string& id, bool enabled);
    void setChecked(const std::string& id, bool checked);

    GMenuModel* model() const { return G_MENU_MODEL(bar_); }

    // Throws std::invalid_argument for what `set` would refuse.
    static void check(const std::vector<Menu>& menus);

    // The accelerator text GTK uses for a shortcut, e.g. "<Control><Shift>g".
    static std::string accelerator(const Shortcut& shortcut);

private:
    struct Entry {
        GMenu* section = nullptr;  // the section holding the item, owned by the bar
        int position = 0;
        std::string title;
        std::string shownAccelerator;  // a shortcut the focused widget handles
        GSimpleAction* action = nullptr;
        std::function<void()> activate;
    };

    static void validate(const std::vector<MenuItem>& items, std::map<std::string, bool>& seen);
    GMenu* build(std::vector<MenuItem>& items);
    void add(GMenu* section, MenuItem& item);
    void clear();
    GMenuItem* makeItem(const std::string& id, const Entry& entry) const;
    Entry* find(const std::string& id);

    GtkApplication* application_;
    GMenu* bar_;
    std::map<std::string, Entry> entries_;
};

}  // namespace platform::gtk
