#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

// Worker threads for blocking work. Jobs never touch main-thread state; they hand results back
// through the main loop. Destruction runs the jobs already queued, then joins.
class ThreadPool {
public:
    explicit ThreadPool(unsigned threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void submit(std::function<void()> job);

    // The process-wide pool that `offload` uses.
    static ThreadPool& shared();

private:
    void work();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Runs jobs one at a time, in the order they were submitted, on a thread of its own.
class SerialQueue : public ThreadPool {
public:
    SerialQueue() : ThreadPool(1) {}
};

}  // namespace base
