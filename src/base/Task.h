#pragma once

// Coroutines on the main loop.
//
// A `Task<T>` starts at once when its coroutine is called, runs on the main thread until it first
// suspends, and resumes there. Any number of awaiters may wait for it; each gets the value or the
// exception it ended with. `cancel()` makes the coroutine's current or next suspension point throw
// `Cancelled`. Awaiters are always resumed through `mainLoop().post`, never from inside the code that
// completed what they wait for, so completing a promise never re-enters its caller.

#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/Error.h"
#include "base/Loop.h"

namespace base {

template <class T = void>
class Task;
template <class T = void>
class Promise;

namespace detail {

// Cancellation of one task: the flag, and how to wake the suspension point it waits at.
struct CancelState {
    bool cancelled = false;
    std::function<void()> wake;

    void cancel() {
        if (cancelled) return;
        cancelled = true;
        if (auto w = std::exchange(wake, nullptr)) w();
    }
};

// Every coroutine promise of this runtime carries its task's cancel state, so awaiters can find it.
struct PromiseBase {
    std::shared_ptr<CancelState> cancelState = std::make_shared<CancelState>();
};

template <class P>
concept RuntimePromise = std::is_base_of_v<PromiseBase, P>;

// Resumes one suspended coroutine exactly once, on the main loop: whichever of the awaited event and
// the task's cancellation comes first does it; the other finds the coroutine already scheduled.
class Resumption : public std::enable_shared_from_this<Resumption> {
public:
    static std::shared_ptr<Resumption> arm(std::coroutine_handle<> handle, std::shared_ptr<CancelState> cancel,
                                           std::function<void()> onCancel = {}) {
        auto r = std::make_shared<Resumption>(handle, cancel);
        cancel->wake = [weak = std::weak_ptr<Resumption>(r), onCancel = std::move(onCancel)] {
            // Lock first: the abort hook may drop the event source's reference to us.
            auto self = weak.lock();
            if (onCancel) onCancel();
            if (self) self->fire();
        };
        return r;
    }

    Resumption(std::coroutine_handle<> handle, std::shared_ptr<CancelState> cancel)
        : handle_(handle), cancel_(std::move(cancel)) {}

    void fire() {
        if (scheduled_) return;
        scheduled_ = true;
        if (!cancel_->cancelled) cancel_->wake = nullptr;
        mainLoop().post([self = shared_from_this()] { self->handle_.resume(); });
    }

    bool scheduled() const { return scheduled_; }

private:
    std::coroutine_handle<> handle_;
    std::shared_ptr<CancelState> cancel_;
    bool scheduled_ = false;
};

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// The shared outcome of a task, kept alive by the task handles, the coroutine and its awaiters.
template <class T>
struct TaskState {
    std::optional<Stored<T>> value;
    std::exception_ptr error;
    bool done = false;
    std::vector<std::function<void()>> continuations;  // each runs once, posted to the main loop
    std::shared_ptr<CancelState> cancel = std::make_shared<CancelState>();

    void finish() {
        done = true;
        auto pending = std::move(continuations);
        continuations.clear();
        // Without a loop (a test's loop already gone) nobody can be resumed any more.
        Loop* loop = tryMainLoop();
        if (!loop) return;
        for (auto& c : pending) loop->post(std::move(c));
    }

    // Runs `fn` on the main loop once the task is done (at once, posted, when it already is).
    void whenDone(std::function<void()> fn) {
        if (done) {
            mainLoop().post(std::move(fn));
        } else {
            continuations.push_back(std::move(fn));
        }
    }

    const Stored<T>& get() const {
        if (error) std::rethrow_exception(error);
        return *value;
    }
};

template <class T>
class TaskPromiseCommon : public PromiseBase {
public:
    std::shared_ptr<TaskState<T>> state = std::make_shared<TaskState<T>>();

    TaskPromiseCommon() { state->cancel = cancelState; }

    std::suspend_never initial_suspend() noexcept { return {}; }

    auto final_suspend() noexcept {
        struct Final {
            bool await_ready() noexcept { return false; }
            void await_suspend(std::coroutine_handle<> h) noexcept {
                // The frame goes first; the outcome lives on in the shared state.
                auto st = std::move(owner->state);
                h.destroy();
                st->finish();
            }
            void await_resume() noexcept {}
            TaskPromiseCommon* owner;
        };
        return Final{this};
    }

