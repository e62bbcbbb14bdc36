#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace base {

using Seconds = std::chrono::duration<double>;

namespace detail {
struct TimerState {
    bool cancelled = false;
    bool finished = false;
    std::function<void()> detach;  // lets the loop drop its source early; may be empty
};
}  // namespace detail

// A scheduled callback of the main loop. Destroying or cancelling the handle guarantees the
// callback does not run afterwards. Main thread only.
class [[nodiscard]] Timer {
public:
    Timer() = default;
    explicit Timer(std::shared_ptr<detail::TimerState> state) : state_(std::move(state)) {}
    Timer(Timer&& other) noexcept = default;
    Timer& operator=(Timer&& other) noexcept {
        if (this != &other) {
            cancel();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer() { cancel(); }

    void cancel() {
        if (!state_) return;
        auto state = std::move(state_);
        if (state->cancelled || state->finished) return;
        state->cancelled = true;
        if (auto detach = std::move(state->detach)) detach();
    }
    bool active() const { return state_ && !state_->cancelled && !state_->finished; }

private:
    std::shared_ptr<detail::TimerState> state_;
};

// The scheduler every subsystem uses. One instance runs the main thread; `post` may be called from
// any thread, everything else only on the main thread.
class Loop {
public:
    virtual ~Loop() = default;

    virtual void post(std::function<void()> fn) = 0;
    virtual Timer after(Seconds delay, std::function<void()> fn) = 0;
    virtual Timer every(Seconds interval, std::function<void()> fn) = 0;

    // Monotonic time since an arbitrary start, for ages and durations.
    virtual Seconds uptime() const = 0;
    // Wall-clock time since 1970.
    virtual Seconds now() const = 0;

    virtual bool isLoopThread() const = 0;
};

// The process's main loop. It is set once at start (tests install a ManualLoop).
Loop& mainLoop();
Loop* tryMainLoop();
void setMainLoop(Loop* loop);

}  // namespace base
