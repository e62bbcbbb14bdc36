#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/Offload.h"
#include "base/Task.h"
#include "support/ManualLoop.h"

using namespace std::chrono_literals;
using base::Seconds;
using base::Task;

namespace {

class TaskTest : public ::testing::Test {
protected:
    testing_support::ManualLoop loop;
};

Task<int> sleepThenReturn(Seconds delay, int value, std::vector<std::string>* log = nullptr) {
    if (log) log->push_back("start " + std::to_string(value));
    co_await base::sleep(delay);
    if (log) log->push_back("end " + std::to_string(value));
    co_return value;
}

Task<int> failAfter(Seconds delay) {
    co_await base::sleep(delay);
    throw base::Error("Test", 7, "It broke.");
}

TEST_F(TaskTest, StartsAtOnceAndResumesOnTheLoopAfterItsSleep) {
    std::vector<std::string> log;
    auto task = sleepThenReturn(2s, 1, &log);
    EXPECT_EQ(log, std::vector<std::string>{"start 1"});
    loop.advance(1.9s);
    EXPECT_FALSE(task.done());
    loop.advance(0.1s);
    ASSERT_TRUE(task.done());
    EXPECT_EQ(task.get(), 1);
}

TEST_F(TaskTest, TimersFireInTimeOrderWhateverTheOrderTheyWereSet) {
    std::vector<std::string> log;
    auto late = sleepThenReturn(3s, 3, &log);
    auto early = sleepThenReturn(1s, 1, &log);
    auto middle = sleepThenReturn(2s, 2, &log);
    loop.advance(5s);
    EXPECT_EQ(log, (std::vector<std::string>{"start 3", "start 1", "start 2", "end 1", "end 2", "end 3"}));
}

TEST_F(TaskTest, SeveralAwaitersAllGetTheValueOrTheException) {
    auto shared = sleepThenReturn(1s, 42, nullptr);
    auto failing = failAfter(1s);
    auto awaitValue = [](Task<int> t) -> Task<int> { co_return co_await t + 1; };
    auto awaitError = [](Task<int> t) -> Task<std::string> {
        try {
            co_await t;
        } catch (const base::Error& e) {
            co_return e.domain() + ":" + std::to_string(e.code()) + ":" + e.message();
        }
        co_return "no error";
    };
    auto a = awaitValue(shared);
    auto b = awaitValue(shared);
    auto c = awaitError(failing);
    auto d = awaitError(failing);
    loop.advance(1s);
    ASSERT_TRUE(a.done() && b.done() && c.done() && d.done());
    EXPECT_EQ(a.get(), 43);
    EXPECT_EQ(b.get(), 43);
    EXPECT_EQ(c.get(), "Test:7:It broke.");
    EXPECT_EQ(d.get(), "Test:7:It broke.");
    // Awaiting a task that has already ended gives its outcome at once.
    auto late = awaitValue(shared);
    loop.runUntilIdle();
    EXPECT_EQ(late.get(), 43);
}

TEST_F(TaskTest, CancellingDuringASleepThrowsCancelledAtOnceAndDropsTheTimer) {
    bool reachedEnd = false;
    bool sawCancelled = false;
    auto body = [&]() -> Task<void> {
        try {
            co_await base::sleep(300s);
            reachedEnd = true;
        } catch (const base::Cancelled&) {
            sawCancelled = true;
            throw;
        }
    };
    auto task = body();
    loop.advance(1s);
    task.cancel();
    loop.runUntilIdle();
    EXPECT_TRUE(sawCancelled);
    EXPECT_FALSE(reachedEnd);
    ASSERT_TRUE(task.done());
    EXPECT_THROW(task.get(), base::Cancelled);
    EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST_F(TaskTest, ACancelledTaskThrowsAtItsNextSuspensionEvenWhenThatWouldNotWait) {
    base::Promise<int> gate;
    int steps = 0;
    auto body = [&]() -> Task<void> {
        co_await gate.task();
        ++steps;
        co_await base::checkCancelled();
        ++steps;
    };
    auto task = body();
    task.cancel();
    gate.resolve(1);
    loop.runUntilIdle();
    EXPECT_EQ(steps, 0);
    EXPECT_THROW(task.get(), base::Cancelled);
}

TEST_F(TaskTest, AnAwaiterCancelledWhileWaitingLeavesTheAwaitedTaskRunning) {
    auto inner = sleepThenReturn(5s, 5);
    auto outer = [](Task<int> t) -> Task<int> { co_return co_await t; }(inner);
    loop.advance(1s);
    outer.cancel();
    loop.runUntilIdle();
    EXPECT_THROW(outer.get(), base::Cancelled);
    loop.advance(4s);
    EXPECT_EQ(inner.get(), 5);
}

TEST_F(TaskTest, APromiseSettlesOnceAndItsAwaitersResumeOnlyOnTheLoop) {
    base::Promise<std::string> promise;
    std::vector<std::string> log;
    // A coroutine lambda's captures live in the closure, so the closure must outlive the task.
    auto body = [&]() -> Task<void> {
        log.push_back("waiting");
        log.push_back(co_await promise.task());
    };
    auto waiter = body();
    EXPECT_TRUE(promise.resolve("first"));
    log.push_back("resolved");  // the awaiter has not run inside resolve()
    EXPECT_FALSE(promise.resolve("second"));
    EXPECT_FALSE(promise.reject(base::Error("Test", 1, "late")));
    loop.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"waiting", "resolved", "first"}));
}

