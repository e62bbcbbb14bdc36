/*
 * Timer ticks and direct calls share one test, which asks the windows only when the other hooks
 * report idle.
 */
#include "shell/RestartWhenIdle.h"

namespace shell {

void RestartWhenIdle::schedule() {
    std::weak_ptr<RestartWhenIdle*> weak = self_;
    timer_ = base::mainLoop().every(interval, [weak] {
        if (auto self = weak.lock()) (*self)->activateWhenIdle();
    });
    activateWhenIdle();
}

void RestartWhenIdle::requestRestart() {
    restartRequested_ = true;
    schedule();
}

void RestartWhenIdle::activateWhenIdle() {
    if (!hooks_.stagedVersion() && !restartRequested_) return;
    if (checking_) return;
    if (hooks_.stagedVersion()) hooks_.setUpdateTitle(waitingTitle);
    if (!idle()) return;
    // Set before the call because the hook may answer synchronously: setting it afterwards would
    // leave it true and block every later test. Until the answer comes, further ticks return
    // early.
    checking_ = true;
    std::weak_ptr<RestartWhenIdle*> weak = self_;
    hooks_.windowsReady([weak](bool ready) {
        auto self = weak.lock();
        if (!self) return;
        auto& restart = **self;
        restart.checking_ = false;
        // Work may have started while the windows answered.
        if (ready && restart.idle()) restart.hooks_.restart();
    });
}

}  // namespace shell
