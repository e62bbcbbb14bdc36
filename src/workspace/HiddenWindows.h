#pragma once

#include <set>
#include <vector>

#include "platform/Window.h"

namespace workspace {

// The windows that Hide took off the screen, and the order the windows were last used in, so
// that bringing them back stacks them as they were with the current one in front. A window the
// user minimised by itself is never among them, nor one the user has brought back by itself since
// the Hide. Windows are known by address from `opened` to `closed`. Main thread only.
class HiddenWindows {
public:
    // A new window; the window system puts it on top.
    void opened(platform::Window& window);
    // The window got the keyboard focus, which raises it; one brought back that way is no longer hidden.
    void activated(platform::Window& window);
    void closed(const platform::Window& window);

    // Minimises every window shown now and remembers it; windows already minimised stay as they are.
    void hide();
    bool any() const { return !hidden_.empty(); }
    // Brings back every hidden window, the lowest first, so each lands on the one below it; `front`
    // comes last when it was hidden or is shown, otherwise the top hidden window ends in front.
    // False, changing nothing, when no window is hidden.
    bool restore(platform::Window* front);

    // Bottom first.
    const std::vector<platform::Window*>& order() const { return order_; }

private:
    void toTop(platform::Window& window);

    std::vector<platform::Window*> order_;
    std::set<const platform::Window*> hidden_;
};

}  // namespace workspace
