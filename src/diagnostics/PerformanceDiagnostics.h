#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/Loop.h"
#include "base/Task.h"
#include "base/ThreadPool.h"
#include "diagnostics/PerformanceLog.h"
#include "platform/ProcessTool.h"
#include "platform/SystemCounters.h"

namespace diagnostics {

// What the sampler draws on.
struct PerformanceServices {
    platform::SystemCounters* counters = nullptr;  // absent: ticks measure nothing and report nothing
    platform::ProcessTool* tools = nullptr;        // absent: samples are unavailable
    std::filesystem::path directory{};             // empty: `$XDG_DATA_HOME/Quillon/Diagnostics`
    std::function<base::Seconds()> uptime{};  // monotonic seconds, read on the worker; by default the steady clock
    std::function<base::Seconds()> now{};     // wall-clock seconds since 1970, read on the worker; by default the system clock
    std::string samplingTool = "/usr/bin/eu-stack";
};

// The periodic performance sampler: once started it measures the computer's processor, memory and
// swap use and its busiest processes every 15 s until its timer is cancelled, writes each record to
// the performance log and hands it to `report` on the main thread. A process that stays at 80 % of
// a processor or more for two ticks in a row is sampled with the system's sampling tool, at most
// once every 600 s. The measuring, the log and the sample files belong to its own worker thread.
class PerformanceDiagnostics {
public:
    using Report = std::function<void(nlohmann::json record)>;
    using Clock = std::function<base::Seconds()>;

    using Services = PerformanceServices;

    static constexpr base::Seconds interval{15};
    static constexpr std::size_t processSlots = 8192;
    static constexpr base::Seconds scanBudget{2.0};
    static constexpr double hotPercent = 80.0;
    static constexpr base::Seconds sampleSpacing{600};
    static constexpr base::Seconds sampleLimit{5.0};

    PerformanceDiagnostics(std::string version, Report report, Services services = {});
    ~PerformanceDiagnostics();
    PerformanceDiagnostics(const PerformanceDiagnostics&) = delete;
    PerformanceDiagnostics& operator=(const PerformanceDiagnostics&) = delete;

    // Starts sampling, the first tick at once, unless the timer already runs. Main thread.
    void start();

    // The repeating sampling timer; inactive while not sampling. Cancelling it stops the sampler.
    base::Timer timer;

    // One tick as the timer runs it, its process sample included; done once its records are handed
    // to `report`. Main thread.
    base::Task<void> tick();

    const std::filesystem::path& directory() const { return log_.directory(); }

private:
    struct Baseline {
        std::uint64_t started = 0;
        std::uint64_t cpu = 0;
    };
    struct Candidate {
        pid_t pid = 0;
        nlohmann::json row;
    };

    base::Task<void> run();
    // The worker's part of a tick: the record, written and reported, and the process to sample.
    std::optional<Candidate> measure();
    std::optional<double> systemCPU();
    base::Task<void> sample(Candidate candidate);
    // Stamps, logs and reports one record. Worker only.
    void emit(nlohmann::json record);

    std::string version_;
    Report report_;
    Services services_;
    PerformanceLog log_;
    // Worker state.
    std::map<pid_t, Baseline> previous_;
    std::optional<base::Seconds> previousAt_;
    std::optional<platform::CpuTicks> previousTicks_;
    std::map<pid_t, int> hot_;
    std::optional<base::Seconds> lastSample_;
    // Main-thread state.
    base::Task<void> running_;
    base::Task<void> sampling_;
    bool due_ = false;
    std::shared_ptr<char> alive_ = std::make_shared<char>();
    // Last, so it is joined first and its jobs never outlive the state they use.
    base::SerialQueue worker_;
};

}  // namespace diagnostics
