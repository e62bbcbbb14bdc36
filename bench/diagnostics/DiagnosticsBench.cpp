// Costs of diagnostics on this machine.
//
// Sampler tick: the processor time of one tick over the real process table (goal: under 5 ms),
// against the baseline of only reading every process's /proc/<pid>/stat and statm, which a tick
// cannot do without, in the same run.
// Queue: a snapshot and an acknowledgement of a full queue of 200 events, half of them of the asking
// origin (goal: under 1 ms each), against reading (snapshot) or reading and writing back
// (acknowledgement) the stored queue through the user defaults without looking at it.

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/Defaults.h"
#include "base/Uuid.h"
#include "diagnostics/NativeDiagnostics.h"
#include "diagnostics/PerformanceDiagnostics.h"
#include "platform/linux/ProcSystemCounters.h"
#include "support/ManualLoop.h"
#include "support/TempHome.h"
#include "support/TestUrl.h"

namespace {

double processCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double wallMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Cost {
    double cpu = 0;
    double wall = 0;
};

// The median costs of `runs` runs of `work`.
Cost measure(int runs, const std::function<void()>& work) {
    std::vector<double> cpu, wall;
    for (int i = 0; i < runs; ++i) {
        const double c = processCpuMs(), w = wallMs();
        work();
        cpu.push_back(processCpuMs() - c);
        wall.push_back(wallMs() - w);
    }
    std::sort(cpu.begin(), cpu.end());
    std::sort(wall.begin(), wall.end());
    return {cpu[cpu.size() / 2], wall[wall.size() / 2]};
}

void print(const char* name, Cost cost, Cost baseline, double goalMs) {
    std::printf("%-28s cpu %7.3f ms  wall %7.3f ms | baseline cpu %7.3f ms | ratio %5.2f | goal < %.0f ms: %s\n",
                name, cost.cpu, cost.wall, baseline.cpu, baseline.cpu > 0 ? cost.cpu / baseline.cpu : 0.0, goalMs,
                cost.cpu < goalMs ? "met" : "MISSED");
}

}  // namespace

int main() {
    testing_support::ManualLoop loop;
    testing_support::TempHome home;
    platform::linux_impl::ProcSystemCounters counters;

    // --- One tick ---
    diagnostics::PerformanceDiagnostics sampler("1.0", [](nlohmann::json) {},
                                                {.counters = &counters, .directory = home.dataHome() / "Diagnostics"});
    auto tick = [&] {
        auto done = sampler.tick();
        loop.runUntil([&] { return done.done(); });
        loop.runUntilIdle();
    };
    tick();  // the first tick has no window; the measured ones compare with their predecessor
    const auto tickCost = measure(31, tick);
    const auto rawCost = measure(31, [&] {
        for (pid_t pid : counters.processIds(8192).value_or(std::vector<pid_t>{})) (void)counters.usage(pid);
    });
    std::printf("processes: %zu\n", counters.processIds(8192).value_or(std::vector<pid_t>{}).size());
    print("sampler tick", tickCost, rawCost, 5);

    // --- A full queue ---
    base::Defaults defaults(home.configHome() / "Quillon" / "defaults.json");
    diagnostics::NativeDiagnostics store(defaults, "1.0", [&] { return loop.now(); }, {});
    const auto origin = testing_support::url("https://stack.example");
    auto fill = [&] {
        nlohmann::json queue = nlohmann::json::array();
        for (int i = 0; i < 200; ++i) {
            auto event = store.make("device_state");
            event["processes"] = nlohmann::json::array({{{"process_id", i}, {"process_name", "tool"}}});
            queue.push_back({{"origin", i % 2 ? origin.string() : "https://other.example"}, {"event", event}});
        }
        defaults.set(diagnostics::NativeDiagnostics::queueKey, queue);
    };
    fill();
    const auto snapshotCost = measure(51, [&] { (void)store.snapshot(origin); });
    const auto readCost = measure(51, [&] { (void)defaults.array(diagnostics::NativeDiagnostics::queueKey); });
    print("snapshot of a full queue", snapshotCost, readCost, 1);

    std::vector<std::string> ids;
    for (const auto& event : store.snapshot(origin)) ids.push_back(event["id"]);
    // Each acknowledgement starts from the full queue; filling it again is not measured.
    std::vector<double> ackCpu, ackWall;
    for (int i = 0; i < 21; ++i) {
        fill();
        const double c = processCpuMs(), w = wallMs();
        store.acknowledge(ids, origin);
        ackCpu.push_back(processCpuMs() - c);
        ackWall.push_back(wallMs() - w);
    }
    std::sort(ackCpu.begin(), ackCpu.end());
    std::sort(ackWall.begin(), ackWall.end());
    const Cost ackCost{ackCpu[10], ackWall[10]};
    fill();
    const auto rewriteCost = measure(21, [&] {
        auto queue = defaults.array(diagnostics::NativeDiagnostics::queueKey);
        defaults.set(diagnostics::NativeDiagnostics::queueKey, *queue);
    });
    print("acknowledge of 100 events", ackCost, rewriteCost, 1);
    std::printf("(the acknowledgement's wall time includes the defaults file's atomic write and fsync)\n");
    return 0;
}
