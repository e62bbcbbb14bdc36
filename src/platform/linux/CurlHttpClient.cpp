#include "platform/linux/CurlHttpClient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/ThreadPool.h"
#include "platform/linux/SharedLibrary.h"

namespace platform::linux_impl {

namespace {

using Clock = std::chrono::steady_clock;

// libcurl is loaded with the first request, so that a start does not load it and the TLS, LDAP, SSH
// and other libraries it brings before the first window has drawn.
#define QUILLON_CURL_FUNCTIONS(X) \
    X(curl_easy_cleanup) \
    X(curl_easy_getinfo) \
    X(curl_easy_init) \
    X(curl_easy_pause) \
    X(curl_easy_reset) \
    X(curl_easy_setopt) \
    X(curl_easy_strerror) \
    X(curl_free) \
    X(curl_global_init) \
    X(curl_multi_add_handle) \
    X(curl_multi_cleanup) \
    X(curl_multi_info_read) \
    X(curl_multi_init) \
    X(curl_multi_perform) \
    X(curl_multi_poll) \
    X(curl_multi_remove_handle) \
    X(curl_multi_wakeup) \
    X(curl_slist_append) \
    X(curl_slist_free_all) \
    X(curl_url) \
    X(curl_url_cleanup) \
    X(curl_url_get) \
    X(curl_url_set)

struct CurlFunctions {
    static constexpr const char* soname = "libcurl.so.4";
    static constexpr const char* description = "The HTTP client library";
    QUILLON_SHARED_LIBRARY_TABLE(QUILLON_CURL_FUNCTIONS)
};

// Only reached once `send` has loaded the library.
const CurlFunctions& curl() { return SharedLibrary::functions<CurlFunctions>(); }

constexpr int maxRedirects = 10;
constexpr long receiveBufferSize = 256 * 1024;
// The body goes to the sink thread in pieces of this size, and the transfer pauses while this much is
// still waiting there, which bounds the memory a download holds.
constexpr std::size_t sinkPiece = 1024 * 1024;
constexpr std::uint64_t sinkBacklog = 8 * 1024 * 1024;

base::Error httpError(HttpErrorKind kind, const std::string& detail = {}) {
    switch (kind) {
        case HttpErrorKind::timedOut:
            return makeHttpError(kind, "The request timed out.");
        case HttpErrorKind::cannotFindHost:
            return makeHttpError(kind, "A server with the specified hostname could not be found.");
        case HttpErrorKind::cannotConnect:
            return makeHttpError(kind, "Could not connect to the server.");
        case HttpErrorKind::connectionLost:
            return makeHttpError(kind, "The network connection was lost.");
        case HttpErrorKind::cancelled:
            return makeHttpError(kind, "The request was cancelled.");
        case HttpErrorKind::tlsFailure:
            return makeHttpError(kind, "A secure connection to the server could not be made.");
        case HttpErrorKind::tooLarge:
            return makeHttpError(kind, "The response is too large.");
        case HttpErrorKind::other:
            break;
    }
    return makeHttpError(HttpErrorKind::other, detail.empty() ? "The request failed." : detail);
}

HttpErrorKind classify(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return HttpErrorKind::timedOut;
        case CURLE_COULDNT_RESOLVE_HOST:
            return HttpErrorKind::cannotFindHost;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return HttpErrorKind::cannotConnect;
        case CURLE_PARTIAL_FILE:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
            return HttpErrorKind::connectionLost;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_USE_SSL_FAILED:
            return HttpErrorKind::tlsFailure;
        case CURLE_FILESIZE_EXCEEDED:
            return HttpErrorKind::tooLarge;
        default:
            return HttpErrorKind::other;
    }
}

struct UrlParts {
    std::string url;  // normalized
    std::string scheme;
    std::string host;
    std::string port;
};

std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (curl().curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string value(text);
    curl().curl_free(text);
    return value;
}

// Parses an absolute URL, or `reference` resolved against `base` when a base is given.
std::optional<UrlParts> parseUrl(const std::string& reference, const std::string& base = {}) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl().curl_url(), curl().curl_url_cleanup);
    if (!base.empty() && curl().curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    if (curl().curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto whole = urlPart(url.get(), CURLUPART_URL);
    auto scheme = urlPart(url.get(), CURLUPART_SCHEME);
    auto host = urlPart(url.get(), CURLUPART_HOST);
    if (!whole || !scheme || !host) return std::nullopt;
    auto port = urlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    return UrlParts{*whole, *scheme, *host, port.value_or("")};
}

// Only literal addresses count: a name like "localhost" could be made to resolve elsewhere.
bool isLoopbackLiteral(const std::string& host) {
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr v6{};
        std::string inner = host.substr(1, host.size() - 2);
        return inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
    }
    return false;
}

