#include "platform/gtk/GtkWebContext.h"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/AtomicFile.h"
#include "base/ThreadPool.h"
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
GQuark probesQuark() { return g_quark_from_static_string("quillon-loopback-probes"); }

// The loopback servers a session has fetched certificates from ("host port"), and the loads that
// wait for a fetch under way.
struct LoopbackProbes {
    std::set<std::string> done;
    std::map<std::string, std::vector<std::function<void()>>> waiting;
};

template <class T>
T& sessionData(WebKitNetworkSession* session, GQuark quark) {
    auto* data = static_cast<T*>(g_object_get_qdata(G_OBJECT(session), quark));
    if (!data) {
        data = new T;
        g_object_set_qdata_full(G_OBJECT(session), quark, data, [](gpointer d) { delete static_cast<T*>(d); });
    }
    return *data;
}

// Tells the session to accept `certificate` for `host`; false when it had been told so before.
bool allowCertificate(WebKitNetworkSession* session, const std::string& host, GTlsCertificate* certificate) {
    auto& accepted = sessionData<AcceptedCertificates>(session, acceptedQuark());
    for (const auto& [acceptedHost, acceptedCertificate] : accepted.entries) {
        if (acceptedHost == host && g_tls_certificate_is_same(acceptedCertificate, certificate)) return false;
    }
    accepted.entries.emplace_back(host, G_TLS_CERTIFICATE(g_object_ref(certificate)));
    webkit_network_session_allow_tls_certificate_for_host(session, certificate, host.c_str());
    return true;
}

// One certificate fetch: a TLS handshake with the server that only keeps the certificate it shows.
struct Probe {
    std::shared_ptr<GtkLoopbackTrust> trust;
    WebKitNetworkSession* session = nullptr;
    std::string url;
    std::string key;
    GTlsCertificate* peer = nullptr;

    ~Probe() {
        if (peer) g_object_unref(peer);
        g_object_unref(session);
    }
};

gboolean keepPeerCertificate(GTlsConnection*, GTlsCertificate* certificate, GTlsCertificateFlags, gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    if (!probe->peer) probe->peer = G_TLS_CERTIFICATE(g_object_ref(certificate));
    // Judged against the authority afterwards; this connection carries nothing.
    return TRUE;
}

void probeEvent(GSocketClient*, GSocketClientEvent event, GSocketConnectable*, GIOStream* connection, gpointer data) {
    if (event == G_SOCKET_CLIENT_TLS_HANDSHAKING && G_IS_TLS_CONNECTION(connection)) {
        g_signal_connect(connection, "accept-certificate", G_CALLBACK(keepPeerCertificate), data);
    }
}

// The engine reads the certificate of a page's first secure response on the main thread, which
// loads GIO's TLS backend and its libraries there while the page waits (about 20 ms of symbol
// binding in a process this size). A worker loads it while the engine starts its processes.
void loadTlsBackendAhead() {
    base::ThreadPool::shared().submit([] { g_tls_backend_get_default(); });
}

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

GtkWebContext::GtkWebContext(Options options)
    : options_(std::move(options)), trust_(std::make_shared<GtkLoopbackTrust>(options_.extraAuthorityFile)) {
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
        loadTlsBackendAhead();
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
    const auto host = trust_->trustedHost(url, certificate);
    return host && allowCertificate(session, *host, certificate);
}

void GtkWebContext::prepareLoopbackTrust(WebKitNetworkSession* session, const std::string& url,
                                         std::function<void()> ready) {
    const auto server = trust_->enabled() && session ? GtkLoopbackTrust::loopbackServer(url) : std::nullopt;
    if (!server) {
        ready();
        return;
    }
    const std::string key = server->first + " " + std::to_string(server->second);
    auto& probes = sessionData<LoopbackProbes>(session, probesQuark());
    if (probes.done.count(key)) {
        ready();
        return;
    }
    auto& waiting = probes.waiting[key];
    waiting.push_back(std::move(ready));
    if (waiting.size() > 1) return;  // a fetch is under way

    auto* probe = new Probe{trust_, WEBKIT_NETWORK_SESSION(g_object_ref(session)), url, key, nullptr};
    GSocketClient* client = g_socket_client_new();
    g_socket_client_set_tls(client, TRUE);
    g_socket_client_set_timeout(client, 5);
    g_signal_connect(client, "event", G_CALLBACK(probeEvent), probe);
    g_socket_client_connect_to_host_async(client, server->first.c_str(), static_cast<guint16>(server->second), nullptr,
                                          probeConnected, probe);
}

void GtkWebContext::probeConnected(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Probe> probe(static_cast<Probe*>(data));
    GSocketClient* client = G_SOCKET_CLIENT(source);
    GError* error = nullptr;
    GSocketConnection* connection = g_socket_client_connect_to_host_finish(client, result, &error);
    g_clear_error(&error);
    if (connection) {
        g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
        g_object_unref(connection);
    }
    g_signal_handlers_disconnect_by_data(client, probe.get());
    g_object_unref(client);
    if (probe->peer) {
        if (auto host = probe->trust->trustedHost(probe->url, probe->peer)) allowCertificate(probe->session, *host, probe->peer);
    }
    // A server that could not be reached is asked again by the next load.
    auto& probes = sessionData<LoopbackProbes>(probe->session, probesQuark());
    if (probe->peer) probes.done.insert(probe->key);
    auto waiting = std::move(probes.waiting[probe->key]);
    probes.waiting.erase(probe->key);
    for (auto& ready : waiting) ready();
}

}  // namespace platform::gtk
