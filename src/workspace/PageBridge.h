#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Url.h"
#include "platform/BridgeMessage.h"
#include "workspace/BridgeRequests.h"
#include "workspace/WorkspaceWebView.h"

namespace workspace {

// The page bridge's registration, gates and entry: which handler names a view's frames get, whether
// a message comes from a frame that may use its handler (judged on the frame facts the web process
// reports, never on what the page says), and the dispatch to the requests. Every message posted on
// a handler with replies gets exactly one reply; refused messages without reply are dropped.
// Main thread only.
class PageBridge {
public:
    static constexpr const char* dragHandler = "ternhollowDrag";
    static constexpr const char* appearanceHandler = "ternhollowAppearance";
    static constexpr const char* diagnosticsHandler = "ternhollowDiagnostics";
    static constexpr const char* voiceHandler = "ternhollowVoice";
    static constexpr const char* connectHandler = "ternhollowConnect";
    static constexpr const char* stacksHandler = "ternhollowStacks";
    static constexpr const char* iconHandler = "ternhollowIcon";

    // Answers a message whose receiver is gone, and a view's message after the window manager went.
    static constexpr const char* receiverGone = "The Connect window closed.";

    // The handlers of every stack page, in registration order.
    static const std::vector<platform::BridgeHandler>& content();
    // The only handler of a view opened from a page.
    static const std::vector<platform::BridgeHandler>& connectOnly();

    using MainWindow = BridgeRequests::MainWindow;
    using Pairing = BridgeRequests::Pairing;

    // `view` is the workspace view the message arrived on, or null when that view is gone. The web
    // process sends each message to the view that holds the posting frame, so the frame's view is
    // always `view`.
    static std::optional<MainWindow> mainWindow(const std::shared_ptr<WorkspaceWebView>& view,
                                                const platform::BridgeMessage& message);
    // The sender's stack origin when a message without reply may be served.
    static std::optional<base::Url> withoutReply(const std::shared_ptr<WorkspaceWebView>& view,
                                                 const platform::BridgeMessage& message);
    // The sender's stack origin and the token when a pairing request may be served.
    static std::optional<Pairing> connect(const std::shared_ptr<WorkspaceWebView>& view,
                                          const platform::BridgeMessage& message);

    explicit PageBridge(SavedStacks& store) : requests(store) {}

    // The entry of every bridge message; `reply` is present exactly for handlers with replies.
    void receive(const std::shared_ptr<WorkspaceWebView>& view, const platform::BridgeMessage& message,
                 std::optional<platform::BridgeReply> reply);

    // Serves an appearance or drag message that passed its gate.
    std::function<void(const std::shared_ptr<WorkspaceWebView>& view, const base::Url& origin,
                       const platform::BridgeMessage& message)>
        pageMessage;

    BridgeRequests requests;
};

}  // namespace workspace
