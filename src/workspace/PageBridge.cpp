/*
 * Decides whether a page's message may be served and routes it. A message without a reply object
 * goes from receive through withoutReply to the pageMessage callback. With one, the message name
 * picks the request, and mainWindow or connect supplies its argument. A failed gate yields an
 * empty optional that is still handed on with the reply, so the request can answer the refusal.
 * The gates read only the view and the message and change neither.
 */
#include "workspace/PageBridge.h"

#include "workspace/LocalPairingRequest.h"
#include "workspace/WorkspaceAddress.h"

namespace workspace {

namespace {

std::optional<SecurityOrigin> securityOrigin(const platform::SecurityOrigin& origin) {
    // Checked before the cast, which would wrap: 65979 would become 443 and could then match a
    // real origin.
    if (origin.port < 0 || origin.port > 65535) return std::nullopt;
    return SecurityOrigin{origin.protocol, origin.host, static_cast<std::uint16_t>(origin.port)};
}

bool frameBelongsTo(const platform::BridgeMessage& message, const base::Url& origin) {
    const auto frame = securityOrigin(message.frameOrigin);
    return frame && WorkspaceAddress::sameOrigin(*frame, origin);
}

}  // namespace

const std::vector<platform::BridgeHandler>& PageBridge::content() {
    // The flag is true for handlers with replies. The two false entries are the names withoutReply
    // lets through, so the list and that gate must change together.
    static const std::vector<platform::BridgeHandler> handlers{
        {dragHandler, false},  {appearanceHandler, false}, {diagnosticsHandler, true}, {voiceHandler, true},
        {connectHandler, true}, {stacksHandler, true},     {iconHandler, true},
    };
    return handlers;
}

const std::vector<platform::BridgeHandler>& PageBridge::connectOnly() {
    static const std::vector<platform::BridgeHandler> handlers{{connectHandler, true}};
    return handlers;
}

std::optional<PageBridge::MainWindow> PageBridge::mainWindow(const std::shared_ptr<WorkspaceWebView>& view,
                                                             const platform::BridgeMessage& message) {
    if (!view || view->isAuxiliary || !view->workspaceOrigin) return std::nullopt;
    const base::Url& origin = *view->workspaceOrigin;
    // The view's current address is compared as well as the frame's origin, so a view that has
    // moved to another site is refused although its workspaceOrigin is still set.
    const auto address = base::Url::parse(view->view().url());
    if (!address || !message.isMainFrame) return std::nullopt;
    if (!WorkspaceAddress::sameOrigin(*address, origin) || !frameBelongsTo(message, origin)) return std::nullopt;
    if (!message.body.is_object()) return std::nullopt;
    return MainWindow{view, origin, message.body};
}

std::optional<base::Url> PageBridge::withoutReply(const std::shared_ptr<WorkspaceWebView>& view,
                                                  const platform::BridgeMessage& message) {
    if (message.name != dragHandler && message.name != appearanceHandler) return std::nullopt;
    if (!view || view->isAuxiliary || !view->workspaceOrigin) return std::nullopt;
    if (!message.isMainFrame || !frameBelongsTo(message, *view->workspaceOrigin)) return std::nullopt;
    return view->workspaceOrigin;
}

std::optional<PageBridge::Pairing> PageBridge::connect(const std::shared_ptr<WorkspaceWebView>& view,
                                                       const platform::BridgeMessage& message) {
    // Unlike mainWindow, this turns away neither auxiliary views nor subframes; isMainFrame goes
    // to LocalPairingRequest::token, which decides with the body and both addresses.
    if (!view || !view->workspaceOrigin) return std::nullopt;
    const base::Url& origin = *view->workspaceOrigin;
    const auto frameURL = base::Url::parse(message.frameUrl);
    if (!frameURL || !frameBelongsTo(message, origin)) return std::nullopt;
    auto token = LocalPairingRequest::token(message.body, *frameURL, origin, message.isMainFrame);
    if (!token) return std::nullopt;
    return Pairing{origin, std::move(*token)};
}

void PageBridge::receive(const std::shared_ptr<WorkspaceWebView>& view, const platform::BridgeMessage& message,
                         std::optional<platform::BridgeReply> reply) {
    if (!reply) {
        // The callback is tested because calling an empty std::function throws; until one is set,
        // messages that pass the gate are dropped.
        if (auto origin = withoutReply(view, message); origin && pageMessage) pageMessage(view, *origin, message);
        return;
    }
    if (message.name == iconHandler) {
        requests.icon(mainWindow(view, message), *reply);
    } else if (message.name == stacksHandler) {
        requests.stacks(mainWindow(view, message), *reply);
    } else if (message.name == diagnosticsHandler) {
        requests.diagnostics(mainWindow(view, message), *reply);
    } else if (message.name == voiceHandler) {
        requests.voice(mainWindow(view, message), *reply);
    } else {
        // A name no handler serves is answered as a refused pairing request.
        requests.connect(message.name == connectHandler ? connect(view, message) : std::nullopt, *reply);
    }
}

}  // namespace workspace
