#include "voice/VoiceUploadTrace.h"

#include <cmath>
#include <regex>
#include <string_view>

#include "base/Uuid.h"

namespace voice {

namespace {

std::int64_t wholeMilliseconds(double seconds) {
    const double ms = seconds * 1000;
    if (!std::isfinite(ms) || ms <= 0) return 0;
    return static_cast<std::int64_t>(std::min(ms, 9.0e18));
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> pieces(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool serverPhase(std::string_view name) {
    return name == "voice_authentication" || name == "voice_identity" || name == "voice_body" ||
           name == "voice_upstream" || name == "response_finalize";
}

// A decimal number and nothing else.
std::optional<double> number(std::string_view text) {
    static const std::regex form(R"([+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)");
    std::string value(text);
    if (!std::regex_match(value, form)) return std::nullopt;
    return std::strtod(value.c_str(), nullptr);
}

}  // namespace

VoiceUploadTrace::VoiceUploadTrace(std::string clip, double ended, std::int64_t attempt, Report report)
    : id(base::Uuid::random().traceText()),
      clip(std::move(clip)),
      attempt(attempt),
      report_(std::move(report)),
      began_(base::mainLoop().uptime()) {
    timings_["clip_wait"] = wholeMilliseconds(base::mainLoop().now().count() - ended);
    emit("starting", "audio_read", nlohmann::json::object());
}

void VoiceUploadTrace::requestStarted() {
    requested_ = base::mainLoop().uptime();
    metrics.started(base::mainLoop().uptime());
    timings_["prepare"] = elapsed(began_);
    emit("starting", "upload", nlohmann::json::object());
}

void VoiceUploadTrace::finish(const platform::HttpResponse* response, const base::Error* error) {
    if (finished_) return;
    finished_ = true;
    if (requested_) timings_["request"] = elapsed(*requested_);
    const auto collected = metrics.value();
    for (const auto& [name, value] : collected.timings) timings_[name] = value;
    auto extra = nlohmann::json::object();
    if (response) {
        if (auto header = response->headers.get("Server-Timing")) readServerTiming(*header, timings_);
        extra["http_status"] = response->status;
        static const std::regex requestId("^[a-f0-9]{32}$");
        if (auto header = response->headers.get("X-Request-ID"); header && std::regex_match(*header, requestId)) {
            extra["request_id"] = *header;
        }
    }
    if (collected.protocolName) extra["network_protocol"] = *collected.protocolName;
    if (collected.reused) extra["connection_reused"] = *collected.reused;
    if (error) {
        const bool transport = error->domain() == platform::httpErrorDomain;
        if (transport || error->domain() == "TernHollowVoice") extra["error_code"] = error->code();
        const auto kind = platform::httpErrorKind(*error);
        extra["reason"] = kind == platform::HttpErrorKind::timedOut   ? "deadline"
                          : kind == platform::HttpErrorKind::cancelled ? "interruption"
                                                                       : "network";
    }
    emit(error ? "failed" : "completed", requested_ ? "upload" : "audio_read", extra);
}

void VoiceUploadTrace::readServerTiming(const std::string& value, std::map<std::string, std::int64_t>& timings) {
    for (auto piece : pieces(value, ',')) {
        std::vector<std::string_view> parts;
        for (auto part : pieces(piece, ';')) {
            part = trimmed(part);
            if (!part.empty()) parts.push_back(part);
        }
        if (parts.empty() || !serverPhase(parts.front())) continue;
        auto dur = std::find_if(parts.begin(), parts.end(), [](std::string_view p) { return p.starts_with("dur="); });
        if (dur == parts.end()) continue;
        auto ms = number(dur->substr(4));
        if (!ms || !std::isfinite(*ms) || *ms < 0 || *ms >= 86'400'000) continue;
        timings[std::string(parts.front())] = static_cast<std::int64_t>(std::round(*ms));
    }
}

void VoiceUploadTrace::emit(const char* state, const char* stage, const nlohmann::json& extra) {
    nlohmann::json record = {{"event", "voice_upload"}, {"trace_id", id},     {"capture_id", clip},
                             {"attempt", attempt},      {"state", state},     {"capture_stage", stage},
                             {"timings", timings_},     {"duration_ms", elapsed(began_)}};
    for (const auto& [key, value] : extra.items()) record[key] = value;
    if (report_) report_(record);
}

std::int64_t VoiceUploadTrace::elapsed(base::Seconds since) const {
    return wholeMilliseconds((base::mainLoop().uptime() - since).count());
}

}  // namespace voice