    void unhandled_exception() { state->error = std::current_exception(); }
};

template <class T>
class TaskPromise : public TaskPromiseCommon<T> {
public:
    Task<T> get_return_object();
    template <class U>
    void return_value(U&& v) {
        this->state->value.emplace(std::forward<U>(v));
    }
};

template <>
class TaskPromise<void> : public TaskPromiseCommon<void> {
public:
    Task<void> get_return_object();
    void return_void() { state->value.emplace(); }
};

// Awaits a task's shared state from a runtime coroutine.
template <class T>
class StateAwaiter {
public:
    explicit StateAwaiter(std::shared_ptr<TaskState<T>> state) : state_(std::move(state)) {}

    bool await_ready() const noexcept { return false; }

    template <RuntimePromise P>
    bool await_suspend(std::coroutine_handle<P> h) {
        cancel_ = h.promise().cancelState;
        if (cancel_->cancelled || state_->done) return false;
        auto resumption = Resumption::arm(h, cancel_);
        state_->continuations.push_back([resumption] { resumption->fire(); });
        return true;
    }

    decltype(auto) await_resume() const {
        if (cancel_ && cancel_->cancelled) throw Cancelled{};
        if constexpr (std::is_void_v<T>) {
            state_->get();
        } else {
            return static_cast<const T&>(state_->get());
        }
    }

private:
    std::shared_ptr<TaskState<T>> state_;
    std::shared_ptr<CancelState> cancel_;
};

}  // namespace detail

template <class T>
class Task {
public:
    using promise_type = detail::TaskPromise<T>;

    Task() = default;
    explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

    bool valid() const { return state_ != nullptr; }
    bool done() const { return state_ && state_->done; }
    bool failed() const { return done() && state_->error != nullptr; }
    bool cancelled() const { return state_ && state_->cancel->cancelled; }

    // Asks the task to stop: its current or next suspension point throws Cancelled.
    void cancel() const {
        if (state_ && !state_->done) state_->cancel->cancel();
    }

    // The value (or the exception, rethrown) of a finished task. Only when `done()`.
    decltype(auto) get() const {
        if constexpr (std::is_void_v<T>) {
            state_->get();
        } else {
            return static_cast<const T&>(state_->get());
        }
    }

    std::exception_ptr error() const { return state_ ? state_->error : nullptr; }

    // For code outside coroutines: `fn` runs on the main loop once the task is done.
    void onDone(std::function<void()> fn) const { state_->whenDone(std::move(fn)); }

    detail::StateAwaiter<T> operator co_await() const { return detail::StateAwaiter<T>(state_); }

private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {
template <class T>
Task<T> TaskPromise<T>::get_return_object() {
    return Task<T>(this->state);
}
inline Task<void> TaskPromise<void>::get_return_object() { return Task<void>(this->state); }
}  // namespace detail

// Turns a callback API into a task. Copies share one outcome; the first `resolve` or `reject` wins
// and later ones return false. Both may be called from any thread: off the main thread the outcome
// is handed to the main loop. When the last copy is dropped unsettled, the task fails with
// "The operation was abandoned." so no awaiter waits forever.
template <class T>
class Promise {
    struct Core {
        std::shared_ptr<detail::TaskState<T>> state = std::make_shared<detail::TaskState<T>>();
        std::atomic<bool> claimed{false};
        std::function<void()> onCancel;

        ~Core() {
            if (!claimed.exchange(true)) {
                settle(state, std::nullopt, std::make_exception_ptr(Error("Base", 2, "The operation was abandoned.")));
            }
        }
    };

public:
    Promise() : core_(std::make_shared<Core>()) {
        // Cancelling the task runs the abort hook, then ends the task with Cancelled.
        core_->state->cancel->wake = [weak = std::weak_ptr<Core>(core_)] {
            auto core = weak.lock();
            if (!core) return;
            // Claimed before the hook runs, so an abort that settles from another thread cannot
            // replace the cancellation with its own error.
            const bool won = !core->claimed.exchange(true);
            if (auto hook = std::exchange(core->onCancel, nullptr)) hook();
            if (won) settle(core->state, std::nullopt, std::make_exception_ptr(Cancelled{}));
        };
    }

