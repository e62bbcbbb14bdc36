#include "diagnostics/PerformanceDiagnostics.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <vector>

#include "base/Error.h"
#include "base/Offload.h"
#include "base/Text.h"
#include "base/Uuid.h"
#include "base/Xdg.h"

namespace diagnostics {

namespace {

constexpr double maxPercent = 100000.0;

base::Seconds steadySeconds() {
    return std::chrono::duration_cast<base::Seconds>(std::chrono::steady_clock::now().time_since_epoch());
}

base::Seconds wallSeconds() {
    return std::chrono::duration_cast<base::Seconds>(std::chrono::system_clock::now().time_since_epoch());
}

// Two decimals, halves away from zero.
double hundredths(double value) { return std::round(value * 100.0) / 100.0; }

std::int64_t milliseconds(base::Seconds duration) {
    return static_cast<std::int64_t>(std::max(duration.count(), 0.0) * 1000.0);
}

// Each user-perceived character that is one ASCII letter, digit, "_", ".", "(", ")", space or "-"
// stays; any other becomes one "_".
std::string cleanName(std::string_view name) {
    std::string cleaned;
    for (auto character : base::text::graphemes(name)) {
        const auto c = static_cast<unsigned char>(character.front());
        const bool safe = character.size() == 1 && c < 0x80 &&
                          (std::isalnum(c) || c == '_' || c == '.' || c == '(' || c == ')' || c == ' ' || c == '-');
        cleaned += safe ? static_cast<char>(c) : '_';
    }
    return cleaned;
}

PerformanceDiagnostics::Services completed(PerformanceDiagnostics::Services services) {
    if (!services.uptime) services.uptime = steadySeconds;
    if (!services.now) services.now = wallSeconds;
    if (services.directory.empty()) services.directory = base::xdg::dataHome() / "Quillon" / "Diagnostics";
    return services;
}

}  // namespace

PerformanceDiagnostics::PerformanceDiagnostics(std::string version, Report report, Services services)
    : version_(std::move(version)),
      report_(std::move(report)),
      services_(completed(std::move(services))),
      log_(services_.directory) {}

PerformanceDiagnostics::~PerformanceDiagnostics() {
    running_.cancel();
    sampling_.cancel();
}

void PerformanceDiagnostics::start() {
    if (timer.active()) return;
    timer = base::mainLoop().every(interval, [this] { tick(); });
    tick();
}

base::Task<void> PerformanceDiagnostics::tick() {
    // A fire that falls due while a tick (or its sample) runs waits behind it.
    if (running_.valid() && !running_.done()) {
        due_ = true;
        return running_;
    }
    running_ = run();
    return running_;
}

base::Task<void> PerformanceDiagnostics::run() {
    do {
        due_ = false;
        if (!services_.counters) co_return;
        auto job = [this] { return measure(); };
        auto candidate = co_await base::offload(std::move(job), worker_);
        if (candidate) {
            sampling_ = sample(std::move(*candidate));
            co_await sampling_;
        }
    } while (due_);
}

std::optional<PerformanceDiagnostics::Candidate> PerformanceDiagnostics::measure() {
    const auto& counters = *services_.counters;
    const auto start = services_.uptime();
    const auto window = previousAt_ ? start - *previousAt_ : base::Seconds(0);
    previousAt_ = start;

    const auto ids = counters.processIds(processSlots);
    bool complete = ids && ids->size() < processSlots;
    std::map<pid_t, Baseline> baseline;
    std::vector<nlohmann::json> rows;
    if (ids) {
        for (pid_t pid : *ids) {
            if (pid < 1) continue;
            if (services_.uptime() - start > scanBudget) {
                complete = false;
                break;
            }
            const auto usage = counters.usage(pid);
            if (!usage) continue;
            double percent = 0.0;
            const auto before = previous_.find(pid);
            if (before != previous_.end() && before->second.started == usage->started &&
                usage->cpuNanoseconds >= before->second.cpu && window.count() > 0) {
                percent = std::min(static_cast<double>(usage->cpuNanoseconds - before->second.cpu) / window.count() /
                                       10'000'000.0,
                                   maxPercent);
            }
            baseline[pid] = {usage->started, usage->cpuNanoseconds};
            const auto name = counters.name(pid);
            if (!name || name->empty()) continue;
            rows.push_back({{"process_id", pid},
                            {"process_name", cleanName(*name)},
                            {"cpu_percent", hundredths(percent)},
                            {"memory_footprint_mb", usage->residentBytes >> 20}});
        }
    }
    previous_ = std::move(baseline);

    auto byCpu = rows;
    std::stable_sort(byCpu.begin(), byCpu.end(), [](const auto& a, const auto& b) {
        return a["cpu_percent"].template get<double>() > b["cpu_percent"].template get<double>();
    });
    auto byMemory = rows;
    std::stable_sort(byMemory.begin(), byMemory.end(), [](const auto& a, const auto& b) {
        return a["memory_footprint_mb"].template get<std::uint64_t>() > b["memory_footprint_mb"].template get<std::uint64_t>();
    });
    nlohmann::json processes = nlohmann::json::array();
    auto listed = [&](const nlohmann::json& row) {
        return std::any_of(processes.begin(), processes.end(),
                           [&](const auto& p) { return p["process_id"] == row["process_id"]; });
    };
    for (std::size_t i = 0; i < std::min<std::size_t>(3, byCpu.size()); ++i) {
        if (!listed(byCpu[i])) processes.push_back(byCpu[i]);
    }
    for (std::size_t i = 0; i < std::min<std::size_t>(2, byMemory.size()); ++i) {
        if (!listed(byMemory[i])) processes.push_back(byMemory[i]);
    }

    nlohmann::json record{{"event", "device_state"},
                          {"platform", "Linux"},
                          {"state", "completed"},
                          {"hardware_threads", counters.activeProcessors()},
                          {"physical_memory_mb", counters.physicalMemoryBytes() >> 20},
                          {"processes", std::move(processes)},
                          {"process_scan_complete", complete},
                          {"duration_ms", milliseconds(services_.uptime() - start)},
                          {"window_ms", milliseconds(window)}};
    if (auto cpu = systemCPU()) record["system_cpu_percent"] = *cpu;
    if (auto swap = counters.swapUsedBytes()) record["swap_used_mb"] = *swap >> 20;
    emit(std::move(record));

    std::map<pid_t, int> hot;
    for (const auto& row : byCpu) {
        if (row["cpu_percent"].get<double>() < hotPercent) continue;
        const auto pid = row["process_id"].get<pid_t>();
        auto before = hot_.find(pid);
        hot[pid] = (before == hot_.end() ? 0 : before->second) + 1;
    }
    hot_ = std::move(hot);

    const auto now = services_.uptime();
    if (lastSample_ && now - *lastSample_ < sampleSpacing) return std::nullopt;
    const auto chosen = std::find_if(byCpu.begin(), byCpu.end(), [&](const auto& row) {
        auto count = hot_.find(row["process_id"].template get<pid_t>());
        return count != hot_.end() && count->second >= 2;
    });
    if (chosen == byCpu.end()) return std::nullopt;
    const auto pid = (*chosen)["process_id"].get<pid_t>();
    if (pid == counters.currentProcess() || counters.owner(pid) != counters.currentUser()) return std::nullopt;
    lastSample_ = now;
    return Candidate{pid, *chosen};
}

std::optional<double> PerformanceDiagnostics::systemCPU() {
    const auto current = services_.counters->cpuTicks();
    if (!current) return std::nullopt;
    const auto stored = std::exchange(previousTicks_, current);
    if (!stored) return std::nullopt;
    if (current->user < stored->user || current->system < stored->system || current->idle < stored->idle ||
        current->nice < stored->nice) {
        return std::nullopt;
    }
    const auto idle = current->idle - stored->idle;
    const auto total = (current->user - stored->user) + (current->system - stored->system) + idle +
                       (current->nice - stored->nice);
    if (total == 0) return std::nullopt;
    return std::round(static_cast<double>(total - idle) * 10000.0 / static_cast<double>(total)) / 100.0;
}

base::Task<void> PerformanceDiagnostics::sample(Candidate candidate) {
    const auto id = base::Uuid::random().text();
    auto record = candidate.row;
    record["event"] = "process_sample";
    record["sample_id"] = id;
    record["state"] = "starting";
    // Jobs are named before they are awaited: GCC 12 mishandles lambdas made inside co_await.
    auto announce = [this, record] { emit(record); };
    co_await base::offload(std::move(announce), worker_);

    const bool available = services_.tools && std::filesystem::exists(services_.samplingTool);
    platform::ProcessResult result;
    std::optional<std::string> failure;
    if (!available) {
        failure = "unavailable";
    } else {
        try {
            platform::ProcessRequest request;
            request.executable = services_.samplingTool;
            request.arguments = {"-p", std::to_string(candidate.pid)};
            request.timeLimit = sampleLimit;
            request.outputLimit = PerformanceLog::sampleSizeLimit;
            result = co_await services_.tools->run(std::move(request));
        } catch (const base::Error&) {
            failure = "storage";
        }
    }
    auto finish = [this, record, id, result, failure]() mutable {
            if (failure) {
                record["state"] = "failed";
                record["reason"] = *failure;
            } else {
                if (result.end == platform::ProcessEnd::timedOut) {
                    record["state"] = "failed";
                    record["reason"] = "deadline";
                } else if (result.end == platform::ProcessEnd::exited && result.status == 0) {
                    record["state"] = "completed";
                } else {
                    record["state"] = "failed";
                    record["reason"] = "permission";
                }
                if (!log_.keepSample(id, result.output)) {
                    record["state"] = "failed";
                    record["reason"] = "storage";
                }
            }
            emit(std::move(record));
        };
    co_await base::offload(std::move(finish), worker_);
}

void PerformanceDiagnostics::emit(nlohmann::json record) {
    record["id"] = base::Uuid::random().text();
    record["observed_at"] = services_.now().count();
    record["client_version"] = "Linux " + version_;
    if (!log_.append(record)) {
        record["state"] = "failed";
        record["reason"] = "storage";
    }
    base::mainLoop().post([alive = std::weak_ptr<char>(alive_), report = report_, record = std::move(record)] {
        if (alive.lock() && report) report(record);
    });
}

}  // namespace diagnostics