bool sameHostName(const std::string& a, const std::string& b) { return HttpHeaders::sameName(a, b); }

bool isRedirectStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isMethodToken(const std::string& method) {
    return !method.empty() && std::ranges::all_of(method, [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// Where the final body goes besides memory: the caller's chunk callback and the destination file. It
// runs on the client's sink thread, so hashing and disk writes overlap with receiving.
struct BodySink {
    std::function<void(std::string_view)> onChunk;
    int fd = -1;                           // set by the worker before the first piece is queued
    std::atomic<std::uint64_t> queued{0};  // bytes handed over and not yet processed
    std::atomic<bool> wantResume{false};   // the transfer paused until the backlog shrinks
    std::atomic<bool> abandoned{false};    // the request ended; remaining pieces are dropped
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::optional<base::Error> error;

    ~BodySink() {
        if (fd >= 0) ::close(fd);
    }

    void fail(base::Error e) {
        std::lock_guard lock(mutex);
        if (!error) error = std::move(e);
        failed = true;
    }

    base::Error failure() {
        std::lock_guard lock(mutex);
        return *error;
    }

    // Sink thread.
    void process(std::string_view data) {
        if (abandoned || failed) return;
        if (onChunk) {
            try {
                onChunk(data);
            } catch (...) {
                return fail(makeHttpError(HttpErrorKind::other, "The download could not be processed."));
            }
        }
        while (fd >= 0 && !data.empty()) {
            ssize_t written = ::write(fd, data.data(), data.size());
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return fail(makeHttpError(HttpErrorKind::other, "The download could not be saved."));
            data.remove_prefix(static_cast<size_t>(written));
        }
    }
};

// One request on the worker thread, across all its hops.
struct Transfer {
    std::uint64_t id = 0;
    HttpRequest request;
    base::Promise<HttpResponse> promise;
    base::Loop* loop = nullptr;
    std::shared_ptr<std::atomic<bool>> listening = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::function<void(std::uint64_t, std::uint64_t)>> uploadProgress;
    Clock::time_point deadline;

    CURL* easy = nullptr;
    bool inMulti = false;
    curl_slist* headerList = nullptr;
    char errorText[CURL_ERROR_SIZE] = {};
    std::vector<HttpTimings> timings;
    std::optional<base::Error> abortError;  // set inside a callback, acted on when curl reports the end
    Clock::time_point lastActivity;

    // The current hop.
    std::string url;
    std::string method;
    bool withBody = false;
    int hops = 0;
    long status = 0;
    bool headersDone = false;
    std::vector<HttpHeaders::Field> fields;
    bool follow = false;
    std::string nextUrl;

    std::uint64_t uploadSize = 0;
    std::uint64_t uploadOffset = 0;
    int uploadFd = -1;
    std::uint64_t reportedSent = std::numeric_limits<std::uint64_t>::max();
    Clock::time_point hopStart;                  // when the hop went to curl, the origin of its times
    std::optional<Clock::duration> bodySentAt;   // since `hopStart`, once the last body byte went out
    std::optional<Clock::duration> answeredAt;   // since `hopStart`, when the response's first line came

    std::string body;
    std::uint64_t received = 0;
    std::shared_ptr<BodySink> sink;  // only with a chunk callback or a destination
    std::string piece;               // body not yet handed to the sink
    bool paused = false;
    bool destinationCreated = false;
    base::SerialQueue* sinkQueue = nullptr;
    std::function<void()> resume;  // asks the worker, from any thread, to resume the paused transfer

    ~Transfer() {
        closeUpload();
        if (headerList) curl().curl_slist_free_all(headerList);
        if (easy) curl().curl_easy_cleanup(easy);
    }

    void closeUpload() {
        if (uploadFd >= 0) ::close(uploadFd);
        uploadFd = -1;
    }

    // Drops whatever part of the download reached the disk; the sink closes the file later.
    void discardDestination() {
        if (sink) sink->abandoned = true;
        if (destinationCreated) ::unlink(request.destination->c_str());
        destinationCreated = false;
    }

    void touch() { lastActivity = Clock::now(); }
};

// A new file readable by this user only, replacing what was there (a link is replaced, not followed).
int createPrivateFile(const std::filesystem::path& path) {
    ::unlink(path.c_str());
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Queues the collected piece of body on the sink thread.
void handOver(Transfer& t) {
    if (t.piece.empty()) return;
    std::uint64_t size = t.piece.size();
    t.sink->queued += size;
    t.sinkQueue->submit([sink = t.sink, data = std::move(t.piece), resume = t.resume, size] {
        sink->process(data);
        std::uint64_t left = (sink->queued -= size);
        if (left < sinkBacklog / 2 && sink->wantResume.exchange(false)) resume();
    });
    t.piece = std::string();
    t.piece.reserve(sinkPiece + receiveBufferSize);
}

size_t onHeader(char* data, size_t size, size_t count, void* user);
size_t onBody(char* data, size_t size, size_t count, void* user);
size_t onRead(char* buffer, size_t size, size_t count, void* user);
int onSeek(void* user, curl_off_t offset, int origin);
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded);

void decideRedirect(Transfer& t) {
    t.follow = false;
    if (!isRedirectStatus(t.status) || t.request.redirectHosts.empty() || t.hops >= maxRedirects) return;
    auto location =
        std::ranges::find_if(t.fields, [](const auto& f) { return HttpHeaders::sameName(f.first, "Location"); });
    if (location == t.fields.end()) return;
    auto target = parseUrl(location->second, t.url);
    if (!target || target->scheme != "https") return;
    bool allowed =
        std::ranges::any_of(t.request.redirectHosts, [&](const auto& h) { return sameHostName(h, target->host); });
    if (!allowed) return;
    t.follow = true;
    t.nextUrl = target->url;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    size_t length = size * count;
    t.touch();
    std::string_view line(data, length);
    if (!t.answeredAt) t.answeredAt = Clock::now() - t.hopStart;
    if (line.starts_with("HTTP/")) {
        t.fields.clear();  // a new response: an interim 1xx one came before
        return length;
    }
    std::string_view content = trim(line);
    if (content.empty()) {
        if (t.headersDone) return length;  // the end of trailers
        long status = 0;
        curl().curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200) return length;
        t.status = status;
        t.headersDone = true;
        decideRedirect(t);
        if (t.follow) return length;
        curl_off_t announced = -1;
        curl().curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        bool tooLong =
            announced > 0 && static_cast<std::uint64_t>(announced) > t.request.maxBodyBytes.value_or(UINT64_MAX);
        if (tooLong && t.method != "HEAD") {
            t.abortError = httpError(HttpErrorKind::tooLarge);
            return 0;
        }
        if (t.request.destination) {
            t.sink->fd = createPrivateFile(*t.request.destination);
            if (t.sink->fd < 0) {
                t.abortError = httpError(HttpErrorKind::other, "The download could not be saved.");
                return 0;
            }
            t.destinationCreated = true;
        }
        return length;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t.fields.empty()) {
        t.fields.back().second += " ";
        t.fields.back().second += content;  // an obsolete folded continuation line
        return length;
    }
    auto colon = content.find(':');
    if (colon == std::string_view::npos) return length;
    t.fields.emplace_back(std::string(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1))));
    return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    size_t length = size * count;
    t.touch();
    if (t.follow) return length;  // the body of a redirect that is followed
    if (t.request.maxBodyBytes && t.received + length > *t.request.maxBodyBytes) {
        t.abortError = httpError(HttpErrorKind::tooLarge);
        return 0;
    }
    if (!t.sink) {
        t.received += length;
        t.body.append(data, length);
        return length;
    }
    if (t.sink->failed) {
        t.abortError = t.sink->failure();
        return 0;
    }
    // Announce the wish to resume before looking at the backlog, so a sink that drains in between
    // still sees it.
    t.sink->wantResume = true;
    if (t.sink->queued >= sinkBacklog) {
        t.paused = true;
        return CURL_WRITEFUNC_PAUSE;  // curl keeps this chunk and offers it again on resuming
    }
    t.sink->wantResume = false;
    t.received += length;
    if (!t.request.destination) t.body.append(data, length);
    t.piece.append(data, length);
    if (t.piece.size() >= sinkPiece) handOver(t);
    return length;
}

