#include "workspace/HiddenWindows.h"

#include <algorithm>

namespace workspace {

void HiddenWindows::toTop(platform::Window& window) {
    std::erase(order_, &window);
    order_.push_back(&window);
}

void HiddenWindows::opened(platform::Window& window) { toTop(window); }

void HiddenWindows::activated(platform::Window& window) {
    if (std::find(order_.begin(), order_.end(), &window) == order_.end()) return;
    toTop(window);
    hidden_.erase(&window);
}

void HiddenWindows::closed(const platform::Window& window) {
    std::erase(order_, &window);
    hidden_.erase(&window);
}

void HiddenWindows::hide() {
    // Minimising may move the focus, and with it the order; the windows are taken first.
    std::vector<platform::Window*> shown;
    for (auto* window : order_) {
        if (window->isVisible()) shown.push_back(window);
    }
    for (auto* window : shown) {
        hidden_.insert(window);
        window->minimize();
    }
}

bool HiddenWindows::restore(platform::Window* front) {
    if (hidden_.empty()) return false;
    std::vector<platform::Window*> back;
    for (auto* window : order_) {
        if (hidden_.contains(window) && window != front) back.push_back(window);
    }
    const bool frontShows = front && std::find(order_.begin(), order_.end(), front) != order_.end() &&
                            (hidden_.contains(front) || front->isVisible());
    if (frontShows) back.push_back(front);
    hidden_.clear();
    // Presenting raises and focuses each in turn; the last one presented ends up in front.
    for (auto* window : back) window->present();
    return true;
}

}  // namespace workspace
