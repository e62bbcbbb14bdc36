#include "platform/gtk/GtkWebContext.h"

#include <string>
#include <utility>
#include <vector>

#include "base/AtomicFile.h"
#include "platform/gtk/GtkWebView.h"
#include "platform/webext/BridgeProtocol.h"

namespace platform::gtk {

namespace {

// The certificates a session was told to accept, per host, kept on the session itself.
struct AcceptedCertificates {
    std::vector<std::pair<std::string, GTlsCertificate*>> entries;

    ~AcceptedCertificates() {
        for (auto& entry : entries) g_object_unref(entry.second);
    }
};

GQuark acceptedQuark() { return g_quark_from_static_string("quillon-accepted-certificates"); }

void initializeExtensions(WebKitWebContext* context, gpointer) {
    webkit_web_context_set_web_process_extensions_initialization_user_data(
        context, g_variant_new_uint32(platform::bridge_protocol::version));
}

void downloadStarted(WebKitNetworkSession*, WebKitDownload* download, gpointer) {
    GtkWebView* owner = GtkWebView::fromWebKitView(webkit_download_get_web_view(download));
    if (owner) {
        owner->takeDownload(download);
    } else {
        // A download nobody follows would save a file nobody chose.
        webkit_download_cancel(download);
    }
}

}  // namespace

GtkWebContext::GtkWebContext(Options options) : options_(std::move(options)), trust_(options_.extraAuthorityFile) {
    // One web context serves the whole process: WebKit does not cope with a second one that adds
    // to the sandbox. It is set up once, before its first web process starts.
    static WebKitWebContext* shared = [](const std::filesystem::path& extensions) {
        WebKitWebContext* context = webkit_web_context_get_default();
        webkit_web_context_set_web_process_extensions_directory(context, extensions.c_str());
        // WebKit's sandbox shows a web process only the system's folders; the extension's is
        // added to it, read-only.
        webkit_web_context_add_path_to_sandbox(context, extensions.c_str(), TRUE);
        g_signal_connect(context, "initialize-web-process-extensions", G_CALLBACK(initializeExtensions), nullptr);
        webkit_web_context_set_spell_checking_enabled(context, FALSE);
        return context;
    }(options_.extensionDirectory);
    context_ = shared;
}

GtkWebContext::~GtkWebContext() {
    if (persistent_) {
        g_signal_handlers_disconnect_by_func(persistent_, reinterpret_cast<gpointer>(downloadStarted), nullptr);
        g_object_unref(persistent_);
    }
}

WebKitNetworkSession* GtkWebContext::persistentSession() {
    if (!persistent_) {
        base::ensurePrivateDirectory(options_.dataDirectory);
        base::ensurePrivateDirectory(options_.cacheDirectory);
        persistent_ = webkit_network_session_new(options_.dataDirectory.c_str(), options_.cacheDirectory.c_str());
        watchDownloads(persistent_);
    }
    return persistent_;
}

WebKitNetworkSession* GtkWebContext::newEphemeralSession() {
    WebKitNetworkSession* session = webkit_network_session_new_ephemeral();
    watchDownloads(session);
    return session;
}

void GtkWebContext::watchDownloads(WebKitNetworkSession* session) {
    g_signal_connect(session, "download-started", G_CALLBACK(downloadStarted), nullptr);
}

bool GtkWebContext::acceptLoopbackCertificate(WebKitNetworkSession* session, const char* url,
                                              GTlsCertificate* certificate) {
    if (!session || !url) return false;
    const auto host = trust_.trustedHost(url, certificate);
    if (!host) return false;
    auto* accepted = static_cast<AcceptedCertificates*>(g_object_get_qdata(G_OBJECT(session), acceptedQuark()));
    if (!accepted) {
        accepted = new AcceptedCertificates;
        g_object_set_qdata_full(G_OBJECT(session), acceptedQuark(), accepted,
                                [](gpointer data) { delete static_cast<AcceptedCertificates*>(data); });
    }
    for (const auto& [acceptedHost, acceptedCertificate] : accepted->entries) {
        if (acceptedHost == *host && g_tls_certificate_is_same(acceptedCertificate, certificate)) return false;
    }
    accepted->entries.emplace_back(*host, G_TLS_CERTIFICATE(g_object_ref(certificate)));
    webkit_network_session_allow_tls_certificate_for_host(session, certificate, host->c_str());
    return true;
}

}  // namespace platform::gtk