// curl of this age does not time the end of the upload itself: it ends when the last byte is handed over.
void noteBodySent(Transfer& t) {
    if (t.uploadOffset >= t.uploadSize && !t.bodySentAt) t.bodySentAt = Clock::now() - t.hopStart;
}

size_t onRead(char* buffer, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    size_t wanted = std::min<std::uint64_t>(size * count, t.uploadSize - t.uploadOffset);
    if (wanted == 0) {
        noteBodySent(t);
        return 0;
    }
    t.touch();
    if (t.uploadFd < 0) {
        std::memcpy(buffer, t.request.body.data() + t.uploadOffset, wanted);
        t.uploadOffset += wanted;
        noteBodySent(t);
        return wanted;
    }
    ssize_t n;
    do {
        n = ::read(t.uploadFd, buffer, wanted);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        t.abortError = httpError(HttpErrorKind::other, "The file to upload could not be read.");
        return CURL_READFUNC_ABORT;
    }
    t.uploadOffset += static_cast<std::uint64_t>(n);
    noteBodySent(t);
    return static_cast<size_t>(n);
}

// curl rewinds the body when it resends a request, for instance on a kept-alive connection that died.
int onSeek(void* user, curl_off_t offset, int origin) {
    auto& t = *static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t.uploadSize)
        return CURL_SEEKFUNC_FAIL;
    if (t.uploadFd >= 0 && ::lseek(t.uploadFd, offset, SEEK_SET) < 0) return CURL_SEEKFUNC_FAIL;
    t.uploadOffset = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto& t = *static_cast<Transfer*>(user);
    auto sent = static_cast<std::uint64_t>(std::max<curl_off_t>(uploaded, 0));
    if (!t.uploadProgress || !t.withBody || sent == t.reportedSent || t.uploadSize == 0) return 0;
    t.reportedSent = sent;
    t.loop->post([callback = t.uploadProgress, listening = t.listening, sent, total = t.uploadSize] {
        if (*listening) (*callback)(sent, total);
    });
    return 0;
}

