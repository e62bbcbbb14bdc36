/*
 * Runs posted functions and timers on a clock that moves only in `advance`. Posted work waits in a
 * queue guarded by `mutex_`, so other threads may add to it; the timers sit in an unguarded map,
 * ordered by due time, that belongs to the loop's thread. The run methods are all built on
 * `runPosted` and `fireDue`.
 */
#include "support/ManualLoop.h"

namespace testing_support {

ManualLoop::ManualLoop() : thread_(std::this_thread::get_id()), previous_(base::tryMainLoop()) {
    base::setMainLoop(this);
}

ManualLoop::~ManualLoop() {
    // Dropping callbacks can settle promises, which post more work; keep clearing until quiet.
    for (;;) {
        // Both containers are emptied into locals that die outside the lock, because a destroyed
        // callback may call `post`, which takes `mutex_`. The previous loop returns only after
        // that, so such posts still land here.
        std::deque<std::function<void()>> queue;
        {
            std::lock_guard lock(mutex_);
            queue.swap(queue_);
        }
        auto timers = std::move(timers_);
        timers_.clear();
        if (queue.empty() && timers.empty()) break;
    }
    base::setMainLoop(previous_);
}

void ManualLoop::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
    }
    posted_.notify_all();
}

base::Timer ManualLoop::after(base::Seconds delay, std::function<void()> fn) {
    return schedule(delay, base::Seconds(0), false, std::move(fn));
}

base::Timer ManualLoop::every(base::Seconds interval, std::function<void()> fn) {
    return schedule(interval, interval, true, std::move(fn));
}

base::Timer ManualLoop::schedule(base::Seconds delay, base::Seconds interval, bool repeats, std::function<void()> fn) {
    auto state = std::make_shared<base::detail::TimerState>();
    // The sequence number makes timers with equal due times fire in the order they were scheduled.
    // At clock 1000 a delay of 5 gives 1005, and a negative delay counts as 0.
    Key key{(clock_ + std::max(delay, base::Seconds(0))).count(), sequence_++};
    timers_.emplace(key, Scheduled{state, std::move(fn), interval, repeats});
    state->detach = [this, key] { timers_.erase(key); };
    return base::Timer(state);
}

bool ManualLoop::runPosted() {
    bool ran = false;
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return ran;
            fn = std::move(queue_.front());
            queue_.pop_front();
        }
        // Called without the lock, so `fn` may post; what it posts runs in this same call.
        fn();
        ran = true;
    }
}

bool ManualLoop::fireDue() {
    if (timers_.empty() || timers_.begin()->first.first > clock_.count()) return false;
    auto node = timers_.extract(timers_.begin());
    Scheduled scheduled = std::move(node.mapped());
    auto state = scheduled.state;
    if (scheduled.repeats) {
        // The next round is entered before `fn` runs, and `detach` follows it to the new key, so
        // the callback can already cancel it. The interval must be above zero, or the timer stays
        // due and `runUntilIdle` never ends.
        Key key{clock_.count() + scheduled.interval.count(), sequence_++};
        auto fn = scheduled.fn;
        timers_.emplace(key, Scheduled{state, scheduled.fn, scheduled.interval, true});
        state->detach = [this, key] { timers_.erase(key); };
        fn();
    } else {
        state->finished = true;
        state->detach = nullptr;
        scheduled.fn();
    }
    return true;
}

void ManualLoop::runUntilIdle() {
    // Posted work is drained before each timer, so what one timer posts runs ahead of the next.
    while (runPosted() || fireDue()) {
    }
}

void ManualLoop::advance(base::Seconds delta) {
    const double target = clock_.count() + delta.count();
    runUntilIdle();
    // With a 2 second repeating timer set at 1000, `advance(5)` fires it at 1002 and 1004 and
    // leaves the clock at 1005.
    while (!timers_.empty() && timers_.begin()->first.first <= target) {
        clock_ = base::Seconds(std::max(clock_.count(), timers_.begin()->first.first));
        runUntilIdle();
    }
    clock_ = base::Seconds(target);
    runUntilIdle();
}

bool ManualLoop::runUntil(const std::function<bool()>& done, std::chrono::seconds realLimit) {
    const auto deadline = std::chrono::steady_clock::now() + realLimit;
    for (;;) {
        runUntilIdle();
        if (done()) return true;
        std::unique_lock lock(mutex_);
        // The predicate checks the queue under the lock, so a post made just before the wait is
        // not missed. The virtual clock stands still here, so timers due later do not fire.
        if (!posted_.wait_until(lock, deadline, [this] { return !queue_.empty(); })) return done();
    }
}

}  // namespace testing_support
