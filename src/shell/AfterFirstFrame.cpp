#include "shell/AfterFirstFrame.h"

#include <utility>

namespace shell {

void AfterFirstFrame::add(std::function<void()> task) {
    if (done_) {
        task();
        return;
    }
    tasks_.push_back(std::move(task));
}

void AfterFirstFrame::start() {
    if (started_ || done_) return;
    started_ = true;
    limitTimer_ = base::mainLoop().after(limit, [this] { runNow(); });
    std::weak_ptr<char> alive = alive_;
    application_.afterFirstFrame([this, alive] {
        if (!alive.expired()) runNow();
    });
}

void AfterFirstFrame::runNow() {
    if (done_) return;
    done_ = true;
    limitTimer_.cancel();
    // A task may add another, which then runs at once, after the ones already waiting.
    for (auto& task : std::exchange(tasks_, {})) task();
}

}  // namespace shell