HttpTimings readTimings(CURL* easy, const std::optional<Clock::duration>& bodySentAt,
                        const std::optional<Clock::duration>& answeredAt) {
    auto seconds = [easy](CURLINFO info) {
        curl_off_t micros = 0;
        curl().curl_easy_getinfo(easy, info, &micros);
        return base::Seconds(static_cast<double>(micros) / 1e6);
    };
    auto count = [easy](CURLINFO info) {
        curl_off_t n = 0;
        curl().curl_easy_getinfo(easy, info, &n);
        return static_cast<std::uint64_t>(std::max<curl_off_t>(n, 0));
    };
    HttpTimings timings;
    timings.nameLookup = seconds(CURLINFO_NAMELOOKUP_TIME_T);
    timings.connect = seconds(CURLINFO_CONNECT_TIME_T);
    timings.tlsHandshake = seconds(CURLINFO_APPCONNECT_TIME_T);
    timings.requestStart = seconds(CURLINFO_PRETRANSFER_TIME_T);
    timings.firstByte = seconds(CURLINFO_STARTTRANSFER_TIME_T);
    timings.total = seconds(CURLINFO_TOTAL_TIME_T);
    // curl of this age dates the "first byte" of an upload at the start of the body, not of the answer.
    if (answeredAt) {
        timings.firstByte = std::clamp(std::chrono::duration_cast<base::Seconds>(*answeredAt), timings.requestStart,
                                       std::max(timings.requestStart, timings.total));
    }
    // Within what curl measured: the request cannot end before it started, nor after the answer began.
    timings.requestEnd = timings.requestStart;
    if (bodySentAt) {
        auto end = std::chrono::duration_cast<base::Seconds>(*bodySentAt);
        auto latest = timings.firstByte.count() > 0 ? timings.firstByte : timings.total;
        timings.requestEnd = std::clamp(end, timings.requestStart, std::max(timings.requestStart, latest));
    }
    timings.bytesSent = count(CURLINFO_SIZE_UPLOAD_T);
    timings.bytesReceived = count(CURLINFO_SIZE_DOWNLOAD_T);
    long version = 0;
    curl().curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    switch (version) {
        case CURL_HTTP_VERSION_1_0:
            timings.httpVersion = "http/1.0";
            break;
        case CURL_HTTP_VERSION_1_1:
            timings.httpVersion = "http/1.1";
            break;
        case CURL_HTTP_VERSION_2_0:
            timings.httpVersion = "h2";
            break;
        case CURL_HTTP_VERSION_3:
            timings.httpVersion = "h3";
            break;
        default:
            break;
    }
    long connects = 0;
    curl().curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    timings.reusedConnection = connects == 0 && !timings.httpVersion.empty();
    return timings;
}

}  // namespace

