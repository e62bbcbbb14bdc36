/*
 * Compares ProcSystemCounters with what the running test process knows about itself, then checks
 * the host's figures against loose lower bounds that hold on ordinary machines. Processor time is
 * compared between two readings with measured work in between.
 */
#include <unistd.h>

#include <algorithm>
#include <time.h>

#include <gtest/gtest.h>

#include "platform/linux/ProcSystemCounters.h"

namespace {

using platform::linux_impl::ProcSystemCounters;

TEST(ProcSystemCounters, ReadsThisProcessAndTheHost) {
    ProcSystemCounters counters;
    const auto ids = counters.processIds(8192);
    ASSERT_TRUE(ids);
    EXPECT_NE(std::find(ids->begin(), ids->end(), getpid()), ids->end());
    // The argument caps the list, so a limit of 1 gives one id however many processes run.
    EXPECT_EQ(counters.processIds(1)->size(), 1u);

    EXPECT_EQ(counters.name(getpid()), "platform_ProcSy") << "the kernel keeps 15 bytes of the name";
    EXPECT_EQ(counters.owner(getpid()), getuid());
    EXPECT_EQ(counters.currentProcess(), getpid());

    const auto before = counters.usage(getpid());
    ASSERT_TRUE(before);
    // At least 1 MiB must be resident, which would catch a count of pages reported as bytes.
    EXPECT_GT(before->residentBytes, 1u << 20);
    // Spin for 60 ms of this thread's own processor time, which the kernel's 10 ms ticks see
    // however busy the machine is.
    auto threadSeconds = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    const double end = threadSeconds() + 0.06;
    // volatile makes each addition a real memory access, so the loop keeps doing work.
    volatile unsigned spin = 0;
    while (threadSeconds() < end) spin = spin + 1;
    const auto after = counters.usage(getpid());
    // An equal start time shows that both readings describe the same process.
    EXPECT_EQ(after->started, before->started);
    EXPECT_GT(after->cpuNanoseconds, before->cpuNanoseconds);

    // No process is listed under id 0, so the answers are empty.
    EXPECT_FALSE(counters.usage(0));
    EXPECT_FALSE(counters.name(0));

    const auto ticks = counters.cpuTicks();
    ASSERT_TRUE(ticks);
    EXPECT_GT(ticks->user + ticks->system + ticks->idle + ticks->nice, 0u);
    EXPECT_GE(counters.activeProcessors(), 1);
    // The bound is 64 MiB, in bytes.
    EXPECT_GT(counters.physicalMemoryBytes(), 64ull << 20);
}

}  // namespace
