#pragma once

#include <webkit/webkit.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/gtk/GtkLoopbackTrust.h"

namespace platform::gtk {

// The engine state every web view of one factory shares: the process's web context, whose web
// processes load the bridge extension from the folder the first factory names, the persistent
// network session (created on first use), fresh ephemeral sessions, and the loopback trust.
// Downloads of its sessions are handed to the view they belong to. It outlives its views, which
// hold it. Main thread only.
class GtkWebContext {
public:
    struct Options {
        std::filesystem::path extensionDirectory;  // the folder holding the bridge extension
        std::filesystem::path dataDirectory;       // of the persistent session
        std::filesystem::path cacheDirectory;      // of the persistent session
        std::optional<std::filesystem::path> extraAuthorityFile;  // trusted for loopback hosts only
    };

    explicit GtkWebContext(Options options);
    ~GtkWebContext();
    GtkWebContext(const GtkWebContext&) = delete;
    GtkWebContext& operator=(const GtkWebContext&) = delete;

    WebKitWebContext* webContext() const { return context_; }
    // Created, with its private folders, when first asked for. Throws base::Error when the folders
    // cannot be made.
    WebKitNetworkSession* persistentSession();
    // A new session in memory; the caller owns the reference.
    WebKitNetworkSession* newEphemeralSession();

    // Accepts the loopback certificate the engine refused for `url` in `session`, unless it was
    // accepted there before (then the load keeps failing rather than retrying forever); true when
    // the load may be retried.
    bool acceptLoopbackCertificate(WebKitNetworkSession* session, const char* url, GTlsCertificate* certificate);

    // Before `session` first loads anything from the https server of a literal loopback address in
    // `url`, fetches that server's certificate and accepts it when the authority vouches for it, so
    // that frames of that server load too (the engine asks the owner only about main-frame
    // certificates). `ready` runs once, at once for every other address or without an authority.
    void prepareLoopbackTrust(WebKitNetworkSession* session, const std::string& url, std::function<void()> ready);

private:
    void watchDownloads(WebKitNetworkSession* session);
    static void probeConnected(GObject* source, GAsyncResult* result, gpointer data);

    Options options_;
    WebKitWebContext* context_ = nullptr;
    WebKitNetworkSession* persistent_ = nullptr;
    std::shared_ptr<GtkLoopbackTrust> trust_;
};

}  // namespace platform::gtk
