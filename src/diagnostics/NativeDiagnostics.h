#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Defaults.h"
#include "base/Loop.h"
#include "base/Task.h"
#include "base/ThreadPool.h"
#include "base/Url.h"
#include "diagnostics/CrashReportScan.h"
#include "diagnostics/DiagnosticsPlatform.h"
#include "diagnostics/PerformanceDiagnostics.h"

namespace diagnostics {

// The diagnostics store: a record of this run in the user defaults that stays unclean until a
// clean exit is recorded, so the next launch reports an unclean exit for every origin that took
// part, and a bounded queue of diagnostics events filed by origin for the pages to read and
// acknowledge. It turns web-process terminations, microphone coordination, voice records,
// performance rows and this application's own crash reports into events. Main thread only.
class NativeDiagnostics {
public:
    using Clock = std::function<base::Seconds()>;
    using OriginSource = std::function<std::optional<base::Url>()>;

    static constexpr const char* runKey = "nativeDiagnostics.run.v1";
    static constexpr const char* queueKey = "nativeDiagnostics.queue.v1";
    static constexpr const char* crashesKey = "nativeDiagnostics.crashes.v1";
    static constexpr std::size_t queueCapacity = 200;
    static constexpr std::size_t snapshotLimit = 100;
    static constexpr std::size_t reportedCrashLimit = 200;
    static constexpr std::size_t deviceStatesKept = 3;
    static constexpr base::Seconds maxEventAge{1'209'600};
    static constexpr base::Seconds scanInterval{30};

    // Reads and starts nothing. `now` gives wall-clock seconds since 1970 (by default the main
    // loop's); `performanceOrigin` names where performance rows are queued, absent: not sampled.
    NativeDiagnostics(base::Defaults& defaults, std::string version, Clock now, OriginSource performanceOrigin,
                      DiagnosticsPlatform platform = {});
    ~NativeDiagnostics();
    NativeDiagnostics(const NativeDiagnostics&) = delete;
    NativeDiagnostics& operator=(const NativeDiagnostics&) = delete;

    // Only the first call of a run does anything: it reports the previous run's unclean exit, marks
    // this run unclean and starts sampling when there is a performance origin.
    void start();
    bool started() const { return started_; }

    // Notes that a page of `origin` takes part in this run, and its capture state when given.
    void saw(const base::Url& origin, std::optional<bool> microphoneActive);

    // Writes the run record with the given clean flag.
    void persist(bool clean);

    // The performance sampler, created on first use.
    PerformanceDiagnostics& performance();
    // Whether the sampler has been created.
    bool hasPerformance() const { return performance_ != nullptr; }

    // The base of a diagnostics event.
    nlohmann::json make(const std::string& event) const;
    // Files `event` under `origin` (an origin's absolute text) at the end of the queue, after
    // dropping events older than 14 days, all but the three newest "device_state" events of that
    // origin when the new one is one, and the oldest entries beyond the capacity.
    void enqueue(nlohmann::json event, const std::string& origin);

    // The queued events of `origin`, oldest first, at most 100; the queue is not changed.
    nlohmann::json snapshot(const base::Url& origin) const;
    // Removes the events of `origin` with these ids.
    void acknowledge(const std::vector<std::string>& ids, const base::Url& origin);
    // Queues this application's crash reports not reported before, at most one scan every 30 s;
    // `completion` runs exactly once, on the main thread, when the scan is done or was not due.
    void collectCrashes(const base::Url& origin, std::function<void()> completion);

    // Queues a voice record under `origin`, its keys over a "voice_upload" base.
    void recordVoice(const nlohmann::json& record, const base::Url& origin);
    // Queues a microphone-coordination event, unless the action, source or state is not one known.
    void recordMicrophone(const std::string& action, const std::string& source, const std::string& state,
                          const std::string& trace, bool active, std::int64_t durationMs, const base::Url& origin);
    // Queues a web-process termination; `unresponsiveFor` when the page watch ended an unresponsive page.
    void webProcessTerminated(const base::Url& origin, bool microphoneActive,
                              std::optional<base::Seconds> unresponsiveFor);
    // A performance row from the sampler: queued under the performance origin, or, without one,
    // dropped and the sampling stopped.
    void recordPerformance(const nlohmann::json& row);

    const std::string& runID() const { return runID_; }

    // Lists the candidate crash reports, newest first; replaceable. Runs on a worker thread.
    CrashReportScan::Listing crashFiles;

private:
    base::Task<void> scan(std::string origin, std::function<void()> completion);
    void publish(const CrashReportScan::Outcome& outcome, const std::string& origin);
    nlohmann::json readQueue() const;
    void write(const std::string& key, nlohmann::json value);
    void startSamplingWhenPaired();

    base::Defaults& defaults_;
    std::string version_;
    Clock now_;
    OriginSource performanceOrigin_;
    DiagnosticsPlatform platform_;
    std::unique_ptr<PerformanceDiagnostics> performance_;
    std::string runID_;
    bool started_ = false;
    std::set<std::string> origins_;
    std::map<std::string, bool> capturing_;
    bool scanning_ = false;
    std::optional<base::Seconds> lastScan_;
    base::Task<void> scanTask_;
    // The scan's worker, made with the first scan. Last, so that a store that goes waits for a scan
    // still reading (3 s at most) before the platform objects it reads through can go too.
    std::unique_ptr<base::SerialQueue> scanWorker_;
};

}  // namespace diagnostics
