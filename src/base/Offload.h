#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include "base/Task.h"
#include "base/ThreadPool.h"

namespace base {

// Runs `fn` on a worker thread and resumes the awaiting task on the main thread with its result or
// its exception. `fn` must not touch main-thread state. Cancelling the task stops the wait, not `fn`.
template <class F>
auto offload(F fn, ThreadPool& pool = ThreadPool::shared()) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    Promise<R> outcome;
    pool.submit([outcome, fn = std::move(fn)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                outcome.resolve();
            } else {
                outcome.resolve(fn());
            }
        } catch (...) {
            outcome.reject(std::current_exception());
        }
    });
    return outcome.task();
}

}  // namespace base
