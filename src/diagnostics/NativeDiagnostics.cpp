#include "diagnostics/NativeDiagnostics.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

#include "base/Error.h"
#include "base/Json.h"
#include "base/Offload.h"
#include "base/Uuid.h"

namespace diagnostics {

namespace {

constexpr std::size_t uncleanOriginLimit = 20;

// The kernel's release as "major.minor.patch", the version of the system a report came from.
std::string osVersion() {
    struct utsname name {};
    std::vector<long> numbers;
    if (uname(&name) == 0) {
        const char* p = name.release;
        while (numbers.size() < 3 && std::isdigit(static_cast<unsigned char>(*p))) {
            long value = 0;
            while (std::isdigit(static_cast<unsigned char>(*p))) value = value * 10 + (*p++ - '0');
            numbers.push_back(value);
            if (*p != '.') break;
            ++p;
        }
    }
    while (numbers.size() < 3) numbers.push_back(0);
    return std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2]);
}

}  // namespace

NativeDiagnostics::NativeDiagnostics(base::Defaults& defaults, std::string version, Clock now,
                                     OriginSource performanceOrigin)
    : defaults_(defaults),
      version_(std::move(version)),
      now_(now ? std::move(now) : Clock([] { return base::mainLoop().now(); })),
      performanceOrigin_(std::move(performanceOrigin)),
      runID_(base::Uuid::random().text()) {}

NativeDiagnostics::~NativeDiagnostics() { scanTask_.cancel(); }

void NativeDiagnostics::start() {
    if (started_) return;
    started_ = true;

    auto record = defaults_.object(runKey).value_or(nlohmann::json::object());
    auto clean = base::boolAt(record, "clean");
    auto origins = base::arrayAt(record, "origins");
    auto id = base::stringAt(record, "id");
    bool originsAreTexts = origins && std::all_of(origins->begin(), origins->end(),
                                                  [](const nlohmann::json& o) { return o.is_string(); });
    if (clean && !*clean && originsAreTexts && id) {
        auto capture = base::objectAt(record, "capture").value_or(nlohmann::json::object());
        bool captureIsBooleans = std::all_of(capture.begin(), capture.end(),
                                             [](const nlohmann::json& v) { return v.is_boolean(); });
        if (!captureIsBooleans) capture = nlohmann::json::object();
        auto previousVersion = base::stringAt(record, "version").value_or(version_);
        std::size_t count = 0;
        for (const auto& entry : *origins) {
            if (count++ == uncleanOriginLimit) break;
            auto origin = entry.get<std::string>();
            auto event = make("native_unclean_exit");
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
    start();
    origins_.insert(origin.string());
    if (microphoneActive) capturing_[origin.string()] = *microphoneActive;
    persist(false);
    startSamplingWhenPaired();
}

void NativeDiagnostics::webProcessTerminated(const base::Url& origin, bool microphoneActive,
                                             std::optional<base::Seconds> unresponsiveFor) {
    // The page's last reported capture state counts, read before the page is marked as not capturing.
    auto reported = capturing_.find(origin.string());
    const bool active = microphoneActive || (reported != capturing_.end() && reported->second);
    saw(origin, false);
    auto event = make("web_process_terminated");
    event["microphone_active"] = active;
    if (unresponsiveFor) {
        event["reason"] = "deadline";
        event["duration_ms"] = static_cast<std::int64_t>(unresponsiveFor->count() * 1000);
    }
    enqueue(std::move(event), origin.string());
}

void NativeDiagnostics::persist(bool clean) {
    nlohmann::json capture = nlohmann::json::object();
    for (const auto& [origin, active] : capturing_) capture[origin] = active;
    write(runKey, {{"id", runID_},
                   {"version", version_},
                   {"clean", clean},
                   {"origins", origins_},
                   {"capture", std::move(capture)}});
}

PerformanceDiagnostics& NativeDiagnostics::performance() {
    // Rows come back while this store exists: the store owns the sampler.
    if (!performance_) performance_ = std::make_unique<PerformanceDiagnostics>(version_, [](nlohmann::json) {});
    return *performance_;
}

nlohmann::json NativeDiagnostics::make(const std::string& event) const {
    return {{"event", event},
            {"id", base::Uuid::random().text()},
            {"source", "native"},
            {"run_id", runID_},
            {"observed_at", now_().count()},
            {"client_version", version_},
            {"os_version", osVersion()}};
}

void NativeDiagnostics::enqueue(nlohmann::json event, const std::string& origin) {
    auto queue = readQueue();
    std::size_t before = queue.size();
    queue.push_back({{"origin", origin}, {"event", std::move(event)}});
    if (before >= queueCapacity) {
        auto dropped = before - (queueCapacity - 2);
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(dropped));
        auto notice = make("evidence_dropped");
        notice["reason"] = "capacity";
        notice["count"] = dropped;
        queue.push_back({{"origin", origin}, {"event", std::move(notice)}});
    }
    write(queueKey, std::move(queue));
}

nlohmann::json NativeDiagnostics::snapshot(const base::Url& origin) const {
    nlohmann::json events = nlohmann::json::array();
    for (const auto& entry : readQueue()) {
        if (events.size() == snapshotLimit) break;
        if (base::stringAt(entry, "origin") != origin.string()) continue;
        if (auto event = base::objectAt(entry, "event")) events.push_back(std::move(*event));
    }
    return events;
}

void NativeDiagnostics::acknowledge(const std::vector<std::string>& ids, const base::Url& origin) {
    const std::set<std::string> acknowledged(ids.begin(), ids.end());
    auto queue = readQueue();
    nlohmann::json kept = nlohmann::json::array();
    for (auto& entry : queue) {
        auto event = base::objectAt(entry, "event").value_or(nlohmann::json::object());
        bool gone = base::stringAt(entry, "origin") == origin.string() &&
                    acknowledged.count(base::stringAt(event, "id").value_or(""));
        if (!gone) kept.push_back(std::move(entry));
    }
    write(queueKey, std::move(kept));
}

void NativeDiagnostics::collectCrashes(const base::Url& origin, std::function<void()> completion) {
    const auto now = now_();
    if (scanning_ || (lastScan_ && now - *lastScan_ < scanInterval)) {
        completion();
        return;
    }
    scanning_ = true;
    lastScan_ = now;
    scanTask_ = scan(origin.string(), std::move(completion));
}

base::Task<void> NativeDiagnostics::scan(std::string origin, std::function<void()> completion) {
    auto reports = co_await base::offload(&NativeDiagnostics::crashReports);
    for (auto& report : reports) enqueue(std::move(report), origin);
    scanning_ = false;
    completion();
}

// Reading this application's own crash reports comes with the crash writer; until then there are
// none to report.
std::vector<nlohmann::json> NativeDiagnostics::crashReports() { return {}; }

// A stored queue counts only as a list of dictionaries; anything else reads as empty.
nlohmann::json NativeDiagnostics::readQueue() const {
    auto queue = defaults_.array(queueKey);
    if (!queue || !std::all_of(queue->begin(), queue->end(), [](const nlohmann::json& e) { return e.is_object(); })) {
        return nlohmann::json::array();
    }
    return *queue;
}

// Diagnostics never fail their caller: a write the user defaults cannot store is left to the next.
void NativeDiagnostics::write(const std::string& key, nlohmann::json value) {
    try {
        defaults_.set(key, std::move(value));
    } catch (const base::Error&) {
    }
}

void NativeDiagnostics::startSamplingWhenPaired() {
    if (performanceOrigin_ && performanceOrigin_()) performance().start();
}

}  // namespace diagnostics
