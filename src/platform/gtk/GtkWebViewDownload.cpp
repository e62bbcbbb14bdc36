/*
 * Passes the signals of one WebKitDownload on to the callbacks of the neutral interface. follow()
 * connects the four signals; the destination is settled first, progress follows, and the first
 * "failed" or "finished" ends the object's work. A destination is refused by cancelling the
 * download, so a refusal comes back through failedSignal, where refusal_ tells it apart from a
 * plain cancel.
 */
#include "platform/gtk/GtkWebViewDownload.h"

#include <utility>

namespace platform::gtk {

std::shared_ptr<GtkWebViewDownload> GtkWebViewDownload::follow(WebKitDownload* download) {
    std::shared_ptr<GtkWebViewDownload> followed(new GtkWebViewDownload(download));
    // The signal handlers hold only a raw pointer, so this reference to itself keeps the object
    // valid until failedSignal or finishedSignal moves it out.
    followed->self_ = followed;
    gpointer self = followed.get();
    g_signal_connect(download, "decide-destination", G_CALLBACK(decideDestinationSignal), self);
    g_signal_connect(download, "received-data", G_CALLBACK(receivedDataSignal), self);
    g_signal_connect(download, "failed", G_CALLBACK(failedSignal), self);
    g_signal_connect(download, "finished", G_CALLBACK(finishedSignal), self);
    return followed;
}

GtkWebViewDownload::GtkWebViewDownload(WebKitDownload* download)
    : download_(WEBKIT_DOWNLOAD(g_object_ref(download))) {}

GtkWebViewDownload::~GtkWebViewDownload() {
    // The download may live on with other owners, so the handlers must go before this object does.
    g_signal_handlers_disconnect_by_data(download_, this);
    g_object_unref(download_);
}

std::string GtkWebViewDownload::url() const {
    WebKitURIRequest* request = webkit_download_get_request(download_);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

void GtkWebViewDownload::cancel() {
    if (!ended_) webkit_download_cancel(download_);
}

gboolean GtkWebViewDownload::decideDestinationSignal(WebKitDownload* download, const char* suggestedName, gpointer data) {
    auto* self = static_cast<GtkWebViewDownload*>(data);
    WebKitURIResponse* response = webkit_download_get_response(download);
    const char* responseUri = response ? webkit_uri_response_get_uri(response) : nullptr;
    std::optional<std::filesystem::path> destination;
    if (auto decide = self->decideDestination) destination = decide(responseUri ? responseUri : "", suggestedName ? suggestedName : "");
    // No callback, no answer or an empty path all cancel the download; refusal_ stays empty, so
    // failedSignal can report the kind as cancelled.
    if (!destination || destination->empty()) {
        webkit_download_cancel(download);
        return TRUE;
    }
    // The engine would truncate a file already there before failing, so it never gets such a path.
    std::error_code error;
    // symlink_status does not follow links, so a dangling link counts as an existing file; a path
    // whose status cannot be read is turned down too.
    if (std::filesystem::symlink_status(*destination, error).type() != std::filesystem::file_type::not_found) {
        self->refusal_ = "A file named “" + destination->filename().string() + "” already exists.";
        webkit_download_cancel(download);
        return TRUE;
    }
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, destination->c_str());
    return TRUE;
}

void GtkWebViewDownload::receivedDataSignal(WebKitDownload* download, guint64, gpointer data) {
    auto* self = static_cast<GtkWebViewDownload*>(data);
    // A copy is called, so the callback may replace or clear onProgress while it runs.
    if (auto progress = self->onProgress) {
        progress(webkit_download_get_received_data_length(download), webkit_download_get_estimated_progress(download));
    }
}

void GtkWebViewDownload::failedSignal(WebKitDownload*, GError* error, gpointer data) {
    auto* self = static_cast<GtkWebViewDownload*>(data);
    if (self->ended_) return;
    self->ended_ = true;
    // Taking self_ into a local ends the self-ownership but keeps the object alive until this
    // handler returns, even if the callback drops the owner's reference.
    auto keep = std::move(self->self_);
    DownloadFailure failure;
    if (!self->refusal_.empty()) {
        failure.message = self->refusal_;
    } else {
        if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
            failure.kind = DownloadFailureKind::cancelled;
        }
        failure.message = error && error->message ? error->message : "";
    }
    if (auto failed = self->onFailed) failed(failure);
}

void GtkWebViewDownload::finishedSignal(WebKitDownload* download, gpointer data) {
    auto* self = static_cast<GtkWebViewDownload*>(data);
    if (self->ended_) return;
    self->ended_ = true;
    auto keep = std::move(self->self_);
    const char* destination = webkit_download_get_destination(download);
    if (auto finished = self->onFinished) finished(destination ? destination : "");
}

}  // namespace platform::gtk
