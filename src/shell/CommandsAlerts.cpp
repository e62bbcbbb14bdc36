#include "shell/CommandsAlerts.h"

#include <utility>

namespace shell {

base::Task<commands::CommandsDialogs::Answer> CommandsAlerts::showAlert(Alert alert) {
    base::Promise<Answer> answer;
    platform::Alert shown;
    shown.message = alert.message;
    shown.informative = alert.informativeText;
    shown.buttons = alert.buttons;
    if (alert.secureTextField) shown.field = platform::AlertField{.secure = true};
    const auto dismissed = alert.buttons.size();
    dialogs_.alert(nullptr, std::move(shown), [answer, dismissed](platform::AlertAnswer a) {
        answer.resolve(Answer{a.button.value_or(dismissed), a.text});
    });
    return answer.task();
}

}  // namespace shell
