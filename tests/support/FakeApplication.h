#pragma once

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/Application.h"
#include "support/FakeWindow.h"

namespace testing_support {

// The application without a display or a bus. A test plays the desktop and the user: `launch`,
// `launchAgain`, `openLinks`, `press` a menu item by id or by shortcut. It keeps the menu bar as
// set (with later changes applied), the windows it made, and the sizes they saved by name.
class FakeApplication : public platform::Application {
public:
    explicit FakeApplication(std::vector<std::string> arguments = {"TernHollowCompanion"})
        : arguments_(std::move(arguments)) {}

    ~FakeApplication() override {
        for (auto* window : windows_) window->destroyed = nullptr;
    }

    std::vector<platform::Menu> menus;
    std::string iconName;
    int terminations = 0;
    std::vector<std::string> aboutVersions;  // every about window shown, by the version it showed
    std::vector<platform::EditCommand> edits;
    std::map<std::string, platform::Size> savedSizes;
    std::vector<platform::Notification> notifications;  // every notification sent, in order

    // --- The desktop and the user ---------------------------------------------------------------

    // Reports the first launch; links among the arguments are not looked for: `open` them.
    void launch() {
        if (finishedLaunching) finishedLaunching();
    }
    // With `holdFirstFrame` set, work asked for after the first frame waits until the test says
    // the first frame has been drawn; otherwise it runs at once, as though it had been.
    bool holdFirstFrame = false;
    void drawFirstFrame() {
        holdFirstFrame = false;
        for (auto& then : std::exchange(afterFirstFrame_, {})) then();
    }
    void afterFirstFrame(std::function<void()> then) override {
        if (holdFirstFrame) {
            afterFirstFrame_.push_back(std::move(then));
        } else {
            then();
        }
    }
    // A later launch of the program; without links it is a reopen, as the real application does.
    void launchAgain(std::vector<std::string> arguments) {
        if (reopen) reopen(arguments);
    }
    void open(std::vector<std::string> links) {
        if (openLinks) openLinks(links);
    }

    // Runs the item's action as a click would; false (nothing runs) when it is unknown or disabled.
    bool press(const std::string& id) {
        const platform::MenuItem* found = item(id);
        if (!found || !found->enabled || !found->activate) return false;
        auto activate = found->activate;  // the action may replace the menu bar
        activate();
        return true;
    }

    // Runs the enabled item with this shortcut; false when none has it, or when the key goes to
    // the focused widget instead.
    bool press(const platform::Shortcut& shortcut) {
        const platform::MenuItem* found = nullptr;
        visit([&](const platform::MenuItem& i) {
            if (!found && i.shortcut == shortcut && !i.focusHandlesShortcut) found = &i;
        });
        return found && press(found->id);
    }

    // Clicks the button of that label on the last notification sent; false when there is none.
    bool clickNotification(const std::string& label) {
        if (notifications.empty()) return false;
        for (const auto& button : notifications.back().buttons) {
            if (button.label != label || !button.activate) continue;
            auto activate = button.activate;  // the action may send the next notification
            activate();
            return true;
        }
        return false;
    }

    // The item as the menu bar shows it now, or null.
    const platform::MenuItem* item(const std::string& id) const {
        return const_cast<FakeApplication*>(this)->find(id);
    }

    // The windows made and not yet destroyed, in the order they were made.
    const std::vector<FakeWindow*>& windows() const { return windows_; }
    FakeWindow* lastWindow() const { return windows_.empty() ? nullptr : windows_.back(); }

    // --- platform::Application ------------------------------------------------------------------

    const std::vector<std::string>& arguments() const override { return arguments_; }

    void terminate() override {
        if (terminations++ == 0 && willTerminate) willTerminate();
    }

    void setMenu(std::vector<platform::Menu> replacement) override {
        std::vector<std::string> ids;
        std::function<void(const std::vector<platform::MenuItem>&)> collect = [&](const auto& items) {
            for (const auto& i : items) {
                if (i.kind == platform::MenuItem::Kind::submenu) collect(i.items);
                if (i.kind != platform::MenuItem::Kind::action) continue;
                const bool valid = !i.id.empty() && std::all_of(i.id.begin(), i.id.end(), [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
                });
                if (!valid || std::find(ids.begin(), ids.end(), i.id) != ids.end()) {
                    throw std::invalid_argument("menu item id “" + i.id + "” is malformed or used twice");
                }
                ids.push_back(i.id);
            }
        };
        for (const auto& menu : replacement) collect(menu.items);
        menus = std::move(replacement);
    }

    void setItemTitle(const std::string& id, const std::string& title) override {
        if (auto* i = find(id)) i->title = title;
    }
    void setItemEnabled(const std::string& id, bool enabled) override {
        if (auto* i = find(id)) i->enabled = enabled;
    }
    void setItemChecked(const std::string& id, bool checked) override {
        if (auto* i = find(id); i && i->checked) i->checked = checked;
    }

    void setIconName(const std::string& name) override { iconName = name; }
    void showAbout(const std::string& version) override { aboutVersions.push_back(version); }
    void edit(platform::EditCommand command) override { edits.push_back(command); }

    bool isActive() const override {
        return std::any_of(windows_.begin(), windows_.end(), [](FakeWindow* w) { return w->active; });
    }

    void sendNotification(platform::Notification notification) override {
        std::vector<std::string> ids;
        for (const auto& button : notification.buttons) {
            const bool valid = !button.id.empty() && std::all_of(button.id.begin(), button.id.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
            });
            if (!valid || std::find(ids.begin(), ids.end(), button.id) != ids.end()) {
                throw std::invalid_argument("notification button id “" + button.id + "” is malformed or used twice");
            }
            ids.push_back(button.id);
        }
        notifications.push_back(std::move(notification));
    }

    std::unique_ptr<platform::Window> makeWindow() override {
        // Presenting a window takes the focus from the others, as the desktop does.
        auto window = std::make_unique<FakeWindow>(&savedSizes, [this](FakeWindow& presented) {
            for (auto* other : windows_) {
                if (other != &presented) other->setActive(false);
            }
        });
        FakeWindow* made = window.get();
        made->destroyed = [this, made] { windows_.erase(std::find(windows_.begin(), windows_.end(), made)); };
        windows_.push_back(made);
        return window;
    }

private:
    platform::MenuItem* find(const std::string& id) {
        platform::MenuItem* found = nullptr;
        visit([&](platform::MenuItem& i) {
            if (!found && i.kind == platform::MenuItem::Kind::action && i.id == id) found = &i;
        });
        return found;
    }

    template <class Fn>
    void visit(Fn&& fn) {
        std::function<void(std::vector<platform::MenuItem>&)> walk = [&](std::vector<platform::MenuItem>& items) {
            for (auto& i : items) {
                fn(i);
                walk(i.items);
            }
        };
        for (auto& menu : menus) walk(menu.items);
    }

    std::vector<std::string> arguments_;
    std::vector<FakeWindow*> windows_;
    std::vector<std::function<void()>> afterFirstFrame_;
};

}  // namespace testing_support
