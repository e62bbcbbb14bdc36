// The recorder's requests to its server's voice service, the account they speak for, and the rules
// that classify a failed upload.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/AtomicFile.h"
#include "base/Json.h"
#include "voice/ServerVoiceRecorder.h"
#include "voice/VoiceFiles.h"
#include "voice/VoiceHttpRequest.h"
#include "voice/VoiceUploadTrace.h"

namespace voice {

using nlohmann::json;
using platform::HttpErrorKind;

namespace {

// The path is appended as it stands, so callers pass it without a leading slash, as in
// "preference".
constexpr const char* feedPath = "/api/voice/feed/";

std::string trimSlashes(std::string text) {
    while (!text.empty() && text.front() == '/') text.erase(text.begin());
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// "/api/voice/feed/" + path on the base's scheme, host and port; nothing unless that is https.
std::optional<base::Url> feedUrl(const base::Url& base, const std::string& path) {
    if (base.scheme() != "https" || !base.host() || base.host()->empty()) return std::nullopt;
    base::Url::Parts parts;
    parts.scheme = base.scheme();
    parts.host = base.host();
    parts.port = base.port();
    parts.path = feedPath + path;
    return base::Url::build(parts);
}

// Seconds since 1970 as whole milliseconds, truncated toward zero and kept within 64 bits.
std::string wholeMilliseconds(double seconds) {
    const double ms = std::trunc(seconds * 1000);
    // NaN would pass through the clamp, and converting it to an integer is undefined. Infinities
    // give "0" as well.
    if (!std::isfinite(ms)) return "0";
    const double limit = static_cast<double>(std::numeric_limits<std::int64_t>::max());
    return std::to_string(static_cast<std::int64_t>(std::clamp(ms, -limit, limit)));
}

// These are the same four kinds that `transient` accepts, so a transport failure worth retrying
// also gets fresh connections.
bool connectionBroken(const base::Error& error) {
    auto kind = platform::httpErrorKind(error);
    return kind == HttpErrorKind::timedOut || kind == HttpErrorKind::connectionLost ||
           kind == HttpErrorKind::cannotConnect || kind == HttpErrorKind::cannotFindHost;
}

}  // namespace

// Builds the request from the recorder's fields, waits for the exchange, then checks status and
// account in that order. Members may be used freely up to the co_await; after it the recorder may
// be gone and must be locked again first.
base::Task<ServerVoiceRecorder::Reply> ServerVoiceRecorder::call(
    std::string path, std::string method, std::optional<std::string> body,
    std::vector<std::pair<std::string, std::string>> headers, base::Seconds timeout, std::optional<base::Url> at,
    std::optional<std::string> bearer, std::shared_ptr<VoiceUploadTrace> trace) {
    auto weak = weak_from_this();
    const auto base = at ? at : origin;
    if (!base) throw failure("Select a stack before recording.");
    const auto url = feedUrl(*base, path);
    if (!url) throw failure("Invalid voice URL.");

    platform::HttpRequest request;
    request.method = method;
    request.url = url->string();
    if (body) request.body = std::move(*body);
    request.idleTimeout = timeout;
    // A 15 s timeout still leaves 45 s for the whole exchange, so a slow upload that keeps moving
    // is not cut off at 15 s.
    request.totalTimeout = std::max(timeout, resourceLimit);
    request.maxBodyBytes = replyLimit;
    // Copied because `token` may be replaced during the wait; the account check below needs to
    // know which token this reply answers.
    const std::string sentToken = bearer ? *bearer : token;
    request.headers.set("Authorization", "Bearer " + sentToken);
    request.headers.set("Origin", trimSlashes(base->string()));
    request.headers.set("Content-Type", "application/json");
    // Set after the defaults, so a clip's multipart Content-Type takes the place of the JSON one.
    for (auto& [name, value] : headers) request.headers.set(name, value);
    if (trace) {
        // A W3C traceparent has a parent id of 16 hex digits; the closing "01" marks the trace as
        // sampled.
        const auto parent = base::Uuid::random().traceText().substr(0, 16);
        request.headers.set("traceparent", "00-" + trace->id + "-" + parent + "-01");
        request.onUploadProgress = [weak = std::weak_ptr<VoiceUploadTrace>(trace)](std::uint64_t sent, std::uint64_t total) {
            if (auto t = weak.lock()) t->metrics.bodyProgress(sent, total);
        };
        trace->requestStarted();
    }

    auto exchange = VoiceHttpRequest::start(*session, std::move(request), timeout);
    // Only a transcription is noted here, so a network change or the destructor cancels that
    // request and leaves an account check running.
    if (path == "capture/transcribe") transcribing_ = exchange;
    // Holds the client itself, so the error path can reset connections even when the recorder is
    // gone by then.
    auto client = session;
    platform::HttpResponse response;
    try {
        response = co_await exchange->result();
    } catch (const base::Error& error) {
        if (trace) trace->finish(nullptr, &error);
        // A broken connection may be a stale pooled one; later requests start afresh.
        if (connectionBroken(error)) client->resetConnections();
        throw;
    }
    // The recorder is held weakly while the request runs; without it there is nobody to answer.
    auto self = weak.lock();
    if (!self) throw base::Cancelled{};
    if (trace) trace->metrics.collect(response.transfers);

    // Closes the trace with the error and hands it back, so each refusal below is recorded before
    // it is thrown.
    auto fail = [&](const base::Error& error) -> base::Error {
        if (trace) trace->finish(&response, &error);
        return error;
    };
    auto parsed = base::parseJson(response.body);
    // A body that is not an object becomes an empty one; the lookups below then find nothing and
    // the status decides the message.
    json reply = parsed && parsed->is_object() ? std::move(*parsed) : json::object();

    if (response.status < 200 || response.status > 299) {
        auto credit = [&](const char* key) { return base::stringAt(reply, key) == "provider_credit_exhausted"; };
        // Checked before the service's own text and always raised as 402. A 429 reply with this
        // code would otherwise pass `transient` and be sent again, though waiting does not refill
        // the credit.
        if (response.status == 402 || credit("code") || credit("reason")) throw fail(failure(creditText, 402));
        if (auto text = base::stringAt(reply, "error")) throw fail(failure(*text, response.status));
        throw fail(failure("Voice service returned HTTP " + std::to_string(response.status) + ".", response.status));
    }
    const auto named = response.headers.get("X-Voice-Principal").value_or("");
    if (named.empty()) throw fail(failure(accountChangedText));
    // A request to an explicit base skips this comparison; `authorize` judges the named account
    // itself.
    if (!at) {
        // The fields as they are now: an authorization may have replaced them during the request.
        if (sentToken == token && !principal.empty() && principal != named) rename(named);
        if (!principal.empty() && principal != named) throw fail(failure(accountChangedText));
    }
    if (trace) trace->finish(&response, nullptr);
    co_return Reply{std::move(reply), named};
}

// Token and principal are replaced together and only after the service has answered, so a failed
// check leaves the earlier sign-in in place.
base::Task<void> ServerVoiceRecorder::authorize(std::string newToken, std::optional<base::Url> at) {
    auto weak = weak_from_this();
    if (newToken.empty()) throw failure("Sign in before recording.");
    if (newToken == token && at == origin && !principal.empty()) co_return;
    auto reply = co_await call("preference", "GET", std::nullopt, {}, preferenceTimeout, at, newToken);
    auto self = weak.lock();
    if (!self) throw base::Cancelled{};
    // Worked out after the wait, since a capture, an upload or a flag may have started or ended
    // during the request.
    const bool busy = active() || (upload.valid() && !upload.done()) || (flagTask.valid() && !flagTask.done());
    if (busy) {
        // Work under way belongs to the current account, so only a new token for that same account
        // is taken. With no account known yet, a busy recorder refuses too.
        if (reply.principal != principal || principal.empty()) throw failure(accountChangedText);
    } else if (!principal.empty() && principal != reply.principal) {
        // The ring and the saved flag belong to the previous account. With the count at zero
        // `recentReview` returns nothing until new audio arrives.
        reviewCount = 0;
        reviewPosition = 0;
        try {
            files::remove(directory / flagFile);
        } catch (const base::Error&) {
        }
    }
    principal = reply.principal;
    token = std::move(newToken);
}

// `old` is kept because the comparisons below need the former name after `principal` has changed.
// Only items with both that name and this recorder's origin are renamed.
void ServerVoiceRecorder::rename(const std::string& renamed) {
    const auto old = principal;
    principal = renamed;
    if (origin) {
        for (auto& item : items) {
            if (item.principal == old && item.origin == origin->string()) item.principal = renamed;
        }
    }
    // The items already carry the new name in memory, so a failed save does not fail the request
    // that led here.
    try {
        save();
    } catch (const base::Error&) {
    }
    if (resume && resume->principal == old) remember({resume->origin, renamed});
    if (uploadBlock && uploadBlock->principal == old) {
        uploadBlock->principal = renamed;
        try {
            guardStoredRecords();
            files::write(directory / uploadBlockFile, base::dumpCompact(uploadBlock->encode()), platform->writeOptions());
        } catch (const base::Error& error) {
            // storageError now stands for the block file and not for an outbox save, so the flag
            // is dropped and `networkChanged` does not retry a save for it.
            storageError = error;
            outboxUnsaved_ = false;
        }
    }
}

// Builds a form with the single part "audio". The boundary must not occur in the audio bytes,
// since nothing here checks for it or escapes it.
ServerVoiceRecorder::Transcription ServerVoiceRecorder::transcription(const Item& item, const std::string& audio,
                                                                      const std::string& boundary) {
    // The file name alone decides the type: anything not ending in ".m4a" is sent as WAV.
    const bool aac = item.file.ends_with(".m4a");
    Transcription out;
    // The extra 256 bytes are for the part's header lines and the two boundaries, so the audio is
    // not copied again by a growing string.
    out.body.reserve(audio.size() + 256);
    out.body += "--" + boundary;
    out.body += "\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"voice.";
    out.body += aac ? "m4a" : "wav";
    out.body += "\"\r\nContent-Type: ";
    out.body += aac ? "audio/mp4" : "audio/wav";
    out.body += "\r\n\r\n";
    out.body += audio;
    out.body += "\r\n--" + boundary + "--\r\n";
    out.headers = {
        {"Content-Type", "multipart/form-data; boundary=" + boundary},
        {"X-Voice-Connection", item.connection.value_or("")},
        {"X-Voice-Client", item.context.clientId},
        {"X-Voice-Focus", item.context.focusId},
        {"X-Voice-Capture-Started-Ms", wholeMilliseconds(item.started)},
        {"X-Voice-Capture-Ended-Ms", wholeMilliseconds(item.ended)},
        {"X-Voice-Clip", item.id},
        {"X-Voice-Device", deviceWord},
    };
    return out;
}

// The length counts bytes, and the explicit ranges do not depend on the locale, so letters outside
// ASCII are refused.
bool ServerVoiceRecorder::validID(std::string_view value) {
    if (value.empty() || value.size() > 160) return false;
    return std::ranges::all_of(value, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == ':' || c == '-';
    });
}

// A transport error is judged by its kind alone. Otherwise only the recorder's own errors count,
// by HTTP status: 503 is sent again, while 500, 402 and the default status 1 of `failure` are not.
bool ServerVoiceRecorder::transient(const base::Error& error) {
    if (auto kind = platform::httpErrorKind(error)) {
        return *kind == HttpErrorKind::timedOut || *kind == HttpErrorKind::connectionLost ||
               *kind == HttpErrorKind::cannotConnect || *kind == HttpErrorKind::cannotFindHost;
    }
    if (error.domain() != errorDomain) return false;
    // A request timed out at the server, or too many of them, passes like a busy gateway does.
    const int code = error.code();
    return code == 408 || code == 429 || code == 502 || code == 503 || code == 504;
}

// The 15 s in the text repeats transcribeTimeout, so the two must change together. Kinds other
// than a timeout or a lost connection read as unreachable.
std::string ServerVoiceRecorder::outage(const base::Error& error) {
    if (auto kind = platform::httpErrorKind(error)) {
        if (*kind == HttpErrorKind::timedOut) return "Voice service didn't answer within 15 s";
        if (*kind == HttpErrorKind::connectionLost) return "No network connection";
        return "Voice service unreachable";
    }
    return "Voice service error " + std::to_string(error.code());
}

void ServerVoiceRecorder::networkChanged(const std::string& key) {
    // The first key is only remembered, as there is no earlier path to have left. Going from
    // "satisfied|eth0" to "satisfied|wlan0" counts as a move.
    const bool moved = pathKey && *pathKey != key;
    if (moved && upload.valid() && !upload.done()) {
        // Set before the cancel, so code woken by it already finds the mark.
        rerouted = true;
        if (auto running = transcribing_.lock()) running->cancel();
    }
    pathKey = key;
    // Words kept in memory after a failed save get another chance whenever the words do.
    if (moved && outboxUnsaved_ && saveAgain()) startUploads();
}

}  // namespace voice
