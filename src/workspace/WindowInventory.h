#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/Loop.h"

namespace workspace {

class WorkspaceWindows;
class WorkspaceWebView;

// What the application shell asks of the open page windows: a description of each, closing a
// stack's windows that are not recording, a PNG snapshot of a page with the state of its page, and
// whether a relaunch now would lose dictation, a consent decision or page work. Every asynchronous
// answer comes exactly once; a page that does not answer within `pageAnswerLimit` is decided
// without it. Owned by the window manager. Main thread only.
class WindowInventory {
public:
    static constexpr base::Seconds pageAnswerLimit{3};
    static constexpr const char* snapshotFolder = "Library/Application Support/TernHollow/Snapshots";
    static constexpr const char* snapshotPrefix = "snapshot-";
    static constexpr std::size_t keptSnapshots = 5;
    static constexpr const char* pageStateScript =
        "JSON.stringify({ready:document.readyState,visibility:document.visibilityState,"
        "text:(document.body&&document.body.innerText||'').length,title:document.title})";
    static constexpr const char* reloadGuardScript =
        "document.readyState === 'complete' && !Boolean(window.TernHollowReloadGuard?.busy?.())";
    static constexpr const char* pageSilent = R"({"error":"page did not answer in 3 s"})";

    struct Closed {
        int closed = 0;
        int recording = 0;

        bool operator==(const Closed&) const = default;
    };
    using SnapshotDone = std::function<void(bool ok, std::string text)>;

    explicit WindowInventory(WorkspaceWindows& windows) : windows_(windows) {}
    WindowInventory(const WindowInventory&) = delete;
    WindowInventory& operator=(const WindowInventory&) = delete;

    // One description per page window (stack and super voice windows), in opening order: "origin",
    // "url", "front" and "recording".
    nlohmann::json windowList() const;

    // Nothing when `origin` is not an address; otherwise closes that stack's windows that do not
    // record and counts the closed ones and the recording ones left open.
    std::optional<Closed> closeWindows(const std::string& origin);

    // Saves a PNG of the key window of the stack `origin` (any stack without one) under `root`'s
    // snapshot folder, keeping the newest `keptSnapshots`, and answers (true, the reply as JSON
    // text) or (false, the reason).
    void snapshot(const std::optional<std::string>& origin, const std::filesystem::path& root, SnapshotDone done);

    // True when no consent request is open, dictation is idle or quiet enough, and every page is
    // fully loaded with its reload guard not busy.
    void canRestartForUpdate(std::function<void(bool)> done);

    // A window records when some stack's recording view is its view.
    bool recording(const WorkspaceWebView& view) const;

private:
    // No consent request open and dictation does not hold the restart back.
    bool restartAllowedNow() const;

    WorkspaceWindows& windows_;
};

}  // namespace workspace
