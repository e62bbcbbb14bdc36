/*
 * Downloads a dragged image into a partial file and moves it, under the requested name, into a
 * fresh folder of its own. The coroutine write drives it all: it sweeps out old entries, requests
 * the image, follows redirects itself one at a time, and moves the file only after checking the
 * status and the answering server. Redirects are resolved against the current address but judged
 * against the image's first one. Its own checks and the errors it catches reach the caller as
 * errors carrying a message for the user.
 */
#include "workspace/ImageFileDragSource.h"

#include <system_error>
#include <utility>

#include "base/AtomicFile.h"
#include "base/Error.h"
#include "base/Uuid.h"

namespace workspace {

namespace {

// A missing port counts as 443, so an https address with ":443" and one without compare as the
// same server.
int portOf(const base::Url& url) { return url.port().value_or(443); }

bool sameServer(const base::Url& a, const base::Url& b) {
    return a.scheme() == b.scheme() && a.host() == b.host() && portOf(a) == portOf(b);
}

// A redirect's Location: an absolute address, or a path on the same server; nothing otherwise.
std::optional<base::Url> locationOf(const base::Url& from, const std::string& location) {
    // A value starting with "//" names a host of its own, so it is not treated as a path here.
    if (location.rfind("/", 0) == 0 && location.rfind("//", 0) != 0) {
        auto origin = from.parts();
        origin.path.clear();
        origin.queryItems.reset();
        origin.fragment.reset();
        const auto base = base::Url::build(origin);
        // The origin's trailing slashes are cut because the location brings its own: an origin
        // ending in "/" plus "/img/a.png" would otherwise get a double slash.
        return base ? base::Url::parse(base->string().substr(0, base->string().find_last_not_of('/') + 1) + location)
                    : std::nullopt;
    }
    return base::Url::parse(location);
}

}  // namespace

ImageFileDragSource::ImageFileDragSource(platform::HttpClient& http, std::filesystem::path folder)
    : http_(http), folder_(std::move(folder)) {}

bool ImageFileDragSource::followsRedirect(const base::Url& first, const base::Url& next) {
    return next.scheme() == "https" && next.host() == first.host() && portOf(next) == portOf(first) && !next.user() &&
           !next.password();
}

base::Task<std::filesystem::path> ImageFileDragSource::write(DraggableImage image) {
    const auto fail = [](const std::string& message) { return base::Error(errorDomain, 1, message); };
    // A link with five seconds or less left counts as expired, so no download starts that is about
    // to be refused.
    if (image.expires && *image.expires - base::mainLoop().now() <= base::Seconds(5)) throw fail(expiredMessage);

    removeOldFiles();
    // The partial file lies under the same folder as its destination, so the final step can be a
    // plain rename. The random name keeps simultaneous drags apart.
    const auto partial = folder_ / (".partial-" + base::Uuid::random().traceText());
    try {
        base::ensurePrivateDirectory(folder_);
    } catch (const base::Error& error) {
        throw fail("Saving " + image.filename + " failed: " + error.what());
    }

    base::Url address = image.url;
    platform::HttpResponse response;
    // With maxRedirects at 10, at most eleven requests are sent, each with its own time limits.
    // The redirect that arrives at hop 10 becomes the answer and fails below by its 3xx status.
    for (int hop = 0;; ++hop) {
        platform::HttpRequest request;
        request.url = address.string();
        request.totalTimeout = resourceTimeout;
        request.idleTimeout = requestTimeout;
        request.destination = partial;
        try {
            response = co_await http_.send(std::move(request));
        } catch (const base::Error& error) {
            throw fail("Downloading " + image.filename + " failed: " + error.what());
        }
        const auto location = response.headers.get("Location");
        if (response.status < 300 || response.status > 399 || !location || hop == maxRedirects) break;
        const auto next = locationOf(address, *location);
        // A redirect that is not followed is the answer, and fails with its status.
        if (!next || !followsRedirect(image.url, *next)) break;
        address = *next;
    }

    std::error_code ignored;
    // The server is checked again on the address the response reports, or on the last one
    // requested when it reports none.
    const auto final = base::Url::parse(response.effectiveUrl.empty() ? address.string() : response.effectiveUrl);
    if (response.status != 200 || !final || !sameServer(*final, image.url)) {
        std::filesystem::remove(partial, ignored);
        throw fail("Downloading " + image.filename + " failed (HTTP " + std::to_string(response.status) +
                   "). Hover the image again and retry.");
    }
    // A folder for each drag lets two images both named "chart.png" keep that name.
    const auto own = folder_ / base::Uuid::random().traceText();
    try {
        base::ensurePrivateDirectory(own);
        std::filesystem::rename(partial, own / image.filename);
    } catch (const std::exception& error) {
        std::filesystem::remove(partial, ignored);
        throw fail("Saving " + image.filename + " failed: " + error.what());
    }
    co_return own / image.filename;
}

void ImageFileDragSource::removeOldFiles() {
    std::error_code error;
    const auto now = std::filesystem::file_time_type::clock::now();
    // With the error code passed in, a folder that does not exist yet gives an empty range instead
    // of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
        const auto written = entry.last_write_time(error);
        // An entry whose time cannot be read is kept.
        if (error || now - written < std::chrono::duration_cast<std::filesystem::file_time_type::duration>(keepFiles)) {
            continue;
        }
        std::filesystem::remove_all(entry.path(), error);
    }
}

}  // namespace workspace
