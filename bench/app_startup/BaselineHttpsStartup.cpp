// The least a WebKitGTK program does to show an HTTPS page whose certificate it has to accept: a
// window with a web view loading the URL given as its argument. A certificate error is answered as
// the application answers one for a loopback server (the certificate allowed for the host and the
// load retried once the view is realized, as WebKitGTK 2.50 needs), so both pay for the same two
// attempts; and a first load the engine cancels before sending anything is retried once, as the
// application does.

#include <string>

#include "MinimalWebView.h"

namespace {

std::string retryUri;

void retry(WebKitWebView* view) {
    if (retryUri.empty()) return;
    g_idle_add_once([](gpointer view) { webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), retryUri.c_str()); }, view);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const auto program = bench::makeMinimalWebView();
    GtkWidget* view = GTK_WIDGET(program.view);
    g_signal_connect(view, "load-failed-with-tls-errors",
                     G_CALLBACK(+[](WebKitWebView* view, const char* uri, GTlsCertificate* certificate,
                                    GTlsCertificateFlags, gpointer) -> gboolean {
                         GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
                         webkit_network_session_allow_tls_certificate_for_host(webkit_web_view_get_network_session(view),
                                                                               certificate, g_uri_get_host(parsed));
                         g_uri_unref(parsed);
                         retryUri = uri;
                         if (gtk_widget_get_realized(GTK_WIDGET(view))) retry(view);
                         return TRUE;
                     }),
                     nullptr);
    g_signal_connect(view, "load-failed",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent, const char* uri, GError* error, gpointer) -> gboolean {
                         static bool retried = false;
                         if (retried || !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return FALSE;
                         retried = true;
                         retryUri = uri;
                         retry(view);
                         return TRUE;
                     }),
                     nullptr);
    g_signal_connect(view, "realize", G_CALLBACK(+[](GtkWidget* view, gpointer) { retry(WEBKIT_WEB_VIEW(view)); }),
                     nullptr);
    bench::loadAndRun(program, argv[1]);
}