// Owns the multi handle and every transfer; everything but the queued commands is touched only by
// its own thread.
class CurlHttpClient::Worker {
public:
    Worker() {
        static std::once_flag initialized;
        std::call_once(initialized, [] { curl().curl_global_init(CURL_GLOBAL_DEFAULT); });
        multi_ = curl().curl_multi_init();
        thread_ = std::thread([this] { run(); });
    }

    ~Worker() { stop(); }

    void submit(std::unique_ptr<Transfer> transfer) {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            transfer->promise.reject(httpError(HttpErrorKind::cancelled));
            return;
        }
        starts_.push_back(std::move(transfer));
        curl().curl_multi_wakeup(multi_);
    }

    void abort(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        aborts_.push_back(id);
        curl().curl_multi_wakeup(multi_);
    }

    // Any thread: the sink has room again for a transfer it paused.
    void resume(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        resumes_.push_back(id);
        curl().curl_multi_wakeup(multi_);
    }

    void resetConnections() {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        resetWanted_ = true;
        curl().curl_multi_wakeup(multi_);
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            if (multi_) curl().curl_multi_wakeup(multi_);
        }
        if (thread_.joinable()) thread_.join();
    }

    std::uint64_t nextId() { return ++lastId_; }

private:
    void run() {
        while (true) {
            std::vector<std::unique_ptr<Transfer>> starts;
            std::vector<std::uint64_t> aborts, resumes;
            bool stopping, reset;
            {
                std::lock_guard lock(mutex_);
                starts.swap(starts_);
                aborts.swap(aborts_);
                resumes.swap(resumes_);
                stopping = stopping_;
                reset = std::exchange(resetWanted_, false);
            }
            if (reset) freshConnections_ = true;
            if (freshConnections_ && transfers_.empty()) replacePool();
            for (auto& transfer : starts) start(std::move(transfer));
            for (auto id : aborts) cancel(id);
            for (auto id : resumes) resumePaused(id);
            if (stopping) break;

            int running = 0;
            curl().curl_multi_perform(multi_, &running);
            collectFinished();
            enforceIdleLimits();
            if (freshConnections_ && transfers_.empty()) replacePool();
            curl().curl_multi_poll(multi_, nullptr, 0, pollWait(), nullptr);
        }
        while (!transfers_.empty()) fail(*transfers_.begin()->second, httpError(HttpErrorKind::cancelled));
        std::lock_guard lock(mutex_);
        for (auto& transfer : starts_) transfer->promise.reject(httpError(HttpErrorKind::cancelled));
        starts_.clear();
        curl().curl_multi_cleanup(multi_);
        multi_ = nullptr;
    }

    void start(std::unique_ptr<Transfer> owned) {
        Transfer& t = *owned;
        transfers_[t.id] = std::move(owned);
        t.easy = curl().curl_easy_init();
        t.url = t.request.url;
        t.method = t.request.method;
        t.withBody = t.request.bodyFile || !t.request.body.empty() || t.method == "POST" || t.method == "PUT" ||
                     t.method == "PATCH";
        if (t.request.destination || t.request.onChunk) {
            t.sink = std::make_shared<BodySink>();
            t.sink->onChunk = std::move(t.request.onChunk);
            t.sinkQueue = &sinkQueue_;
            t.resume = [this, id = t.id] { resume(id); };
            t.piece.reserve(sinkPiece + receiveBufferSize);
        }
        beginHop(t);
    }

    // Configures the easy handle for the transfer's current URL and method and hands it to curl.
    void beginHop(Transfer& t) {
        auto url = parseUrl(t.url);
        if (!url || (url->scheme != "https" && url->scheme != "http")) {
            return fail(t, httpError(HttpErrorKind::other, "The address is not a valid web address."));
        }
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - Clock::now());
        if (remaining.count() <= 0) return fail(t, httpError(HttpErrorKind::timedOut));

        t.status = 0;
        t.headersDone = false;
        t.fields.clear();
        t.follow = false;
        t.nextUrl.clear();
        t.uploadOffset = 0;
        t.reportedSent = std::numeric_limits<std::uint64_t>::max();
        t.closeUpload();
        if (t.headerList) curl().curl_slist_free_all(std::exchange(t.headerList, nullptr));

        CURL* e = t.easy;
        const auto setopt = curl().curl_easy_setopt;
        curl().curl_easy_reset(e);
        setopt(e, CURLOPT_URL, t.url.c_str());
        setopt(e, CURLOPT_PRIVATE, &t);
        setopt(e, CURLOPT_ERRORBUFFER, t.errorText);
        setopt(e, CURLOPT_NOSIGNAL, 1L);
        setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
        setopt(e, CURLOPT_BUFFERSIZE, receiveBufferSize);
        setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
        setopt(e, CURLOPT_HEADERDATA, &t);
        setopt(e, CURLOPT_WRITEFUNCTION, onBody);
        setopt(e, CURLOPT_WRITEDATA, &t);
        setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
        setopt(e, CURLOPT_XFERINFODATA, &t);
        setopt(e, CURLOPT_NOPROGRESS, 0L);
        if (isLoopbackLiteral(url->host)) {
            setopt(e, CURLOPT_PROXY, "");
            const char* extra = std::getenv("QUILLON_EXTRA_CA_FILE");
            if (extra && *extra) setopt(e, CURLOPT_CAINFO, extra);
        }
        if (freshConnections_) {
            setopt(e, CURLOPT_FRESH_CONNECT, 1L);
            setopt(e, CURLOPT_FORBID_REUSE, 1L);
        }

        if (t.withBody) {
            if (t.request.bodyFile) {
                t.uploadFd = ::open(t.request.bodyFile->c_str(), O_RDONLY | O_CLOEXEC);
                struct stat info {};
                if (t.uploadFd < 0 || ::fstat(t.uploadFd, &info) != 0) {
                    return fail(t, httpError(HttpErrorKind::other, "The file to upload could not be read."));
                }
                t.uploadSize = static_cast<std::uint64_t>(info.st_size);
            } else {
                t.uploadSize = t.request.body.size();
            }
            setopt(e, CURLOPT_POST, 1L);
            setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.uploadSize));
            setopt(e, CURLOPT_READFUNCTION, onRead);
            setopt(e, CURLOPT_READDATA, &t);
            setopt(e, CURLOPT_SEEKFUNCTION, onSeek);
            setopt(e, CURLOPT_SEEKDATA, &t);
            if (t.method != "POST") setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str());
        } else if (t.method == "GET") {
            setopt(e, CURLOPT_HTTPGET, 1L);
        } else if (t.method == "HEAD") {
            setopt(e, CURLOPT_NOBODY, 1L);
        } else {
            setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str());
        }

        for (const auto& [name, value] : t.request.headers.fields()) {
            // curl's form for a header with an empty value is "Name;".
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            t.headerList = curl().curl_slist_append(t.headerList, line.c_str());
        }
        // Without these curl would add a form content type to every body and wait for 100-continue.
        if (t.withBody && !t.request.headers.contains("Content-Type")) {
            t.headerList = curl().curl_slist_append(t.headerList, "Content-Type:");
        }
        if (!t.request.headers.contains("Expect")) t.headerList = curl().curl_slist_append(t.headerList, "Expect:");
        setopt(e, CURLOPT_HTTPHEADER, t.headerList);

        t.touch();
        t.hopStart = Clock::now();
        t.bodySentAt.reset();
        t.answeredAt.reset();
        curl().curl_multi_add_handle(multi_, e);
        t.inMulti = true;
    }

    void collectFinished() {
        int left = 0;
        while (CURLMsg* message = curl().curl_multi_info_read(multi_, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            CURLcode result = message->data.result;
            Transfer* t = nullptr;
            curl().curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
            finishHop(*t, result);
        }
    }

    void finishHop(Transfer& t, CURLcode result) {
        curl().curl_multi_remove_handle(multi_, t.easy);
        t.inMulti = false;
        t.timings.push_back(readTimings(t.easy, t.bodySentAt, t.answeredAt));
        if (t.abortError) return fail(t, *t.abortError);
        if (result != CURLE_OK) {
            auto kind = classify(result);
            std::string detail = kind == HttpErrorKind::other
                                     ? std::string("The request failed: ") + curl().curl_easy_strerror(result) + "."
                                     : std::string();
            return fail(t, httpError(kind, detail));
        }
        if (t.follow) return followRedirect(t);
        complete(t);
    }

    void followRedirect(Transfer& t) {
        // 303 always, and 301/302 after a POST, continue as a GET without the body, as browsers do.
        if ((t.status == 303 && t.method != "HEAD") || ((t.status == 301 || t.status == 302) && t.method == "POST")) {
            t.method = "GET";
            t.withBody = false;
        }
        auto from = parseUrl(t.url);
        auto to = parseUrl(t.nextUrl);
        bool sameOrigin = from && to && from->scheme == to->scheme && from->host == to->host && from->port == to->port;
        if (!sameOrigin) {
            // Credentials meant for one origin must not travel to another.
            t.request.headers.remove("Authorization");
            t.request.headers.remove("Cookie");
        }
        ++t.hops;
        t.url = t.nextUrl;
        beginHop(t);
    }

    void complete(Transfer& t) {
        HttpResponse response;
        response.status = static_cast<int>(t.status);
        for (auto& [name, value] : t.fields) response.headers.add(std::move(name), std::move(value));
        response.body = std::move(t.body);
        response.effectiveUrl = t.url;
        response.transfers = std::move(t.timings);
        if (!t.sink) {
            t.promise.resolve(std::move(response));
            transfers_.erase(t.id);
            return;
        }
        // The response is ready once the sink has seen the whole body and closed the file.
        handOver(t);
        t.sinkQueue->submit([sink = t.sink, promise = t.promise, response = std::move(response),
                             destination = t.request.destination]() mutable {
            std::optional<base::Error> error;
            if (sink->failed) error = sink->failure();
            if (sink->fd >= 0 && ::close(std::exchange(sink->fd, -1)) != 0 && !error) {
                error = httpError(HttpErrorKind::other, "The download could not be saved.");
            }
            bool delivered = error ? promise.reject(*error) : promise.resolve(std::move(response));
            // A request cancelled meanwhile, or failed, leaves no file behind.
            if ((error || !delivered) && destination) ::unlink(destination->c_str());
        });
        transfers_.erase(t.id);
    }

    void fail(Transfer& t, const base::Error& error) { end(t, &error); }

    // Stops the transfer and forgets it; with an error, the caller's task fails with it.
    void end(Transfer& t, const base::Error* error) {
        // The file goes before the connection, so whoever sees the connection close finds it gone.
        t.discardDestination();
        if (t.inMulti) curl().curl_multi_remove_handle(multi_, t.easy);
        t.inMulti = false;
        if (error) t.promise.reject(*error);
        transfers_.erase(t.id);
    }

    void resumePaused(std::uint64_t id) {
        auto it = transfers_.find(id);
        if (it == transfers_.end() || !it->second->paused) return;
        it->second->paused = false;
        it->second->touch();
        curl().curl_easy_pause(it->second->easy, CURLPAUSE_CONT);
    }

    void cancel(std::uint64_t id) {
        auto it = transfers_.find(id);
        if (it == transfers_.end()) return;
        // No outcome of our own: the cancellation settles the caller's task, and racing it here could
        // turn its Cancelled into an error.
        end(*it->second, nullptr);
    }

    void enforceIdleLimits() {
        auto now = Clock::now();
        std::vector<Transfer*> stalled;
        for (auto& [id, t] : transfers_) {
            // A transfer paused for a slow disk is waiting on us, not on the peer.
            if (t->inMulti && !t->paused && now - t->lastActivity >= t->request.idleTimeout) stalled.push_back(t.get());
        }
        for (auto* t : stalled) fail(*t, httpError(HttpErrorKind::timedOut));
    }

    // How long the poll may sleep before a no-progress limit falls due; curl shortens it for its own timers.
    int pollWait() const {
        auto now = Clock::now();
        auto wait = std::chrono::milliseconds(1000);
        for (const auto& [id, t] : transfers_) {
            if (t->paused) continue;
            auto due = std::chrono::ceil<std::chrono::milliseconds>(t->lastActivity + t->request.idleTimeout - now);
            wait = std::clamp(due, std::chrono::milliseconds(0), wait);
        }
        return static_cast<int>(wait.count());
    }

    // A new multi handle has an empty connection pool, which is what a new session means.
    void replacePool() {
        std::lock_guard lock(mutex_);
        curl().curl_multi_cleanup(multi_);
        multi_ = curl().curl_multi_init();
        freshConnections_ = false;
    }

    CURLM* multi_ = nullptr;
    std::thread thread_;
    std::atomic<std::uint64_t> lastId_{0};
    std::map<std::uint64_t, std::unique_ptr<Transfer>> transfers_;
    bool freshConnections_ = false;

    std::mutex mutex_;  // guards what follows, and `multi_` against replacement while it is woken
    std::vector<std::unique_ptr<Transfer>> starts_;
    std::vector<std::uint64_t> aborts_;
    std::vector<std::uint64_t> resumes_;
    bool resetWanted_ = false;
    bool stopping_ = false;

    // Last, so it finishes its queued pieces while everything they reach is still there.
    base::SerialQueue sinkQueue_;
};

