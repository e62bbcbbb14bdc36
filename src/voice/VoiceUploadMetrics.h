#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/Loop.h"
#include "platform/HttpClient.h"

namespace voice {

// The transfer measurements of one upload request, collected as the HTTP client reports them: the
// moment the whole body went out, and the phases of each hop of the exchange. The client reports
// on the main loop, so no lock is needed. Main thread only.
class VoiceUploadMetrics {
public:
    struct Snapshot {
        std::map<std::string, std::int64_t> timings;  // milliseconds
        std::optional<std::string> protocolName;
        std::optional<bool> reused;
    };

    // The request starts now (uptime); `body_sent` counts from here.
    void started(base::Seconds uptime) { began_ = uptime; }

    // Upload progress: once every byte of a non-empty body is out, `body_sent` is the time since
    // the start.
    void bodyProgress(std::uint64_t sent, std::uint64_t total);

    // The hops of a finished exchange: their phases summed by name, the last accepted protocol name
    // and whether the last hop reused a connection. `body_sent` measured so far is kept.
    void collect(const std::vector<platform::HttpTimings>& transfers);

    const Snapshot& value() const { return value_; }

private:
    Snapshot value_;
    std::optional<base::Seconds> began_;
};

}  // namespace voice
