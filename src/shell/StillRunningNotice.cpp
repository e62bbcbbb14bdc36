/*
 * A shown window arms the notice and the last close spends it, so a close before any showing sends
 * nothing.
 */
#include "shell/StillRunningNotice.h"

#include <utility>

namespace shell {

StillRunningNotice::StillRunningNotice(platform::Application& application, Hooks hooks)
    : application_(application), hooks_(std::make_shared<Hooks>(std::move(hooks))) {}

void StillRunningNotice::lastWindowClosed() {
    if (!armed_) return;
    armed_ = false;
    std::weak_ptr<Hooks> weak = hooks_;
    // Binds a button to a hook by member pointer; the lock keeps the hooks alive through the call,
    // even if it destroys this object.
    auto run = [weak](std::function<void()> Hooks::*hook) {
        return [weak, hook] {
            auto hooks = weak.lock();
            if (hooks && (*hooks).*hook) ((*hooks).*hook)();
        };
    };
    platform::Notification notification;
    notification.id = notificationId;
    notification.title = title;
    // Chosen at sending; an empty `paired` hook counts as unpaired.
    notification.body = hooks_->paired && hooks_->paired() ? pairedBody : unpairedBody;
    notification.buttons = {
        {openActionId, openLabel, run(&Hooks::open)},
        {quitActionId, quitLabel, run(&Hooks::quit)},
    };
    application_.sendNotification(std::move(notification));
}

}  // namespace shell