CurlHttpClient::CurlHttpClient() = default;

CurlHttpClient::~CurlHttpClient() {
    if (worker_) worker_->stop();
}

base::Task<HttpResponse> CurlHttpClient::send(HttpRequest request) {
    auto transfer = std::make_unique<Transfer>();
    auto task = transfer->promise.task();
    for (const auto& [name, value] : request.headers.fields()) {
        if (!isValidHeaderName(name) || !isSafeHeaderText(value)) {
            transfer->promise.reject(makeHttpError(HttpErrorKind::other, "The request has an invalid header."));
            return task;
        }
    }
    if (!isMethodToken(request.method)) {
        transfer->promise.reject(makeHttpError(HttpErrorKind::other, "The request has an invalid method."));
        return task;
    }
    // The worker, and libcurl with it, starts with the first request.
    if (!worker_) {
        try {
            curl();
        } catch (const base::Error& error) {
            transfer->promise.reject(makeHttpError(HttpErrorKind::other, error.message()));
            return task;
        }
        worker_ = std::make_shared<Worker>();
    }
    transfer->id = worker_->nextId();
    transfer->loop = &base::mainLoop();
    transfer->deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(request.totalTimeout);
    if (request.onUploadProgress) {
        transfer->uploadProgress =
            std::make_shared<std::function<void(std::uint64_t, std::uint64_t)>>(std::move(request.onUploadProgress));
    }
    transfer->request = std::move(request);
    transfer->promise.onCancel(
        [weak = std::weak_ptr<Worker>(worker_), id = transfer->id, listening = transfer->listening] {
            *listening = false;
            if (auto worker = weak.lock()) worker->abort(id);
        });
    worker_->submit(std::move(transfer));
    return task;
}

// Without a worker there is no connection yet to drop.
void CurlHttpClient::resetConnections() {
    if (worker_) worker_->resetConnections();
}

}  // namespace platform::linux_impl
