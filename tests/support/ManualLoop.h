#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/Loop.h"

namespace testing_support {

// The main loop on virtual time. It installs itself as `base::mainLoop()` for its lifetime.
// Nothing runs until the test says so: `runUntilIdle()` runs what is posted and due, `advance(s)`
// moves the clock and fires the timers on the way, in order.
class ManualLoop : public base::Loop {
public:
    ManualLoop();
    ~ManualLoop() override;

    void post(std::function<void()> fn) override;
    base::Timer after(base::Seconds delay, std::function<void()> fn) override;
    base::Timer every(base::Seconds interval, std::function<void()> fn) override;
    base::Seconds uptime() const override { return clock_; }
    base::Seconds now() const override { return wallStart_ + clock_; }
    bool isLoopThread() const override { return std::this_thread::get_id() == thread_; }

    // Runs posted work and due timers until there is none; the clock stands still.
    void runUntilIdle();
    // Moves the clock forward by `delta`, running every timer that falls due on the way at its time.
    void advance(base::Seconds delta);
    // Runs the loop until `done` holds, waiting for work posted by other threads (offloaded jobs).
    // `done` is checked again only when something is posted, so it must become true on the loop.
    // The real-time limit only guards against a hung test; it is no time-out under test.
    bool runUntil(const std::function<bool()>& done, std::chrono::seconds realLimit = std::chrono::seconds(30));

    size_t pendingTimers() const { return timers_.size(); }
    // When the earliest pending timer falls due; nothing when none is pending.
    std::optional<base::Seconds> nextDue() const {
        if (timers_.empty()) return std::nullopt;
        return base::Seconds(timers_.begin()->first.first);
    }

private:
    struct Scheduled {
        std::shared_ptr<base::detail::TimerState> state;
        std::function<void()> fn;
        base::Seconds interval{0};
        bool repeats = false;
    };
    using Key = std::pair<double, unsigned long>;

    base::Timer schedule(base::Seconds delay, base::Seconds interval, bool repeats, std::function<void()> fn);
    bool runPosted();
    bool fireDue();

    std::thread::id thread_;
    base::Seconds clock_{1000.0};
    base::Seconds wallStart_{1'750'000'000.0};
    unsigned long sequence_ = 0;
    std::map<Key, Scheduled> timers_;
    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> queue_;
    base::Loop* previous_ = nullptr;
};

}  // namespace testing_support
