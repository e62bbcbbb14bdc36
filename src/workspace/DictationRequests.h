#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Loop.h"
#include "base/Task.h"
#include "base/Url.h"
#include "platform/BridgeMessage.h"

namespace workspace {

class WorkspaceWindows;
class WorkspaceWebView;

// The window layer's side of dictation. A page's voice message passes the system's microphone
// permission and, for a start, its stack's consent before it reaches the voice registry; the view
// that receives each server's dictation is noted in the window manager's `recordingViews`; and a
// dictation ends when its window closes, its page moves to another server, a just-started page is
// gone, or its stack's permission is reset. Each followed action leaves a starting record and a
// completed or failed one with the diagnostics store. Every page gets exactly one answer. Owned by
// the window manager; main thread only.
class DictationRequests {
public:
    // What the system says about the application using the microphone.
    enum class SystemPermission { notDetermined, restricted, denied, authorized };

    static constexpr const char* systemRefused =
        "Allow Quillon to use the microphone in your system\u2019s privacy settings.";
    static constexpr const char* consentRefused = "Microphone permission was not granted.";
    static constexpr const char* windowChanged = "The window changed servers before recording started.";
    // The page's text for a registry request that was cancelled rather than failed.
    static constexpr const char* requestCancelled = "The operation was cancelled.";
    static constexpr const char* permissionReset = "Microphone permission was reset for this stack.";
    // How long a closed recording window's dictation waits for another page window to take it.
    static constexpr base::Seconds closedGrace{10};

    explicit DictationRequests(WorkspaceWindows& windows);
    DictationRequests(const DictationRequests&) = delete;
    DictationRequests& operator=(const DictationRequests&) = delete;

    // One voice message of `view`, whose stack `origin` passed the bridge's gate; `reply` answers
    // the page once, with the registry's reply or an error text.
    void commandRecorder(const nlohmann::json& body, const std::shared_ptr<WorkspaceWebView>& view,
                         const base::Url& origin, platform::BridgeReply reply);
    // Ends the dictation of `origin`, or of every recording server without one. `reason` is the
    // failure the page reads afterwards (empty: none); `source` names the caller in diagnostics.
    // Returns before the recorder has stopped.
    void stopRecording(const std::optional<base::Url>& origin, const std::string& reason, const std::string& source);
    // The window of `view`, which receives `origin`'s dictation, closed: the dictation ends now
    // when no other ordinary page window is open, else after `closedGrace` unless another view of
    // that server took it over.
    void closedRecording(const base::Url& origin, const std::weak_ptr<WorkspaceWebView>& view);
    // The window of `view` is closing (not while terminating).
    void windowClosing(const WorkspaceWebView& view);
    // `view` committed a navigation: a dictation it receives ends when the page left its server.
    void navigationCommitted(const WorkspaceWebView& view);

    // Linux has no system permission for the microphone; tests replace the answer.
    std::function<SystemPermission()> systemPermission = [] { return SystemPermission::authorized; };

private:
    // The values of one voice message that its records and tests share.
    struct Request {
        std::string action;
        std::string source;
        std::string trace;
        base::Seconds start{};
        bool isStart = false;
        bool takesMicrophone = false;
    };
    using Answer = std::function<void(std::optional<nlohmann::json> result, std::string error)>;

    base::Task<void> handOver(std::weak_ptr<WorkspaceWindows> windows, std::weak_ptr<WorkspaceWebView> view,
                              nlohmann::json body, base::Url origin, Request request, std::function<bool()> valid,
                              std::function<bool()> current, Answer answer);
    base::Task<void> stopping(std::shared_ptr<WorkspaceWindows> windows, std::optional<base::Url> origin,
                              std::string reason, std::vector<base::Url> concerned, std::string source,
                              std::string trace, base::Seconds start);
    // The check `closedGrace` after a recording window closed while others stayed open.
    void closedCheck(const base::Url& origin, const std::weak_ptr<WorkspaceWebView>& view);

    WorkspaceWindows& windows_;
    std::vector<base::Timer> closedChecks_;
};

}  // namespace workspace