TEST_F(TaskTest, APromiseDroppedUnsettledFailsItsTaskInsteadOfHanging) {
    Task<int> task;
    {
        base::Promise<int> promise;
        task = promise.task();
    }
    loop.runUntilIdle();
    ASSERT_TRUE(task.done());
    try {
        task.get();
        FAIL() << "expected an error";
    } catch (const base::Error& e) {
        EXPECT_EQ(e.message(), "The operation was abandoned.");
    }
}

TEST_F(TaskTest, CancellingAPromiseTaskRunsItsAbortHookAndFailsWithCancelled) {
    base::Promise<int> promise;
    int aborted = 0;
    promise.onCancel([&] { ++aborted; });
    auto task = promise.task();
    task.cancel();
    task.cancel();
    loop.runUntilIdle();
    EXPECT_EQ(aborted, 1);
    EXPECT_THROW(task.get(), base::Cancelled);
    EXPECT_FALSE(promise.resolve(3));
}

TEST_F(TaskTest, AnAbortHookThatSettlesThePromiseCannotReplaceTheCancellation) {
    base::Promise<int> promise;
    promise.onCancel([promise] { promise.reject(base::Error("Test", 3, "aborted transfer")); });
    auto task = promise.task();
    task.cancel();
    loop.runUntilIdle();
    EXPECT_THROW(task.get(), base::Cancelled);
}

TEST_F(TaskTest, OffloadRunsOnAWorkerAndResumesOnTheMainThread) {
    const auto mainThread = std::this_thread::get_id();
    std::thread::id workerThread;
    std::thread::id resumedOn;
    auto body = [&]() -> Task<int> {
        int v = co_await base::offload([&] {
            workerThread = std::this_thread::get_id();
            return 6 * 7;
        });
        resumedOn = std::this_thread::get_id();
        co_return v;
    };
    auto task = body();
    ASSERT_TRUE(loop.runUntil([&] { return task.done(); }));
    EXPECT_EQ(task.get(), 42);
    EXPECT_NE(workerThread, mainThread);
    EXPECT_EQ(resumedOn, mainThread);

    auto failing = base::offload([]() -> int { throw base::Error("Test", 2, "worker failed"); });
    ASSERT_TRUE(loop.runUntil([&] { return failing.done(); }));
    EXPECT_THROW(failing.get(), base::Error);
}

TEST_F(TaskTest, WithTimeoutGivesTheValueInTimeOrFailsAndCancelsTheLateTask) {
    auto quick = base::withTimeout(sleepThenReturn(1s, 1), 2s);
    auto slow = sleepThenReturn(5s, 2);
    auto bounded = base::withTimeout(slow, 2s, "Too slow.");
    loop.advance(2s);
    EXPECT_EQ(quick.get(), 1);
    ASSERT_TRUE(bounded.done());
    try {
        bounded.get();
        FAIL() << "expected a time-out";
    } catch (const base::TimedOut& e) {
        EXPECT_EQ(e.message(), "Too slow.");
    }
    EXPECT_TRUE(slow.done());
    EXPECT_THROW(slow.get(), base::Cancelled);
}

TEST_F(TaskTest, TimersCancelledBeforeTheyFireNeverRun) {
    int fired = 0;
    {
        auto dropped = loop.after(1s, [&] { ++fired; });
    }
    auto cancelled = loop.after(1s, [&] { ++fired; });
    cancelled.cancel();
    int ticks = 0;
    base::Timer repeating;
    repeating = loop.every(1s, [&] {
        if (++ticks == 3) repeating.cancel();
    });
    loop.advance(10s);
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(repeating.active());
}

TEST_F(TaskTest, PostedWorkRunsInOrderAndWorkPostedFromThreadsArrives) {
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) loop.post([&order, i] { order.push_back(i); });
    std::atomic<int> fromThreads{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { loop.post([&] { ++fromThreads; }); });
    for (auto& t : threads) t.join();
    loop.runUntilIdle();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(fromThreads.load(), 4);
}

}  // namespace
