/*
 * Gathers default settings for the web engine from the running executable's path, the XDG folders
 * and the environment, and passes the one context built from the chosen options to
 * GtkWebView::make for each view.
 */
#include "platform/gtk/GtkWebViewFactory.h"

#include <cstdlib>
#include <system_error>

#include "base/Xdg.h"
#include "platform/gtk/GtkWebView.h"

namespace platform::gtk {

GtkWebViewFactory::Options GtkWebViewFactory::defaultOptions() {
    Options options;
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    // <bundle>/bin/TernHollowCompanion -> <bundle>/lib/web-extensions
    options.extensionDirectory = executable.parent_path().parent_path() / "lib" / "web-extensions";
    options.dataDirectory = base::xdg::dataHome() / "Quillon" / "WebKit";
    options.cacheDirectory = base::xdg::cacheHome() / "Quillon" / "WebKit";
    // A variable that is set but empty counts as unset, and extraAuthorityFile then keeps its
    // default.
    if (const char* authority = std::getenv("QUILLON_EXTRA_CA_FILE"); authority && *authority) {
        options.extraAuthorityFile = authority;
    }
    return options;
}

GtkWebViewFactory::GtkWebViewFactory(Options options)
    : context_(std::make_shared<GtkWebContext>(std::move(options))) {}

std::shared_ptr<WebView> GtkWebViewFactory::create(const WebViewConfiguration& configuration) {
    return GtkWebView::make(context_, configuration);
}

}  // namespace platform::gtk
