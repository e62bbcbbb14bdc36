#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/Error.h"
#include "base/Loop.h"
#include "platform/HttpClient.h"
#include "voice/VoiceUploadMetrics.h"

namespace voice {

// The timing trace of one attempt to upload one clip: how long it waited, prepared and ran, the
// network phases of its request and the server's own phases, reported as "voice_upload" records
// when it begins, when its request starts and once when it ends. Main thread only.
class VoiceUploadTrace {
public:
    using Report = std::function<void(const nlohmann::json&)>;

    // Emits the first record. `ended` is the clip's end (seconds since 1970).
    VoiceUploadTrace(std::string clip, double ended, std::int64_t attempt, Report report);

    // The request goes out now.
    void requestStarted();
    // Ends the attempt with the response when one came and the error when it failed; only the
    // first call reports.
    void finish(const platform::HttpResponse* response, const base::Error* error);

    const std::string id;  // 32 lower-case hexadecimal digits
    VoiceUploadMetrics metrics;
    const std::string clip;
    const std::int64_t attempt;
    const std::map<std::string, std::int64_t>& timings() const { return timings_; }

    // Merges the known phases of a Server-Timing value into `timings`.
    static void readServerTiming(const std::string& value, std::map<std::string, std::int64_t>& timings);

private:
    void emit(const char* state, const char* stage, const nlohmann::json& extra);
    std::int64_t elapsed(base::Seconds since) const;

    Report report_;
    base::Seconds began_;
    std::optional<base::Seconds> requested_;
    std::map<std::string, std::int64_t> timings_;
    bool finished_ = false;
};

}  // namespace voice
