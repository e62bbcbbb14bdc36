#include "voice/VoiceUploadMetrics.h"

#include <algorithm>
#include <cmath>

namespace voice {

namespace {

std::int64_t milliseconds(base::Seconds span) {
    const double ms = span.count() * 1000;
    if (!std::isfinite(ms) || ms <= 0) return 0;
    return static_cast<std::int64_t>(std::min(ms, 9.0e18));
}

bool accepted(const std::string& name) {
    return name == "h2" || name == "h3" || name == "http/1.1" || name == "http/1.0";
}

}  // namespace

void VoiceUploadMetrics::bodyProgress(std::uint64_t sent, std::uint64_t total) {
    if (total < 1 || sent < total || !began_) return;
    value_.timings["body_sent"] = milliseconds(base::mainLoop().uptime() - *began_);
}

void VoiceUploadMetrics::collect(const std::vector<platform::HttpTimings>& transfers) {
    Snapshot fresh;
    for (const auto& t : transfers) {
        auto add = [&](const char* name, base::Seconds span) { fresh.timings[name] += milliseconds(span); };
        // A reused connection had no lookup, connect or handshake of its own.
        if (!t.reusedConnection) {
            add("dns", t.nameLookup);
            const auto connected = t.tlsHandshake.count() > 0 ? t.tlsHandshake : t.connect;
            add("connect", connected - t.nameLookup);
            if (t.tlsHandshake.count() > 0) add("tls", t.tlsHandshake - t.connect);
        }
        add("upload", t.requestEnd - t.requestStart);
        if (t.firstByte.count() > 0) {
            add("first_byte", t.firstByte - t.requestEnd);
            add("download", t.total - t.firstByte);
        }
        if (accepted(t.httpVersion)) fresh.protocolName = t.httpVersion;
        fresh.reused = t.reusedConnection;
    }
    if (auto sent = value_.timings.find("body_sent"); sent != value_.timings.end()) fresh.timings.insert(*sent);
    value_ = std::move(fresh);
}

}  // namespace voice
