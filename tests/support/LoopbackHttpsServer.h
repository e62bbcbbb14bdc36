#pragma once

#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace testing_support {

// An HTTPS server on a loopback address and an ephemeral port, serving the test's routes on its own
// threads with a certificate from the test authority (or, on request, a self-signed foreign one).
// Register routes, then `start()`; `stop()` (also run by the destructor) releases handlers waiting in
// `waitUntilStopped` and joins every server thread.
class LoopbackHttpsServer {
public:
    using Handler = httplib::Server::Handler;

    struct Options {
        std::string host = "127.0.0.1";   // or "127.0.0.2"
        bool foreignCertificate = false;  // serve a self-signed certificate the authority did not issue
    };

    LoopbackHttpsServer();
    explicit LoopbackHttpsServer(Options options);
    ~LoopbackHttpsServer();
    LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
    LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

    // Routes use httplib's patterns (regular expressions over the path). Register before `start()`.
    void get(const std::string& pattern, Handler handler);
    void post(const std::string& pattern, Handler handler);
    void put(const std::string& pattern, Handler handler);
    void del(const std::string& pattern, Handler handler);

    // The underlying server, for settings the helpers above do not cover. Before `start()` only.
    httplib::SSLServer& raw() { return *server_; }

    // Binds and starts serving; returns once the server accepts connections.
    void start();
    void stop();

    int port() const { return port_; }
    const std::string& host() const { return options_.host; }
    // "https://HOST:PORT"
    std::string origin() const;
    // origin() + path, e.g. url("/files/a")
    std::string url(const std::string& path) const { return origin() + path; }

    // For a stalling handler: blocks until `stop()` is called, or `limit` passes (then false).
    bool waitUntilStopped(std::chrono::milliseconds limit = std::chrono::seconds(20));

    // Resets the TCP connection of `request` (an RST, as a crashed peer gives); the handler should
    // return right after. Whatever it writes afterwards is lost.
    static void resetConnection(const httplib::Request& request);

private:
    Options options_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable stoppedChanged_;
    bool stopped_ = false;
};

}  // namespace testing_support
