/*
 * Keeps one entry per running download, keyed by the download's address, from `take` until its
 * finished or failed callback erases it. In between, the download asks for a destination; `decide`
 * checks the response, picks a free name and stores it in the entry, where `reserved` finds it for
 * later decisions. Each callback looks its entry up again by key, so one that comes after the
 * entry is gone does nothing.
 */
#include "workspace/Downloads.h"

#include <system_error>
#include <utility>

#include "workspace/WorkspaceAddress.h"

namespace workspace {

namespace {

// The reserved names are needed beside the disk check because a running download may not have
// created its file yet. `symlink_status` looks at a link itself; following a dangling one would
// report not found and make its name seem free.
bool taken(const std::filesystem::path& candidate, const std::set<std::filesystem::path>& reserved) {
    if (reserved.count(candidate)) return true;
    std::error_code error;
    const auto status = std::filesystem::symlink_status(candidate, error);
    // A path that cannot even be looked at is no place to write to either.
    return status.type() != std::filesystem::file_type::not_found;
}

}  // namespace

Downloads::Downloads(Platform platform) : platform_(std::move(platform)) {}

std::string Downloads::cleanName(const std::string& suggested) {
    // Only what follows the last slash is kept, so a suggestion cannot lead out of the folder:
    // "../../.profile" becomes ".profile" here and "profile" after the trimming below. "dir/"
    // leaves an empty string, which ends in the fallback.
    std::string name = suggested.substr(suggested.find_last_of('/') == std::string::npos
                                            ? 0
                                            : suggested.find_last_of('/') + 1);
    const auto first = name.find_first_not_of(". ");
    if (first == std::string::npos) return fallbackName;
    const auto last = name.find_last_not_of(". ");
    return name.substr(first, last - first + 1);
}

std::optional<std::filesystem::path> Downloads::destination(const std::filesystem::path& folder,
                                                            const std::string& suggested,
                                                            const std::set<std::filesystem::path>& reserved) {
    const std::string name = cleanName(suggested);
    // The cleaned name neither starts nor ends with a dot, so a dot found here has text on both
    // sides. Only the last one splits: "a.tar.gz" is next tried as "a.tar 2.gz".
    const auto dot = name.find_last_of('.');
    const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);

    auto candidate = folder / name;
    for (int n = 2; n <= lastNumber && taken(candidate, reserved); ++n) {
        const std::string numbered = base + " " + std::to_string(n);
        candidate = folder / (extension.empty() ? numbered : numbered + "." + extension);
    }
    // The loop can stop on its count with the "999" candidate built but not yet tested, so the
    // last candidate is tested here.
    if (taken(candidate, reserved)) return std::nullopt;
    return candidate;
}

std::set<std::filesystem::path> Downloads::reserved() const {
    std::set<std::filesystem::path> names;
    for (const auto& [key, entry] : running_) {
        if (entry.file) names.insert(*entry.file);
    }
    return names;
}

void Downloads::take(const std::shared_ptr<WorkspaceWebView>& view, std::shared_ptr<platform::WebViewDownload> download) {
    const platform::WebViewDownload* key = download.get();
    // The handlers can outlive this object, so each tests the token before touching `this`. They
    // capture the raw key, since a shared pointer held by the download's own handlers would keep
    // it alive in a cycle.
    std::weak_ptr<char> alive = alive_;
    download->decideDestination = [this, alive, key](const std::string& responseUrl, const std::string& suggested) {
        return alive.expired() ? std::nullopt : decide(key, responseUrl, suggested);
    };
    download->onFinished = [this, alive, key](const std::filesystem::path&) {
        if (!alive.expired()) finished(key);
    };
    download->onFailed = [this, alive, key](const platform::DownloadFailure& failure) {
        if (!alive.expired()) failed(key, failure);
    };
    running_[key] = Running{std::move(download), view, view.get(), std::nullopt, false};
}

std::optional<std::filesystem::path> Downloads::decide(const platform::WebViewDownload* download,
                                                       const std::string& responseUrl, const std::string& suggested) {
    auto entry = running_.find(download);
    if (entry == running_.end()) return std::nullopt;
    const auto response = base::Url::parse(responseUrl);
    // The origin is read when the response arrives, not when the download began, so a view that
    // has closed by then means no destination.
    const auto view = entry->second.view.lock();
    if (!response || !view || !view->workspaceOrigin) return std::nullopt;
    // A file served by any other origin is never saved.
    if (!WorkspaceAddress::sameOrigin(*response, *view->workspaceOrigin)) return std::nullopt;
    if (!platform_.folder) return std::nullopt;
    auto chosen = destination(platform_.folder(), suggested, reserved());
    // Storing the choice reserves it: a second "a.pdf" decided before the first is on disk becomes
    // "a 2.pdf".
    entry->second.file = chosen;
    return chosen;
}

void Downloads::finished(const platform::WebViewDownload* download) {
    auto entry = running_.find(download);
    if (entry == running_.end()) return;
    // Taken out before `erase` invalidates the entry. The entry is gone before `arrived` runs, so
    // code called from there no longer counts this download as running.
    auto file = entry->second.file;
    auto keep = std::move(entry->second.download);  // the download is inside its own callback
    running_.erase(entry);
    if (file && platform_.arrived) platform_.arrived(*file);
}

void Downloads::failed(const platform::WebViewDownload* download, const platform::DownloadFailure& failure) {
    auto entry = running_.find(download);
    if (entry == running_.end()) return;
    // Moving the whole entry into a local keeps the download alive until this callback returns and
    // leaves the file name and view readable after the erase.
    Running ended = std::move(entry->second);
    running_.erase(entry);
    if (ended.quiet) return;

    platform::Alert alert;
    alert.style = platform::AlertStyle::warning;
    alert.message = failedTitle;
    alert.informative = (ended.file ? ended.file->filename().string() : std::string(unnamedFile)) +
                        " was not saved: " + failure.message;
    // A view that closed meanwhile leaves the alert without a window.
    const auto view = ended.view.lock();
    platform::Window* window = view && platform_.windowOf ? platform_.windowOf(view.get()) : nullptr;
    platform_.dialogs.alert(window, std::move(alert), [](platform::AlertAnswer) {});
}

// Matches by address, which works even when the weak view has already expired. `quiet` is set
// before any cancel so that the resulting failure ends without an alert. Cancelling waits for a
// second loop because a failure reported at once would erase from `running_` during the iteration.
void Downloads::cancelAll(const WorkspaceWebView* view) {
    std::vector<std::shared_ptr<platform::WebViewDownload>> cancelled;
    for (auto& [key, entry] : running_) {
        if (entry.owner != view) continue;
        entry.quiet = true;
        cancelled.push_back(entry.download);
    }
    for (const auto& download : cancelled) download->cancel();
}

}  // namespace workspace
