#pragma once

#include <webkit/webkit.h>

#include <memory>
#include <string>

#include "platform/WebViewDownload.h"

namespace platform::gtk {

// A WebKitDownload followed through the neutral download interface. It keeps itself alive until
// the download has finished or failed, so the owner may drop its reference at any time; the engine's
// "finished" after a failure is not passed on.
class GtkWebViewDownload final : public WebViewDownload, public std::enable_shared_from_this<GtkWebViewDownload> {
public:
    static std::shared_ptr<GtkWebViewDownload> follow(WebKitDownload* download);
    ~GtkWebViewDownload() override;

    std::string url() const override;
    void cancel() override;

private:
    explicit GtkWebViewDownload(WebKitDownload* download);

    static gboolean decideDestinationSignal(WebKitDownload* download, const char* suggestedName, gpointer self);
    static void receivedDataSignal(WebKitDownload* download, guint64 length, gpointer self);
    static void failedSignal(WebKitDownload* download, GError* error, gpointer self);
    static void finishedSignal(WebKitDownload* download, gpointer self);

    WebKitDownload* download_;
    std::shared_ptr<GtkWebViewDownload> self_;  // until the download ends
    bool ended_ = false;
    std::string refusal_;  // why the destination was refused, when it was
};

}  // namespace platform::gtk
