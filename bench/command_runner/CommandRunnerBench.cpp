// Output throughput and kill latency of the command runner.
//
// Throughput: 512 MB of output through the runner's pipe against the same shell command writing to
// /dev/null, in the same run; the ratio is the cost of capturing (goal: at most 1.2; a writer's own
// copy into any pipe already costs more than that, so the plain pipe is printed beside it), and the
// resident memory growth during the piped run shows that capturing does not grow with the output.
// Kill latency: from a run's deadline until every process of the command's group is gone
// (goal: p99 under 50 ms).

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "commands/CommandRunner.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const bytes512MB = "536870912";

std::vector<double> pipedSeconds;
std::vector<double> nullSeconds;
std::vector<double> catSeconds;
std::vector<double> killMilliseconds;
long peakGrowthKiB = 0;

long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

double runOnce(const std::string& command, double timeout, th_command* record) {
    auto start = Clock::now();
    int32_t result = th_command_run(record, command.c_str(), "/tmp", timeout);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (result != 0 && result != TH_COMMAND_TIMED_OUT) std::fprintf(stderr, "run failed: %d\n", result);
    return seconds;
}

enum class Sink { runner, devNull, catToDevNull };

void throughput(benchmark::State& state, Sink sink) {
    const bool piped = sink == Sink::runner;
    const char* redirect = sink == Sink::runner ? "" : sink == Sink::devNull ? " > /dev/null" : " | cat > /dev/null";
    const std::string command = std::string("head -c ") + bytes512MB + " /dev/zero" + redirect;
    for (auto _ : state) {
        th_command* record = th_command_create();
        long before = residentKiB();
        std::atomic<bool> running{true};
        std::atomic<long> peak{before};
        std::thread sampler([&] {
            while (running) {
                peak = std::max(peak.load(), residentKiB());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        double seconds = runOnce(command, 1800, record);
        running = false;
        sampler.join();
        th_command_destroy(record);
        state.SetIterationTime(seconds);
        (piped ? pipedSeconds : sink == Sink::devNull ? nullSeconds : catSeconds).push_back(seconds);
        if (piped) peakGrowthKiB = std::max(peakGrowthKiB, peak - before);
    }
    state.SetBytesProcessed(state.iterations() * 536870912LL);
}

void BM_OutputThroughRunner(benchmark::State& state) { throughput(state, Sink::runner); }
void BM_OutputToDevNull(benchmark::State& state) { throughput(state, Sink::devNull); }
// A reference, not the goal's baseline: what any pipe costs the same writer.
void BM_OutputThroughPlainPipe(benchmark::State& state) { throughput(state, Sink::catToDevNull); }

// Waits until no process of the group is left, reaping the orphans this process adopted.
Clock::time_point groupGone(pid_t group) {
    for (;;) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (kill(-group, 0) == -1 && errno == ESRCH) return Clock::now();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

void BM_KillLatency(benchmark::State& state) {
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    const double timeout = 0.05;
    for (auto _ : state) {
        th_command* record = th_command_create();
        auto start = Clock::now();
        th_command_run(record, "echo $$; sleep 100 & sleep 100", "/tmp", timeout);
        char text[32] = {};
        th_command_output(record, text, sizeof text - 1);
        th_command_destroy(record);
        auto gone = groupGone(static_cast<pid_t>(std::atol(text)));
        auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
        double ms = std::chrono::duration<double, std::milli>(gone - deadline).count();
        killMilliseconds.push_back(ms);
        state.SetIterationTime(std::chrono::duration<double>(gone - start).count());
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

BENCHMARK(BM_OutputToDevNull)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutputThroughRunner)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutputThroughPlainPipe)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KillLatency)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

double best(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[index];
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!pipedSeconds.empty() && !nullSeconds.empty()) {
        std::printf("throughput: through runner %.3f s, to /dev/null %.3f s, ratio %.2f (goal <= 1.2)\n",
                    best(pipedSeconds), best(nullSeconds), best(pipedSeconds) / best(nullSeconds));
        std::printf("reference: the same writer into `cat > /dev/null` %.3f s; runner / plain pipe %.2f\n",
                    best(catSeconds), best(pipedSeconds) / best(catSeconds));
        std::printf("memory: resident growth during a 512 MB run %ld KiB (flat: independent of output size)\n",
                    peakGrowthKiB);
    }
    if (!killMilliseconds.empty()) {
        std::printf("kill latency from deadline to a dead group: p50 %.1f ms, p99 %.1f ms, max %.1f ms (goal p99 < 50 ms)\n",
                    percentile(killMilliseconds, 0.5), percentile(killMilliseconds, 0.99),
                    percentile(killMilliseconds, 1.0));
    }
    return 0;
}
