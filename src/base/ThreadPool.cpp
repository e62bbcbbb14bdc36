/*
 * Workers share one locked queue: submit appends a job and wakes one thread, and work takes jobs
 * from the front until the pool is stopping and the queue is empty.
 */
#include "base/ThreadPool.h"

#include <algorithm>

namespace base {

ThreadPool::ThreadPool(unsigned threads) {
    threads = std::max(threads, 1u);
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
    {
        // Set under the mutex so a worker between testing its predicate and sleeping cannot miss
        // the notification.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
}

void ThreadPool::submit(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
}

void ThreadPool::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs unlocked, so other workers can take jobs and a job can itself submit.
        job();
    }
}

ThreadPool& ThreadPool::shared() {
    static ThreadPool pool(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
    return pool;
}

}  // namespace base
