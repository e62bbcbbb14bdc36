/*
 * Collects diagnostic events by page origin in a queue kept in the user defaults, where they wait
 * to be fetched and acknowledged. An event starts with make's common fields, gains its own, and
 * goes through enqueue, which ages, thins and caps the queue before writing it back. snapshot
 * reads one origin's events and acknowledge removes those received. A separate run record names
 * the pages seen: start turns the one left by an unclean run into events, and must read it before
 * persist overwrites it. Crash scans work on their own queue and hand their outcome to publish.
 */
#include "diagnostics/NativeDiagnostics.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "base/Json.h"
#include "base/Offload.h"
#include "base/SystemVersion.h"
#include "base/Uuid.h"

namespace diagnostics {

namespace {

constexpr std::size_t uncleanOriginLimit = 20;
constexpr std::array<std::string_view, 6> microphoneActions{"start",        "stop",       "stop_device",
                                                            "route_follow", "route_take", "flag"};
constexpr std::array<std::string_view, 6> microphoneSources{"super_voice",     "content",          "window_closed",
                                                            "server_changed", "permission_reset", "window_changed"};
constexpr std::array<std::string_view, 3> microphoneStates{"starting", "completed", "failed"};

template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& known, const std::string& value) {
    return std::find(known.begin(), known.end(), value) != known.end();
}

// Every key of `extra` set on `event`, replacing values of the same name.
void merge(nlohmann::json& event, const nlohmann::json& extra) {
    if (!extra.is_object()) return;
    for (const auto& [key, value] : extra.items()) event[key] = value;
}

// The entry's event dictionary, read in place; null when it has none.
const nlohmann::json* eventOf(const nlohmann::json& entry) {
    // The pointer leads into `entry`, so it must not be used once the entry has been moved
    // elsewhere.
    const auto event = entry.find("event");
    return event != entry.end() && event->is_object() ? &*event : nullptr;
}

bool filedUnder(const nlohmann::json& entry, const std::string& origin) {
    const auto stored = entry.find("origin");
    return stored != entry.end() && stored->is_string() && stored->get_ref<const std::string&>() == origin;
}

// For measuring spans only: the steady clock has no fixed relation to the wall clock that stamps
// events, and does not jump when that is set.
base::Seconds monotonicSeconds() {
    return std::chrono::duration_cast<base::Seconds>(std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace

NativeDiagnostics::NativeDiagnostics(base::Defaults& defaults, std::string version, Clock now,
                                     OriginSource performanceOrigin, DiagnosticsPlatform platform)
    : defaults_(defaults),
      version_(std::move(version)),
      now_(now ? std::move(now) : Clock([] { return base::mainLoop().now(); })),
      performanceOrigin_(std::move(performanceOrigin)),
      platform_(std::move(platform)),
      runID_(base::Uuid::random().text()) {
    if (auto* folder = platform_.crashReports) {
        // The lambda holds a bare pointer and is later called on the scan worker, so the folder
        // reader must outlive any scan.
        crashFiles = [folder] { return CrashReportScan::newestFirst(*folder); };
    } else {
        crashFiles = [] { return std::vector<platform::CrashReportFile>{}; };
    }
}

// Cancelling makes a waiting scan take its Cancelled branch, which answers the caller without
// touching this object.
NativeDiagnostics::~NativeDiagnostics() { scanTask_.cancel(); }

void NativeDiagnostics::start() {
    if (started_) return;
    // Set before the work, so the later calls from saw return at once and the previous run is
    // examined only once.
    started_ = true;

    // This is still the previous run's record; the persist at the end of this method replaces it
    // with the current run's.
    auto record = defaults_.object(runKey).value_or(nlohmann::json::object());
    auto clean = base::boolAt(record, "clean");
    auto origins = base::arrayAt(record, "origins");
    auto id = base::stringAt(record, "id");
    bool originsAreTexts = origins && std::all_of(origins->begin(), origins->end(),
                                                  [](const nlohmann::json& o) { return o.is_string(); });
    // Only a record that says clean is false and has a usable id and origin list counts. A missing
    // or malformed one is taken as nothing to report, not as a crash.
    if (clean && !*clean && originsAreTexts && id) {
        auto capture = base::objectAt(record, "capture").value_or(nlohmann::json::object());
        bool captureIsBooleans = std::all_of(capture.begin(), capture.end(),
                                             [](const nlohmann::json& v) { return v.is_boolean(); });
        // One value that is not a boolean discards the whole map, and the microphone then counts
        // as inactive for each page.
        if (!captureIsBooleans) capture = nlohmann::json::object();
        auto previousVersion = base::stringAt(record, "version").value_or(version_);
        std::size_t count = 0;
        for (const auto& entry : *origins) {
            // The count is compared before it is raised, so origins numbered 0 to 19 are reported
            // and the loop ends at the twenty-first.
            if (count++ == uncleanOriginLimit) break;
            auto origin = entry.get<std::string>();
            auto event = make("native_unclean_exit");
            // make filled in this run's ids, so the ended run's id replaces both. Two pages give
            // two events with the same id, told apart by the origin they are filed under.
            // observed_at stays the time of this launch, not of the exit.
            event["id"] = *id;
            event["run_id"] = *id;
            event["client_version"] = previousVersion;
            event["microphone_active"] = base::boolAt(capture, origin).value_or(false);
            enqueue(std::move(event), origin);
        }
    }
    persist(false);
    startSamplingWhenPaired();
}

void NativeDiagnostics::saw(const base::Url& origin, std::optional<bool> microphoneActive) {
    // Must come first: the persist below would otherwise overwrite the previous run's record
    // before it was examined.
    start();
    origins_.insert(origin.string());
    // Without a value the last known state of the page stays as it is.
    if (microphoneActive) capturing_[origin.string()] = *microphoneActive;
    persist(false);
    startSamplingWhenPaired();
}

void NativeDiagnostics::persist(bool clean) {
    nlohmann::json capture = nlohmann::json::object();
    for (const auto& [origin, active] : capturing_) capture[origin] = active;
    nlohmann::json record{{"id", runID_},
                          {"version", version_},
                          {"clean", clean},
                          {"origins", origins_},
                          {"capture", std::move(capture)}};
    // A record without pages would yield no events at the next launch, so losing it costs nothing
    // and an ordinary write will do.
    if (origins_.empty()) {
        write(runKey, std::move(record));
        return;
    }
    // A record that names pages is what the next launch reports an unclean exit from, so a crash
    // must find it on disk even while the start holds its writes.
    try {
        // A failure is swallowed here, and the next saw builds and writes the whole record again.
        defaults_.setAtOnce(runKey, std::move(record));
    } catch (const base::Error&) {
    }
}

// Built on first use; startSamplingWhenPaired asks for it only when there is an origin to file its
// rows under.
PerformanceDiagnostics& NativeDiagnostics::performance() {
    if (!performance_) {
        // The store owns the sampler, and the sampler delivers nothing once it is gone.
        performance_ = std::make_unique<PerformanceDiagnostics>(
            version_, [this](nlohmann::json row) { recordPerformance(row); },
            PerformanceDiagnostics::Services{.counters = platform_.counters,
                                             .tools = platform_.tools,
                                             .directory = platform_.directory});
    }
    return *performance_;
}

// The common fields of an event, with a fresh id. Callers set or merge their own fields
// afterwards, and these replace the ones given here.
nlohmann::json NativeDiagnostics::make(const std::string& event) const {
    return {{"event", event},
            {"id", base::Uuid::random().text()},
            {"source", "native"},
            {"run_id", runID_},
            {"observed_at", now_().count()},
            {"client_version", version_},
            {"os_version", base::systemVersion()}};
}

// Works on the whole stored queue: drops what is too old, thins device states, appends the event,
// then enforces the capacity. The queue stays in the order of arrival, so the front is what
// arrived first and is what goes first.
void NativeDiagnostics::enqueue(nlohmann::json event, const std::string& origin) {
    const auto oldest = (now_() - maxEventAge).count();
    nlohmann::json queue = nlohmann::json::array();
    for (auto& entry : readQueue()) {
        const auto* stored = eventOf(entry);
        // An entry without an event or a time counts as observed at 0, and so goes as soon as the
        // clock reads more than maxEventAge.
        const double observed = stored ? base::numberAt(*stored, "observed_at").value_or(0.0) : 0.0;
        if (observed >= oldest) queue.push_back(std::move(entry));
    }

    // The origin is part of the test, so one page's device states never push out another's.
    auto isDeviceState = [&](const nlohmann::json& entry) {
        const auto* stored = eventOf(entry);
        return stored && filedUnder(entry, origin) && base::stringAt(*stored, "event") == "device_state";
    };
    if (base::stringAt(event, "event") == "device_state") {
        auto earlier = static_cast<std::size_t>(std::count_if(queue.begin(), queue.end(), isDeviceState));
        nlohmann::json kept = nlohmann::json::array();
        for (auto& entry : queue) {
            // Skips the earliest ones. If deviceStatesKept were 3 and five were stored, earlier
            // would read 5, 4, 3, 2, 1: the first two are dropped and three stay, with the new
            // event making four. The count falls only on device states, because && stops at other
            // entries.
            if (isDeviceState(entry) && earlier-- > deviceStatesKept) continue;
            kept.push_back(std::move(entry));
        }
        queue = std::move(kept);
    }

    const std::size_t before = queue.size();
    queue.push_back({{"origin", origin}, {"event", std::move(event)}});
    if (before >= queueCapacity) {
        // Makes room for both the new event and the notice. If the capacity were 100 and the queue
        // full, the new event makes 101, two are dropped, and the notice brings it back to 100.
        // The dropped entries may belong to any origin, though the notice is filed under this one.
        const auto dropped = before - (queueCapacity - 2);
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(dropped));
        auto notice = make("evidence_dropped");
        notice["reason"] = "capacity";
        notice["count"] = dropped;
        queue.push_back({{"origin", origin}, {"event", std::move(notice)}});
    }
    write(queueKey, std::move(queue));
}

// Up to snapshotLimit events of one origin, in order of arrival, without their envelope. Nothing
// is removed, so the same events come back until acknowledge names them.
nlohmann::json NativeDiagnostics::snapshot(const base::Url& origin) const {
    nlohmann::json events = nlohmann::json::array();
    for (auto& entry : readQueue()) {
        if (events.size() == snapshotLimit) break;
        if (!filedUnder(entry, origin.string())) continue;
        const auto event = entry.find("event");
        if (event != entry.end() && event->is_object()) events.push_back(std::move(*event));
    }
    return events;
}

void NativeDiagnostics::acknowledge(const std::vector<std::string>& ids, const base::Url& origin) {
    const std::set<std::string> acknowledged(ids.begin(), ids.end());
    auto queue = readQueue();
    nlohmann::json kept = nlohmann::json::array();
    for (auto& entry : queue) {
        const auto* event = eventOf(entry);
        const auto id = event ? base::stringAt(*event, "id") : std::nullopt;
        // Both id and origin must match. The events of one unclean exit share an id across pages,
        // and acknowledging one page's leaves the others queued.
        const bool gone = filedUnder(entry, origin.string()) && acknowledged.count(id.value_or(""));
        if (!gone) kept.push_back(std::move(entry));
    }
    write(queueKey, std::move(kept));
}

void NativeDiagnostics::collectCrashes(const base::Url& origin, std::function<void()> completion) {
    const auto now = now_();
    // A scan that is running or too recent, for whichever origin, is not repeated, but completion
    // still runs, at once, so the caller can go on with what is queued.
    if (scanning_ || (lastScan_ && now - *lastScan_ < scanInterval)) {
        completion();
        return;
    }
    scanning_ = true;
    // Set at the start, so the interval also holds after a scan that fails.
    lastScan_ = now;
    scanTask_ = scan(origin.string(), std::move(completion));
}

// The arguments are taken by value because they must outlive the wait for the worker.
base::Task<void> NativeDiagnostics::scan(std::string origin, std::function<void()> completion) {
    const auto cutoff = now_() - CrashReportScan::maxAge;
    // The job gets copies of the listing, the pointer and the cutoff, so the worker never reads
    // this object's members while the main thread may change them.
    auto listing = crashFiles;
    const auto* folder = platform_.crashReports;
    CrashReportScan::Outcome outcome;
    try {
        // Named before it is awaited: GCC 12 mishandles lambdas made inside co_await.
        auto job = [listing, folder, cutoff] {
            if (!folder) {
                // Without the folder's reader nothing can be read; a listing that fails still says so.
                CrashReportScan::Outcome nothing;
                try {
                    listing();
                } catch (const std::exception&) {
                    nothing.reason = "permission";
                }
                return nothing;
            }
            return CrashReportScan::run(listing, *folder, cutoff, monotonicSeconds);
        };
        // Made at the first scan and kept, so later scans use the same queue.
        if (!scanWorker_) scanWorker_ = std::make_unique<base::SerialQueue>();
        outcome = co_await base::offload(std::move(job), *scanWorker_);
    } catch (const base::Cancelled&) {
        // The store is gone; the reply still gets its one answer.
        completion();
        // Leaves without publishing or clearing scanning_, since members can no longer be touched.
        co_return;
    }
    // The events are queued before completion runs, so a snapshot taken there already holds them.
    publish(outcome, origin);
    scanning_ = false;
    completion();
}

void NativeDiagnostics::publish(const CrashReportScan::Outcome& outcome, const std::string& origin) {
    // The scan itself is reported whether or not it found anything. A scan stopped by its deadline
    // after three summaries gives state "failed", count 3 and reason "deadline", and those three
    // are still queued below.
    auto scanEvent = make("native_scan");
    scanEvent["state"] = outcome.reason ? "failed" : "completed";
    scanEvent["count"] = outcome.summaries.size();
    if (outcome.reason) scanEvent["reason"] = *outcome.reason;
    enqueue(std::move(scanEvent), origin);

    std::vector<std::string> reported;
    // A stored list with anything but texts in it reads as empty, so crashes already reported
    // would be queued again.
    if (auto stored = defaults_.array(crashesKey);
        stored && std::all_of(stored->begin(), stored->end(), [](const auto& id) { return id.is_string(); })) {
        for (const auto& id : *stored) reported.push_back(id.get<std::string>());
    }
    for (const auto& summary : outcome.summaries) {
        const auto id = base::stringAt(summary, "crash_id");
        // Ids are added to the list as the loop goes, so this also catches two files with the same
        // id within one scan.
        if (!id || std::find(reported.begin(), reported.end(), *id) != reported.end()) continue;
        auto event = make("native_crash");
        event["id"] = *id;
        // make describes the running program, but the crash belongs to an earlier run, possibly of
        // another version. These fields are removed so that they appear only if the summary
        // supplies them. The merge also replaces observed_at with the report's own time, from
        // which enqueue later counts its age.
        event.erase("run_id");
        event.erase("client_version");
        event.erase("os_version");
        merge(event, summary);
        enqueue(std::move(event), origin);
        reported.push_back(*id);
    }
    if (reported.size() > reportedCrashLimit) {
        // Forgets from the front and keeps the last reportedCrashLimit ids, so the list cannot
        // grow without end.
        reported.erase(reported.begin(), reported.end() - static_cast<std::ptrdiff_t>(reportedCrashLimit));
    }
    write(crashesKey, reported);
}

void NativeDiagnostics::recordVoice(const nlohmann::json& record, const base::Url& origin) {
    auto event = make("voice_upload");
    // The record wins over make's fields, the event name included; recordMicrophone relies on this
    // to replace "voice_upload".
    merge(event, record);
    enqueue(std::move(event), origin.string());
}

void NativeDiagnostics::recordMicrophone(const std::string& action, const std::string& source,
                                         const std::string& state, const std::string& trace, bool active,
                                         std::int64_t durationMs, const base::Url& origin) {
    // The three texts must be on their fixed lists, or nothing is recorded. This also keeps the
    // message below to known wordings.
    if (!oneOf(microphoneActions, action) || !oneOf(microphoneSources, source) || !oneOf(microphoneStates, state)) {
        return;
    }
    recordVoice({{"event", "microphone_coordination"},
                 {"state", state},
                 {"reason", "microphone"},
                 {"capture_stage", "recording"},
                 {"trace_id", trace},
                 {"duration_ms", std::max<std::int64_t>(durationMs, 0)},
                 {"microphone_active", active},
                 {"recorder_build", "linux-native/" + version_},
                 {"message", "Linux microphone " + action + " from " + source + "."}},
                origin);
}

void NativeDiagnostics::webProcessTerminated(const base::Url& origin, bool microphoneActive,
                                             std::optional<base::Seconds> unresponsiveFor) {
    // Read before saw, which sets the stored state to false; afterwards only the caller's own flag
    // would be left.
    const auto capturing = capturing_.find(origin.string());
    const bool active = microphoneActive || (capturing != capturing_.end() && capturing->second);
    // Also stores that the page no longer records, so a later unclean exit does not report its
    // microphone as active.
    saw(origin, false);
    auto event = make("web_process_terminated");
    event["microphone_active"] = active;
    // Only a page that had stopped responding gets a reason and a duration; 2.5 seconds become
    // 2500, with any fraction of a millisecond cut off.
    if (unresponsiveFor) {
        event["reason"] = "deadline";
        event["duration_ms"] = static_cast<std::int64_t>(unresponsiveFor->count() * 1000.0);
    }
    enqueue(std::move(event), origin.string());
}

void NativeDiagnostics::recordPerformance(const nlohmann::json& row) {
    // Asked anew for each row, because the origin can change or vanish while sampling runs.
    // Without one the row is dropped and the timer stopped; a later saw can start sampling again.
    const auto origin = performanceOrigin_ ? performanceOrigin_() : std::nullopt;
    if (!origin) {
        if (performance_) performance_->timer.cancel();
        return;
    }
    // A row that does not name its event counts as a device state, and is then subject to the
    // thinning in enqueue.
    auto event = make(base::stringAt(row, "event").value_or("device_state"));
    merge(event, row);
    enqueue(std::move(event), origin->string());
}

// A stored queue counts only as a list of dictionaries; anything else reads as empty.
nlohmann::json NativeDiagnostics::readQueue() const {
    // The result is the caller's own value: entries moved out of it, as in snapshot, leave the
    // store unchanged until something is written back.
    auto queue = defaults_.array(queueKey);
    if (!queue || !std::all_of(queue->begin(), queue->end(), [](const nlohmann::json& e) { return e.is_object(); })) {
        return nlohmann::json::array();
    }
    return std::move(*queue);
}

// Diagnostics never fail their caller: a write the user defaults cannot store is left to the next.
void NativeDiagnostics::write(const std::string& key, nlohmann::json value) {
    try {
        defaults_.set(key, std::move(value));
    } catch (const base::Error&) {
    }
}

void NativeDiagnostics::startSamplingWhenPaired() {
    // Called from start and again from each saw, since an origin may turn up only after launch. An
    // unset performanceOrigin_ means sampling is never started from here.
    if (performanceOrigin_ && performanceOrigin_()) performance().start();
}

}  // namespace diagnostics
