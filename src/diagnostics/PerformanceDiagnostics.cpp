/*
 * Turns readings of the computer and its processes into JSON records, each written to the log and
 * then posted to the main loop. tick() starts run(), or marks another round as due while one is
 * under way; run() awaits measure() on the worker and, when that picks a process, sample().
 * Processor figures are differences between two ticks, so measure() and systemCPU() carry the last
 * readings over in fields that belong to the worker, and a first tick has nothing to compare with.
 * Both kinds of record leave through emit().
 */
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

// Caps the share of one process, where 100 is one processor kept fully busy, so a tiny window
// cannot give an absurd figure.
constexpr double maxPercent = 100000.0;

// Differences of this clock are unaffected by changes to the wall clock, which is why windows, the
// scan budget and the sample spacing use it.
base::Seconds steadySeconds() {
    return std::chrono::duration_cast<base::Seconds>(std::chrono::steady_clock::now().time_since_epoch());
}

base::Seconds wallSeconds() {
    return std::chrono::duration_cast<base::Seconds>(std::chrono::system_clock::now().time_since_epoch());
}

// Two decimals, halves away from zero.
double hundredths(double value) { return std::round(value * 100.0) / 100.0; }

// Fractions are cut off and negative durations become 0: 0.0129 s gives 12.
std::int64_t milliseconds(base::Seconds duration) {
    return static_cast<std::int64_t>(std::max(duration.count(), 0.0) * 1000.0);
}

// Each user-perceived character that is one ASCII letter, digit, "_", ".", "(", ")", space or "-"
// stays; any other becomes one "_".
std::string cleanName(std::string_view name) {
    std::string cleaned;
    for (auto character : base::text::graphemes(name)) {
        const auto c = static_cast<unsigned char>(character.front());
        // The size and ASCII tests come first, so std::isalnum judges a whole ASCII character and
        // not the first byte of a longer one. "kworker/0:1" becomes "kworker_0_1".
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

// log_ takes its folder from services_, not from the argument, because completed() may have filled
// in the default; this relies on services_ being declared before log_.
PerformanceDiagnostics::PerformanceDiagnostics(std::string version, Report report, Services services)
    : version_(std::move(version)),
      report_(std::move(report)),
      services_(completed(std::move(services))),
      log_(services_.directory) {}

// Cancels the coroutines first. The members then go in reverse order, so the worker finishes while
// the state its jobs use still exists, and the end of alive_ silences reports still waiting in the
// main loop.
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
        // Any number of fires during one round collapse into a single further round. The caller
        // gets the running task, which ends after that further round too.
        due_ = true;
        return running_;
    }
    running_ = run();
    return running_;
}

