#include "workspace/HiddenWindows.h"

#include <algorithm>

namespace workspace {

bool HiddenWindows::known(const platform::Window& window) const {
    return std::find(order_.begin(), order_.end(), &window) != order_.end();
}

void HiddenWindows::toTop(platform::Window& window) {
    std::erase(order_, &window);
    order_.push_back(&window);
}

void HiddenWindows::opened(platform::Window& window) { toTop(window); }

bool HiddenWindows::activated(platform::Window& window) {
    if (!known(window)) return false;
    if (auto hidden = hidden_.find(&window); hidden != hidden_.end()) {
        if (!hidden->second || window.isMinimized()) return false;
        // Focused and shown after it was minimised: the user brought it back.
        hidden_.erase(hidden);
    }
    toTop(window);
    if (&window == waiting_) presentNext();
    return true;
}

void HiddenWindows::minimized(const platform::Window& window) {
    if (auto hidden = hidden_.find(&window); hidden != hidden_.end()) hidden->second = true;
}

bool HiddenWindows::unminimized(platform::Window& window) {
    if (!known(window)) return false;
    toTop(window);
    // Shown again with the focus: the user brought it back. Without the focus it may be a passing
    // state of the window system's; bringing back looks again at what shows then.
    auto hidden = hidden_.find(&window);
    if (hidden == hidden_.end() || !hidden->second || !window.isActive()) return false;
    hidden_.erase(hidden);
    return true;
}

void HiddenWindows::closed(const platform::Window& window) {
    std::erase(order_, &window);
    hidden_.erase(&window);
    std::erase(queue_, &window);
    if (&window == waiting_) presentNext();
}

void HiddenWindows::hide() {
    // Windows not brought back yet are still minimised, and hidden again.
    for (auto* window : queue_) hidden_.emplace(window, true);
    queue_.clear();
    waiting_ = nullptr;
    limit_.cancel();
    // Minimising may move the focus, and with it the order; the windows are taken first.
    std::vector<platform::Window*> shown;
    for (auto* window : order_) {
        if (window->isVisible() && !hidden_.contains(window)) shown.push_back(window);
    }
    for (auto* window : shown) {
        hidden_.emplace(window, false);
        window->minimize();
    }
}

bool HiddenWindows::restore(platform::Window* front) {
    if (hidden_.empty()) return !queue_.empty();
    const bool running = !queue_.empty() || waiting_;
    // The window with the focus is where the user is, even when that focus came while it was
    // hidden and so did not count.
    for (auto* window : order_) {
        if (window->isActive()) front = window;
    }
    for (auto* window : order_) {
        auto hidden = hidden_.find(window);
        if (hidden == hidden_.end() || window == front) continue;
        // Reported minimised and shown again: the user brought it back, where it stays.
        if (hidden->second && window->isVisible()) continue;
        if (std::find(queue_.begin(), queue_.end(), window) == queue_.end()) queue_.push_back(window);
    }
    if (front && known(*front) && (hidden_.contains(front) || front->isVisible())) {
        std::erase(queue_, front);
        queue_.push_back(front);
    }
    hidden_.clear();
    if (!running) presentNext();
    return true;
}

void HiddenWindows::presentNext() {
    waiting_ = nullptr;
    limit_.cancel();
    // Presenting may report the focus at once, which lands here again; the loop goes on instead.
    if (presenting_) return;
    presenting_ = true;
    while (!queue_.empty() && !waiting_) {
        auto* window = queue_.front();
        queue_.pop_front();
        waiting_ = window;
        window->present();
        if (window->isActive()) waiting_ = nullptr;
    }
    presenting_ = false;
    if (waiting_) limit_ = base::mainLoop().after(presentLimit, [this] { presentNext(); });
}

}  // namespace workspace
