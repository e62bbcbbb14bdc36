/*
 * Decides whether a server certificate may be accepted on the word of one extra authority file.
 * The constructor loads the file into a GLib TLS database, and trustedHost() lets loopbackServer()
 * pick out https URLs with a literal loopback address before the database verifies the chain. A
 * missing database, another kind of URL and a failed verification all come out as an empty
 * optional.
 */
#include "platform/gtk/GtkLoopbackTrust.h"

namespace platform::gtk {

GtkLoopbackTrust::GtkLoopbackTrust(const std::optional<std::filesystem::path>& authorityFile) {
    if (!authorityFile || authorityFile->empty()) return;
    GError* error = nullptr;
    database_ = g_tls_file_database_new(authorityFile->c_str(), &error);
    // A failed load returns null, so the error details are dropped and the null database_ alone
    // records that nothing is trusted.
    g_clear_error(&error);
}

GtkLoopbackTrust::~GtkLoopbackTrust() {
    if (database_) g_object_unref(database_);
}

bool GtkLoopbackTrust::isLoopbackAddress(const std::string& host) {
    GInetAddress* address = g_inet_address_new_from_string(host.c_str());
    if (!address) return false;
    const bool loopback = g_inet_address_get_is_loopback(address);
    g_object_unref(address);
    return loopback;
}

std::optional<std::pair<std::string, int>> GtkLoopbackTrust::loopbackServer(const std::string& url) {
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return std::nullopt;
    const std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
    const std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    const int port = g_uri_get_port(uri);
    g_uri_unref(uri);
    if (g_ascii_strcasecmp(scheme.c_str(), "https") != 0 || !isLoopbackAddress(host)) return std::nullopt;
    return std::make_pair(host, port > 0 ? port : 443);
}

std::optional<std::string> GtkLoopbackTrust::trustedHost(const std::string& url, GTlsCertificate* certificate) const {
    if (!database_ || !certificate) return std::nullopt;
    const auto server = loopbackServer(url);
    if (!server) return std::nullopt;
    const auto& [host, port] = *server;

    // The identity makes the check cover the host too: a certificate of the authority issued for
    // another address is refused.
    GSocketConnectable* identity = g_network_address_new(host.c_str(), static_cast<guint16>(port));
    GError* error = nullptr;
    const GTlsCertificateFlags problems = g_tls_database_verify_chain(
        database_, certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity, nullptr,
        G_TLS_DATABASE_VERIFY_NONE, nullptr, &error);
    const bool failed = error != nullptr;
    g_clear_error(&error);
    g_object_unref(identity);
    if (failed || problems != 0) return std::nullopt;
    return host;
}

}  // namespace platform::gtk
