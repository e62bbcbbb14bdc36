#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "base/Loop.h"
#include "base/Task.h"
#include "platform/HttpHeaders.h"

namespace platform {

// Why a request failed without a response; the code of the base::Error it throws (domain "HTTP").
// The values are the URL-loading error codes the diagnostics records report.
enum class HttpErrorKind : int {
    timedOut = -1001,        // the total or the no-progress time-out passed
    cannotFindHost = -1003,  // the host name did not resolve
    cannotConnect = -1004,   // no connection could be made (refused, unreachable)
    connectionLost = -1005,  // the connection broke off mid-exchange (reset, closed early)
    cancelled = -999,        // the client closed with the request still running
    tlsFailure = -1200,      // the TLS handshake failed or the peer's certificate is not trusted
    tooLarge = -1103,        // the response body exceeded the request's cap
    other = -1,              // anything else, an invalid request included
};

inline constexpr const char* httpErrorDomain = "HTTP";

inline base::Error makeHttpError(HttpErrorKind kind, std::string message) {
    return base::Error(httpErrorDomain, static_cast<int>(kind), std::move(message));
}

// The kind of an HTTP client error, or nothing for an error of another domain.
inline std::optional<HttpErrorKind> httpErrorKind(const base::Error& error) {
    if (error.domain() != httpErrorDomain) return std::nullopt;
    return static_cast<HttpErrorKind>(error.code());
}

// True when `text` may stand in a header name or value: no CR, LF or NUL that could split the header.
inline bool isSafeHeaderText(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// True when `name` is a header name HTTP allows: a non-empty token, no separators or controls.
inline bool isValidHeaderName(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (c <= 32 || c >= 127 ||
            std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// One request. Bytes travel in std::string.
struct HttpRequest {
    std::string method = "GET";
    std::string url;  // absolute http or https URL
    HttpHeaders headers;
    std::string body;                               // sent as is unless `bodyFile` is set
    std::optional<std::filesystem::path> bodyFile;  // streamed from disk instead of `body`
    base::Seconds totalTimeout{60};                 // limit for the whole exchange, redirects included
    base::Seconds idleTimeout{60};                  // limit for a stretch without a byte sent or received
    // Redirects are followed only to https URLs whose host is one of these (at most 10 hops); empty:
    // none. A redirect that is not followed is the response. Authorization and Cookie headers are
    // not carried to another origin; 303, and 301/302 after a POST, continue as a bodiless GET.
    std::vector<std::string> redirectHosts;
    std::optional<std::size_t> maxBodyBytes;  // a longer body fails with `tooLarge`
    // The body of the final response streams into this file (created 0600, replaced) instead of
    // `HttpResponse::body`; on any failure the file is removed.
    std::optional<std::filesystem::path> destination;
    // Called with each chunk of the final response body as it arrives, in order, ON A BACKGROUND
    // THREAD OF THE CLIENT (to hash while downloading): it must not touch main-thread state. The
    // response is delivered only after its last call; a slow callback slows the transfer down.
    std::function<void(std::string_view chunk)> onChunk;
    // Called on the main loop as the request body goes out: bytes sent so far and in all.
    std::function<void(std::uint64_t sent, std::uint64_t total)> onUploadProgress;
};

// What the transport reports about one transfer (one hop of a redirect chain). Times run from the
// transfer's start to the end of each phase; a phase that did not happen (a reused connection has no
// lookup, connect or TLS) reports zero.
struct HttpTimings {
    base::Seconds nameLookup{0};      // name resolved
    base::Seconds connect{0};         // TCP connected
    base::Seconds tlsHandshake{0};    // TLS established
    base::Seconds requestStart{0};    // about to send the request
    base::Seconds requestEnd{0};      // the request and the whole body sent
    base::Seconds firstByte{0};       // first response byte received
    base::Seconds total{0};           // transfer finished
    std::uint64_t bytesSent = 0;      // request body bytes
    std::uint64_t bytesReceived = 0;  // response body bytes
    std::string httpVersion;          // "http/1.0", "http/1.1", "h2", "h3", or empty when unknown
    bool reusedConnection = false;
};

// The final response of a request, whatever its status.
struct HttpResponse {
    int status = 0;
    HttpHeaders headers;
    std::string body;                    // empty when it went to the request's `destination`
    std::string effectiveUrl;            // the URL that gave this response, after followed redirects
    std::vector<HttpTimings> transfers;  // one per hop, in order
};

// Sends HTTP requests and resumes the caller on the main loop. A transport failure throws
// base::Error of domain "HTTP" with an HttpErrorKind code and a user-readable message; an HTTP status
// is never an error. Cancelling the task aborts the transfer. TLS peers are always verified.
class HttpClient {
public:
    virtual ~HttpClient() = default;

    // Sends `request` and gives the final response. An invalid header name, or a value with CR, LF
    // or NUL, is refused (`other`) before anything is sent.
    virtual base::Task<HttpResponse> send(HttpRequest request) = 0;

    // Makes later requests open fresh connections, as a new session would; running ones go on.
    virtual void resetConnections() = 0;
};

}  // namespace platform
