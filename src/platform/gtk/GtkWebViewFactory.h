#pragma once

#include <memory>

#include "platform/WebViewFactory.h"
#include "platform/gtk/GtkWebContext.h"

namespace platform::gtk {

// Makes WebKitGTK web views that share one web context, so that every web process they use loads
// the bridge extension. Create it once, before the first view, on the main thread after GTK is
// initialised; it may be destroyed before its views.
class GtkWebViewFactory final : public WebViewFactory {
public:
    using Options = GtkWebContext::Options;

    // The application's settings: the extension in the bundle's lib/web-extensions folder beside
    // the running executable's bin folder, the persistent website data in the Quillon/WebKit
    // folders of $XDG_DATA_HOME and $XDG_CACHE_HOME, and the authority file named by
    // QUILLON_EXTRA_CA_FILE (trusted for loopback hosts only).
    static Options defaultOptions();

    explicit GtkWebViewFactory(Options options = defaultOptions());

    std::shared_ptr<WebView> create(const WebViewConfiguration& configuration) override;

private:
    std::shared_ptr<GtkWebContext> context_;
};

}  // namespace platform::gtk
