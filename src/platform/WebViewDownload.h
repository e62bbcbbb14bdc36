#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace platform {

// Why a download ended without its file.
enum class DownloadFailureKind { cancelled, other };

struct DownloadFailure {
    DownloadFailureKind kind = DownloadFailureKind::other;
    std::string message;  // the engine's description, for the user
};

// One download of a web view, followed by its owner. The owner sets the callbacks when the view
// hands the download over; the download then asks `decideDestination` once, reports progress, and
// ends in exactly one of `onFinished` and `onFailed`. It keeps going when its view closes.
// Main thread only.
class WebViewDownload {
public:
    virtual ~WebViewDownload() = default;

    // Where to save the file, given the address the response came from (after redirects) and the
    // name the server or the link suggests; nothing cancels the download. Without a callback the
    // download is cancelled. A path where a file already exists is refused: the download fails
    // (kind `other`) and the file stays as it was.
    std::function<std::optional<std::filesystem::path>(const std::string& responseUrl,
                                                       const std::string& suggestedName)>
        decideDestination;
    // Bytes received so far and the estimated fraction done (0 to 1).
    std::function<void(std::uint64_t received, double fraction)> onProgress;
    std::function<void(const std::filesystem::path& file)> onFinished;
    std::function<void(const DownloadFailure& failure)> onFailed;

    // The address the download was requested from.
    virtual std::string url() const = 0;
    // Stops the download; it then fails with the kind `cancelled`.
    virtual void cancel() = 0;
};

}  // namespace platform
