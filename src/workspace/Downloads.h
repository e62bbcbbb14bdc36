#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/Dialogs.h"
#include "platform/WebViewDownload.h"
#include "platform/Window.h"
#include "workspace/WorkspaceWebView.h"

namespace workspace {

// The downloads of workspace pages. A file is saved only when its view belongs to a stack and the
// response comes from that stack's origin; it goes straight into the Downloads folder under the
// suggested name made safe and unique ("name 2.ext" up to "name 999.ext"), never over an existing
// file, a dangling link or the name of a download still running. A finished file is announced to
// the desktop; a failure shows "Download failed". Downloads go on when their view closes, unless
// the window manager cancels them. Main thread only.
class Downloads {
public:
    struct Platform {
        platform::Dialogs& dialogs;
        // The user's Downloads folder.
        std::function<std::filesystem::path()> folder;
        // Tells the desktop that a file has arrived; may be empty.
        std::function<void(const std::filesystem::path& file)> arrived;
        // The window showing a view, or null.
        std::function<platform::Window*(const WorkspaceWebView* view)> windowOf;
    };

    static constexpr int lastNumber = 999;
    static constexpr const char* fallbackName = "download";
    static constexpr const char* failedTitle = "Download failed";
    static constexpr const char* unnamedFile = "The file";

    explicit Downloads(Platform platform);
    Downloads(const Downloads&) = delete;
    Downloads& operator=(const Downloads&) = delete;

    // Follows a download that `view` began.
    void take(const std::shared_ptr<WorkspaceWebView>& view, std::shared_ptr<platform::WebViewDownload> download);

    // Cancels every running download of `view`, without a failure alert (its window is closing).
    void cancelAll(const WorkspaceWebView* view);

    // The destinations of the running downloads that have one.
    std::set<std::filesystem::path> reserved() const;
    std::size_t running() const { return running_.size(); }

    // The last path component of a suggested name without leading or trailing dots and spaces;
    // "download" when nothing is left.
    static std::string cleanName(const std::string& suggested);
    // The first free name in `folder` for `suggested`: the cleaned name, then "base 2.ext" (or
    // "base 2") up to 999; nothing when all are taken. A path that exists in any form, a dangling
    // link included, or that is `reserved`, is taken.
    static std::optional<std::filesystem::path> destination(const std::filesystem::path& folder,
                                                            const std::string& suggested,
                                                            const std::set<std::filesystem::path>& reserved);

private:
    struct Running {
        std::shared_ptr<platform::WebViewDownload> download;
        std::weak_ptr<WorkspaceWebView> view;
        const WorkspaceWebView* owner = nullptr;  // identity only, never followed
        std::optional<std::filesystem::path> file;
        bool quiet = false;
    };

    std::optional<std::filesystem::path> decide(const platform::WebViewDownload* download,
                                                const std::string& responseUrl, const std::string& suggested);
    void finished(const platform::WebViewDownload* download);
    void failed(const platform::WebViewDownload* download, const platform::DownloadFailure& failure);

    Platform platform_;
    std::map<const platform::WebViewDownload*, Running> running_;
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace workspace