base::Task<void> PerformanceDiagnostics::run() {
    do {
        // Cleared before the work begins, so a fire that arrives during the awaits below is seen
        // by the loop condition.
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
    // The first tick has a window of 0, which leaves every process at 0 percent; memory is still
    // reported.
    const auto window = previousAt_ ? start - *previousAt_ : base::Seconds(0);
    previousAt_ = start;

    const auto ids = counters.processIds(processSlots);
    // A list that fills all the slots may have been cut short, so it counts as incomplete.
    bool complete = ids && ids->size() < processSlots;
    std::map<pid_t, Baseline> baseline;
    // Rows stay plain until the few that are listed or sampled become records. A name is read only
    // for a row that may be listed or counted hot, since reading every process's name costs as
    // much as its counters; a row whose name cannot be read is left out as if never measured.
    struct Row {
        pid_t pid;
        double percent;
        std::uint64_t megabytes;
        // The outer optional tells whether the name was read, the inner one whether it was usable,
        // so a failed read is not repeated.
        std::optional<std::optional<std::string>> name{};
    };
    std::vector<Row> rows;
    if (ids) {
        for (pid_t pid : *ids) {
            if (pid < 1) continue;
            // Processes not reached within the budget also miss the new baseline, and so show 0
            // percent at the next tick.
            if (services_.uptime() - start > scanBudget) {
                complete = false;
                break;
            }
            const auto usage = counters.usage(pid);
            if (!usage) continue;
            double percent = 0.0;
            const auto before = previous_.find(pid);
            // The start time must match because a process id can be reused, and the counter must
            // not have gone back because the unsigned subtraction would wrap. Example:
            // 12,000,000,000 ns used in a 15 s window is 800,000,000 ns per second, which divided
            // by 10,000,000 gives 80 percent.
            if (before != previous_.end() && before->second.started == usage->started &&
                usage->cpuNanoseconds >= before->second.cpu && window.count() > 0) {
                percent = std::min(static_cast<double>(usage->cpuNanoseconds - before->second.cpu) / window.count() /
                                       10'000'000.0,
                                   maxPercent);
            }
            baseline[pid] = {usage->started, usage->cpuNanoseconds};
            rows.push_back({pid, hundredths(percent), usage->residentBytes >> 20});
        }
    }
    // Replaced as a whole, so processes that have ended drop out.
    previous_ = std::move(baseline);

    auto named = [&](Row& row) {
        if (!row.name) {
            auto name = counters.name(row.pid);
            row.name = name && !name->empty() ? std::optional(cleanName(*name)) : std::nullopt;
        }
        return row.name->has_value();
    };
    auto toJson = [](const Row& row) {
        return nlohmann::json{{"process_id", row.pid},
                              {"process_name", **row.name},
                              {"cpu_percent", row.percent},
                              {"memory_footprint_mb", row.megabytes}};
    };
    // These lists point into `rows`, which must not grow or be reordered from here on. The stable
    // sorts keep the listing order among equals.
    std::vector<Row*> byCpu, byMemory;
    for (auto& row : rows) byCpu.push_back(&row);
    byMemory = byCpu;
    std::stable_sort(byCpu.begin(), byCpu.end(), [](const Row* a, const Row* b) { return a->percent > b->percent; });
    std::stable_sort(byMemory.begin(), byMemory.end(),
                     [](const Row* a, const Row* b) { return a->megabytes > b->megabytes; });
    std::vector<const Row*> chosen;
    // A row without a usable name is passed over and the next takes its place. A row already
    // chosen still counts towards `count`, so with enough named rows the two calls list three to
    // five processes.
    auto choose = [&](const std::vector<Row*>& order, std::size_t count) {
        std::size_t taken = 0;
        for (auto* row : order) {
            if (taken == count) break;
            if (!named(*row)) continue;
            ++taken;
            if (std::find(chosen.begin(), chosen.end(), row) == chosen.end()) chosen.push_back(row);
        }
    };
    choose(byCpu, 3);
    choose(byMemory, 2);
    nlohmann::json processes = nlohmann::json::array();
    for (const auto* row : chosen) processes.push_back(toJson(*row));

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

    // Built afresh each tick, so one tick below the threshold resets a count: 85, 90 reaches 2,
    // while 85, 70, 90 ends at 1. A reused process id starts at 0 percent and so cannot inherit a
    // count.
    std::map<pid_t, int> hot;
    for (auto* row : byCpu) {
        if (row->percent < hotPercent || !named(*row)) continue;
        auto before = hot_.find(row->pid);
        hot[row->pid] = (before == hot_.end() ? 0 : before->second) + 1;
    }
    hot_ = std::move(hot);

    const auto now = services_.uptime();
    // Tested after the counts are updated, so a process that stays hot during the spacing can be
    // picked as soon as it ends.
    if (lastSample_ && now - *lastSample_ < sampleSpacing) return std::nullopt;
    const auto candidate = std::find_if(byCpu.begin(), byCpu.end(), [&](const Row* row) {
        auto count = hot_.find(row->pid);
        return row->name && *row->name && count != hot_.end() && count->second >= 2;
    });
    if (candidate == byCpu.end()) return std::nullopt;
    const pid_t pid = (*candidate)->pid;
    // The sampler itself and other users' processes are not sampled. This returns before
    // lastSample_ is set, so the spacing is not used up and the next tick may pick again.
    if (pid == counters.currentProcess() || counters.owner(pid) != counters.currentUser()) return std::nullopt;
    lastSample_ = now;
    return Candidate{pid, toJson(**candidate)};
}

std::optional<double> PerformanceDiagnostics::systemCPU() {
    const auto current = services_.counters->cpuTicks();
    if (!current) return std::nullopt;
    // The new reading is stored before any check, so after a counter reset the next tick compares
    // with fresh values. A failed read keeps the older one, and the next difference spans both
    // ticks.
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
    // Everything but idle time counts as busy. With 1000 ticks passed and 600 of them idle, 400 *
    // 10000 / 1000 is 4000, which gives 40.00 percent.
    return std::round(static_cast<double>(total - idle) * 10000.0 / static_cast<double>(total)) / 100.0;
}

// Emits two records with the same sample_id, "starting" before the tool runs and the result after
// it, both carrying the row measured for the process.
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
            // The same limit the log applies to a sample file, so no more output is collected than
            // can be kept.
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
                // Output is kept even after a timeout or a bad exit status, and a failure to store
                // it replaces the earlier reason with "storage".
                if (!log_.keepSample(id, result.output)) {
                    record["state"] = "failed";
                    record["reason"] = "storage";
                }
            }
            emit(std::move(record));
        };
    co_await base::offload(std::move(finish), worker_);
}

// Gives each record its own id. A record that could not be logged is still reported, with its
// state changed to "failed".
void PerformanceDiagnostics::emit(nlohmann::json record) {
    record["id"] = base::Uuid::random().text();
    record["observed_at"] = services_.now().count();
    record["client_version"] = "Linux " + version_;
    if (!log_.append(record)) {
        record["state"] = "failed";
        record["reason"] = "storage";
    }
    // The posted job holds a copy of report_ and a weak reference instead of `this`, so it does
    // nothing if the sampler is gone by the time it runs.
    base::mainLoop().post([alive = std::weak_ptr<char>(alive_), report = report_, record = std::move(record)] {
        if (alive.lock() && report) report(record);
    });
}

}  // namespace diagnostics