    Task<T> task() const { return Task<T>(core_->state); }

    template <class U = T>
        requires(!std::is_void_v<T>)
    bool resolve(U&& value) const {
        if (core_->claimed.exchange(true)) return false;
        settle(core_->state, detail::Stored<T>(std::forward<U>(value)), nullptr);
        return true;
    }

    bool resolve() const
        requires std::is_void_v<T>
    {
        if (core_->claimed.exchange(true)) return false;
        settle(core_->state, std::monostate{}, nullptr);
        return true;
    }

    bool reject(std::exception_ptr error) const {
        if (core_->claimed.exchange(true)) return false;
        settle(core_->state, std::nullopt, std::move(error));
        return true;
    }
    template <class E>
    bool reject(E error) const {
        return reject(std::make_exception_ptr(std::move(error)));
    }

    bool settled() const { return core_->claimed.load(); }

    // Runs on the main loop when the promise's task is cancelled before it settles: the place to
    // abort the operation behind it. The task then fails with Cancelled. Main thread only.
    void onCancel(std::function<void()> fn) const { core_->onCancel = std::move(fn); }

private:
    static void settle(const std::shared_ptr<detail::TaskState<T>>& state, std::optional<detail::Stored<T>> value,
                       std::exception_ptr error) {
        auto apply = [state, value = std::move(value), error = std::move(error)]() mutable {
            if (state->done) return;
            if (error) {
                state->error = std::move(error);
            } else {
                state->value = std::move(value);
            }
            state->cancel->wake = nullptr;
            state->finish();
        };
        Loop* loop = tryMainLoop();
        if (!loop || loop->isLoopThread()) {
            apply();
        } else {
            loop->post(std::move(apply));
        }
    }

    std::shared_ptr<Core> core_;
};

// Suspends the current task for `delay` on the main loop's clock. Cancelling the task ends the wait
// at once with Cancelled.
class Sleep {
public:
    explicit Sleep(Seconds delay) : delay_(delay) {}

    bool await_ready() const noexcept { return false; }

    template <detail::RuntimePromise P>
    bool await_suspend(std::coroutine_handle<P> h) {
        cancel_ = h.promise().cancelState;
        if (cancel_->cancelled) return false;
        auto timer = std::make_shared<Timer>();
        auto resumption = detail::Resumption::arm(h, cancel_, [timer] { timer->cancel(); });
        *timer = mainLoop().after(delay_, [resumption] { resumption->fire(); });
        timer_ = timer;
        return true;
    }

    void await_resume() const {
        if (cancel_->cancelled) throw Cancelled{};
    }

private:
    Seconds delay_;
    std::shared_ptr<detail::CancelState> cancel_;
    std::shared_ptr<Timer> timer_;
};

inline Sleep sleep(Seconds delay) { return Sleep(delay); }

// Throws Cancelled when the current task has been cancelled; a suspension point that does not wait.
struct CheckCancelled {
    bool await_ready() const noexcept { return false; }
    template <detail::RuntimePromise P>
    bool await_suspend(std::coroutine_handle<P> h) {
        cancel_ = h.promise().cancelState;
        return false;
    }
    void await_resume() const {
        if (cancel_->cancelled) throw Cancelled{};
    }
    std::shared_ptr<detail::CancelState> cancel_;
};
inline CheckCancelled checkCancelled() { return {}; }

// Gives `task`'s outcome, or fails with TimedOut (and cancels `task`) when `limit` passes first.
// Cancelling the returned task cancels `task` too.
template <class T>
Task<T> withTimeout(Task<T> task, Seconds limit, std::string message = "The operation timed out.") {
    Promise<T> outcome;
    auto timer = std::make_shared<Timer>(mainLoop().after(limit, [outcome, task, message] {
        if (outcome.reject(TimedOut(message))) task.cancel();
    }));
    outcome.onCancel([task, timer] {
        timer->cancel();
        task.cancel();
    });
    task.onDone([outcome, task, timer] {
        timer->cancel();
        if (task.error()) {
            outcome.reject(task.error());
        } else if constexpr (std::is_void_v<T>) {
            outcome.resolve();
        } else {
            outcome.resolve(task.get());
        }
    });
    return outcome.task();
}

}  // namespace base
