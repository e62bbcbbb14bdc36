#pragma once

#include <deque>
#include <map>
#include <vector>

#include "base/Loop.h"
#include "platform/Window.h"

namespace workspace {

// The windows that Hide took off the screen, and the order the windows were last used in, so
// that bringing them back stacks them as they were with the current one in front. A window the
// user minimised by itself is never among them, nor one the user has brought back by itself since
// the Hide. Windows are known by address from `opened` to `closed`. Main thread only.
//
// The window system reports on its own time: while it minimises the windows one by one it passes
// the focus along those not minimised yet, and a window brought back before the application heard
// that it was minimised may never be reported minimised at all. So only a window whose minimising
// has been reported counts as brought back by the user, once it shows with the focus, or when it
// shows at the time of bringing back.
class HiddenWindows {
public:
    // How long bringing back waits for one window to take the focus before it goes on to the next.
    static constexpr base::Seconds presentLimit{1.0};

    // A new window; the window system puts it on top.
    void opened(platform::Window& window);
    // The window got the keyboard focus, which raises it. False, changing nothing, for a hidden
    // window still being minimised: that focus is the window system's passing it along.
    bool activated(platform::Window& window);
    // The window was reported minimised.
    void minimized(const platform::Window& window);
    // The window came back from being minimised, raised; true when it had been hidden and has
    // the focus, which the user gave it.
    bool unminimized(platform::Window& window);
    void closed(const platform::Window& window);

    // Minimises every window shown now and remembers it; windows already minimised stay as they are.
    void hide();
    bool any() const { return !hidden_.empty() || !queue_.empty(); }
    // Brings back every hidden window, the lowest first, so each lands on the one below it; the
    // window with the focus, else `front`, comes last when it was hidden or is shown, otherwise
    // the top hidden window ends in front.
    // Window managers take a window that comes back from being minimised on their own time, so
    // each is brought back once the one before has the focus (or `presentLimit` has passed).
    // False, changing nothing, when no window is hidden.
    bool restore(platform::Window* front);

    // Bottom first.
    const std::vector<platform::Window*>& order() const { return order_; }

private:
    void toTop(platform::Window& window);
    bool known(const platform::Window& window) const;
    // The window waited for is back, or its time is up: the next one.
    void presentNext();

    std::vector<platform::Window*> order_;
    // Each hidden window, and whether its minimising has been reported.
    std::map<const platform::Window*, bool> hidden_;
    std::deque<platform::Window*> queue_;  // still to bring back, in order
    platform::Window* waiting_ = nullptr;  // brought back, not yet focused
    bool presenting_ = false;
    base::Timer limit_;
};

}  // namespace workspace
