#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Dialogs.h"
#include "support/FakeWindow.h"

namespace testing_support {

// Dialogs without a display: each open dialog waits in `open` until the test answers it. Every
// alert ever shown stays in `shown`, for its texts. A dialog attached to a FakeWindow ends as
// cancelled when that window closes, as the real ones do.
class FakeDialogs : public platform::Dialogs {
public:
    struct Open {
        platform::DialogId id = 0;
        const platform::Window* parent = nullptr;
        std::optional<platform::Alert> alert;      // set for an alert
        std::optional<platform::FileChoice> files;  // set for a file chooser
        std::function<void(platform::AlertAnswer)> alertDone;
        FilesDone filesDone;
    };

    std::vector<Open> open;
    std::vector<platform::Alert> shown;

    ~FakeDialogs() override { *alive_ = false; }

    // The latest open dialog, or null.
    Open* last() { return open.empty() ? nullptr : &open.back(); }
    Open* find(platform::DialogId id) {
        auto it = std::find_if(open.begin(), open.end(), [&](const Open& o) { return o.id == id; });
        return it == open.end() ? nullptr : &*it;
    }

    // Answers the latest open alert by the title of one of its buttons (an alert without buttons
    // has "OK"); the checkbox and field keep their first values unless given. False when no open
    // alert has that button.
    bool press(const std::string& button, std::optional<std::string> text = std::nullopt,
               std::optional<bool> checked = std::nullopt) {
        for (auto it = open.rbegin(); it != open.rend(); ++it) {
            if (!it->alert) continue;
            auto buttons = it->alert->buttons.empty() ? std::vector<std::string>{"OK"} : it->alert->buttons;
            auto b = std::find(buttons.begin(), buttons.end(), button);
            if (b == buttons.end()) return false;
            platform::AlertAnswer answer = defaults(*it->alert);
            answer.button = size_t(b - buttons.begin());
            if (text) answer.text = *text;
            if (checked) answer.checked = *checked;
            end(it->id, answer, std::nullopt);
            return true;
        }
        return false;
    }

    // Answers an open file chooser with paths, or cancels it with nothing.
    void choose(platform::DialogId id, std::optional<std::vector<std::filesystem::path>> paths) {
        end(id, std::nullopt, std::move(paths));
    }

    platform::DialogId alert(platform::Window* parent, platform::Alert alert,
                             std::function<void(platform::AlertAnswer)> done) override {
        shown.push_back(alert);
        Open o;
        o.alert = std::move(alert);
        o.alertDone = std::move(done);
        return add(parent, std::move(o));
    }

    platform::DialogId chooseFiles(platform::Window* parent, platform::FileChoice choice, FilesDone done) override {
        Open o;
        o.files = choice;
        o.filesDone = std::move(done);
        return add(parent, std::move(o));
    }

    void dismiss(platform::DialogId id) override {
        Open* o = find(id);
        if (!o) return;
        if (o->alert) {
            platform::AlertAnswer answer = defaults(*o->alert);
            end(id, answer, std::nullopt);
        } else {
            end(id, std::nullopt, std::nullopt);
        }
    }

    int openOn(const platform::Window& window) const override {
        return int(std::count_if(open.begin(), open.end(), [&](const Open& o) { return o.parent == &window; }));
    }

private:
    static platform::AlertAnswer defaults(const platform::Alert& alert) {
        platform::AlertAnswer answer;
        if (alert.checkbox) answer.checked = alert.checkbox->checked;
        if (alert.field) answer.text = alert.field->text;
        return answer;
    }

    platform::DialogId add(platform::Window* parent, Open o) {
        o.id = ++next_;
        o.parent = parent;
        if (auto* fake = dynamic_cast<FakeWindow*>(parent)) {
            fake->whenClosed.push_back([alive = alive_, this, id = o.id] {
                if (*alive) dismiss(id);
            });
        }
        open.push_back(std::move(o));
        return next_;
    }

    void end(platform::DialogId id, std::optional<platform::AlertAnswer> answer,
             std::optional<std::vector<std::filesystem::path>> paths) {
        auto it = std::find_if(open.begin(), open.end(), [&](const Open& o) { return o.id == id; });
        if (it == open.end()) return;
        Open taken = std::move(*it);
        open.erase(it);
        if (taken.alert && taken.alertDone) {
            taken.alertDone(answer.value_or(platform::AlertAnswer{}));
        } else if (taken.files && taken.filesDone) {
            taken.filesDone(std::move(paths));
        }
    }

    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    platform::DialogId next_ = 0;
};

}  // namespace testing_support
