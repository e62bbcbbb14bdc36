#include "platform/gtk/MenuBarModel.h"

#include <stdexcept>

namespace platform::gtk {

MenuBarModel::MenuBarModel(GtkApplication* application) : application_(application), bar_(g_menu_new()) {}

MenuBarModel::~MenuBarModel() {
    clear();
    g_object_unref(bar_);
}

std::string MenuBarModel::accelerator(const Shortcut& shortcut) {
    std::string text;
    if (shortcut.primary) text += "<Control>";
    if (shortcut.shift) text += "<Shift>";
    if (shortcut.alt) text += "<Alt>";
    return text + shortcut.key;
}

void MenuBarModel::validate(const std::vector<MenuItem>& items, std::map<std::string, bool>& seen) {
    for (const auto& item : items) {
        switch (item.kind) {
        case MenuItem::Kind::separator:
            break;
        case MenuItem::Kind::submenu:
            validate(item.items, seen);
            break;
        case MenuItem::Kind::action:
            // A dot would make the id a detailed action name of another group.
            if (item.id.empty() || item.id.find('.') != std::string::npos || !g_action_name_is_valid(item.id.c_str())) {
                throw std::invalid_argument("menu item id “" + item.id + "” is not a valid action name");
            }
            if (!seen.emplace(item.id, true).second) {
                throw std::invalid_argument("menu item id “" + item.id + "” is used twice");
            }
            if (item.shortcut) {
                guint key = 0;
                GdkModifierType mods{};
                if (!gtk_accelerator_parse(accelerator(*item.shortcut).c_str(), &key, &mods) || key == 0) {
                    throw std::invalid_argument("shortcut of “" + item.id + "” is not a key GTK knows");
                }
            }
            break;
        }
    }
}

void MenuBarModel::check(const std::vector<Menu>& menus) {
    std::map<std::string, bool> seen;
    for (const auto& menu : menus) validate(menu.items, seen);
}

void MenuBarModel::set(std::vector<Menu> menus) {
    check(menus);
    clear();
    for (auto& menu : menus) {
        GMenu* submenu = build(menu.items);
        g_menu_append_submenu(bar_, menu.title.c_str(), G_MENU_MODEL(submenu));
        g_object_unref(submenu);
    }
}

GMenu* MenuBarModel::build(std::vector<MenuItem>& items) {
    // Separators become the boundaries of GMenu sections, which GTK draws as separators.
    GMenu* menu = g_menu_new();
    GMenu* section = nullptr;
    auto flush = [&] {
        if (!section) return;
        g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
        section = nullptr;
    };
    for (auto& item : items) {
        if (item.kind == MenuItem::Kind::separator) {
            flush();
            continue;
        }
        if (!section) section = g_menu_new();
        add(section, item);
    }
    flush();
    return menu;
}

void MenuBarModel::add(GMenu* section, MenuItem& item) {
    if (item.kind == MenuItem::Kind::submenu) {
        GMenu* submenu = build(item.items);
        g_menu_append_submenu(section, item.title.c_str(), G_MENU_MODEL(submenu));
        g_object_unref(submenu);
        return;
    }

    auto [it, inserted] = entries_.try_emplace(item.id);
    Entry& entry = it->second;
    entry.section = section;
    entry.position = g_menu_model_get_n_items(G_MENU_MODEL(section));
    entry.title = item.title;
    entry.activate = std::move(item.activate);
    // A stateful action is what makes GTK draw a check mark; its state changes only through
    // setChecked, never by the click itself, so the owner decides what the mark shows.
    entry.action = item.checked ? g_simple_action_new_stateful(item.id.c_str(), nullptr, g_variant_new_boolean(*item.checked))
                                : g_simple_action_new(item.id.c_str(), nullptr);
    g_simple_action_set_enabled(entry.action, item.enabled);
    g_signal_connect(entry.action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                         // The action may replace the menu bar, and with it this entry.
                         auto activate = static_cast<Entry*>(data)->activate;
                         if (activate) activate();
                     }),
                     &entry);
    g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(entry.action));

    // Application accelerators are caught before the focused widget sees the key, so a key
    // that the focus handles itself is only shown beside the item.
    if (item.shortcut && item.focusHandlesShortcut) {
        entry.shownAccelerator = accelerator(*item.shortcut);
    } else if (item.shortcut) {
        const std::string accel = accelerator(*item.shortcut);
        const char* accels[] = {accel.c_str(), nullptr};
        gtk_application_set_accels_for_action(application_, ("app." + item.id).c_str(), accels);
    }

    GMenuItem* menuItem = makeItem(item.id, entry);
    g_menu_append_item(section, menuItem);
    g_object_unref(menuItem);
}

GMenuItem* MenuBarModel::makeItem(const std::string& id, const Entry& entry) const {
    GMenuItem* item = g_menu_item_new(entry.title.c_str(), ("app." + id).c_str());
    if (!entry.shownAccelerator.empty()) g_menu_item_set_attribute(item, "accel", "s", entry.shownAccelerator.c_str());
    return item;
}

void MenuBarModel::clear() {
    for (auto& [id, entry] : entries_) {
        const std::string detailed = "app." + id;
        const char* none[] = {nullptr};
        gtk_application_set_accels_for_action(application_, detailed.c_str(), none);
        g_signal_handlers_disconnect_by_data(entry.action, &entry);
        g_action_map_remove_action(G_ACTION_MAP(application_), id.c_str());
        // The bar may be replaced from inside one of its own actions; that action is still
        // being emitted, so it is released once the loop is idle again.
        g_idle_add(
            +[](gpointer action) {
                g_object_unref(action);
                return G_SOURCE_REMOVE;
            },
            entry.action);
    }
    entries_.clear();
    g_menu_remove_all(bar_);
}

MenuBarModel::Entry* MenuBarModel::find(const std::string& id) {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second;
}

void MenuBarModel::setTitle(const std::string& id, const std::string& title) {
    Entry* entry = find(id);
    if (!entry || entry->title == title) return;
    entry->title = title;
    // GMenu items cannot change; the item is replaced in place.
    GMenuItem* item = makeItem(id, *entry);
    g_menu_remove(entry->section, entry->position);
    g_menu_insert_item(entry->section, entry->position, item);
    g_object_unref(item);
}

void MenuBarModel::setEnabled(const std::string& id, bool enabled) {
    if (Entry* entry = find(id)) g_simple_action_set_enabled(entry->action, enabled);
}

void MenuBarModel::setChecked(const std::string& id, bool checked) {
    Entry* entry = find(id);
    if (!entry || !g_action_get_state_type(G_ACTION(entry->action))) return;
    g_simple_action_set_state(entry->action, g_variant_new_boolean(checked));
}

}  // namespace platform::gtk
