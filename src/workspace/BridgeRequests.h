#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Url.h"
#include "platform/BridgeMessage.h"
#include "workspace/SavedStacks.h"
#include "workspace/WorkspaceWebView.h"

namespace workspace {

// The five bridge requests that answer the page: theme icon, saved stacks, diagnostics, voice and
// local pairing. Each checks its body strictly (exact keys, types and limits), hands the work to
// the service the window manager installed, and answers exactly once: a small fixed result, a
// listing, or one of its fixed refusal texts; a refused request changes nothing. Main thread only.
class BridgeRequests {
public:
    // A message that passed the main-window gate: its view, the view's stack origin, the body.
    struct MainWindow {
        std::shared_ptr<WorkspaceWebView> view;
        base::Url origin;
        nlohmann::json body;
    };

    // A pairing request that passed the Connect gate.
    struct Pairing {
        base::Url origin;
        std::string token;
    };

    using Reply = platform::BridgeReply;
    using ConnectLocal = std::function<void(const base::Url& origin, const std::string& token,
                                            std::function<void(std::optional<std::string> error)> reply)>;

    static constexpr const char* iconRefused = "Unknown theme icon or inactive page.";
    static constexpr const char* stacksRefused = "Servers are only available to this stack’s main window.";
    static constexpr const char* invalidServers = "Invalid saved servers.";
    static constexpr const char* openRefused = "Save this server before opening it.";
    static constexpr const char* invalidServerRequest = "Invalid server request.";
    static constexpr const char* diagnosticsRefused = "Diagnostics are only available to this stack’s main window.";
    static constexpr const char* invalidDiagnosticRequest = "Invalid diagnostic request.";
    static constexpr const char* windowClosed = "Window closed.";
    static constexpr const char* voiceRefused = "The microphone works only in a saved server’s main window.";
    static constexpr const char* connectRefused = "Local pairing is only available from this stack’s Connect window.";
    static constexpr std::size_t maxAcknowledgedIds = 100;

    explicit BridgeRequests(SavedStacks& store);
    BridgeRequests(const BridgeRequests&) = delete;
    BridgeRequests& operator=(const BridgeRequests&) = delete;

    // --- Services the window manager installs ---------------------------------------------------
    // Without its service an icon or open request is refused, a diagnostics store operation does
    // nothing (and lists no events), and a connectivity or voice request leaves its reply to the
    // fallback answer ("The message was not answered.").

    // Gives the view the theme's icon; false, changing nothing, when the theme has no artwork.
    std::function<bool(WorkspaceWebView& view, const std::string& theme)> applyThemeIcon;
    // Raises the saved stack's page window, or opens one.
    std::function<void(const base::Url& origin)> openStack;
    // The diagnostics store: records a page of `origin` (and its capture state when given), the
    // crash-report scan (its completion runs exactly once), the queued events of an origin as a JSON
    // array, and their acknowledgement.
    std::function<void(const base::Url& origin, std::optional<bool> microphoneActive)> saw;
    std::function<void(const base::Url& origin, std::function<void()> completion)> collectCrashes;
    std::function<nlohmann::json(const base::Url& origin)> snapshot;
    std::function<void(const std::vector<std::string>& ids, const base::Url& origin)> acknowledge;
    // The Wi-Fi or wired interface of the latest network path, if any; the probe then checks the
    // origin's reachability and completes once with its report.
    std::function<std::optional<std::string>()> probeInterface;
    std::function<void(const base::Url& origin, std::optional<std::string> interface,
                       std::function<void(nlohmann::json report)> completion)>
        probe;
    // Takes a voice message over from the gate; it answers the page itself.
    std::function<void(const nlohmann::json& body, const std::shared_ptr<WorkspaceWebView>& view,
                       const base::Url& origin, Reply reply)>
        commandRecorder;
    // The shell's pairing callback, or nothing while none is installed.
    std::function<ConnectLocal()> connectLocal;

    // --- Requests; each takes the outcome of its gate ---------------------------------------------

    void icon(const std::optional<MainWindow>& message, const Reply& reply);
    void stacks(const std::optional<MainWindow>& message, const Reply& reply);
    void diagnostics(const std::optional<MainWindow>& message, const Reply& reply);
    void voice(const std::optional<MainWindow>& message, const Reply& reply);
    void connect(const std::optional<Pairing>& request, const Reply& reply);

private:
    bool isSaved(const base::Url& origin) const;
    void readDiagnostics(const base::Url& origin, const Reply& reply);

    SavedStacks& store_;
    // Completions that outlive a request hold this weakly, as they would the window manager.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace workspace
