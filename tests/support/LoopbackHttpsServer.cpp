#include "support/LoopbackHttpsServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "support/TestAuthority.h"

namespace testing_support {

namespace {

int portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

}  // namespace

LoopbackHttpsServer::LoopbackHttpsServer() : LoopbackHttpsServer(Options{}) {}

LoopbackHttpsServer::LoopbackHttpsServer(Options options) : options_(std::move(options)) {
    // A peer that vanishes mid-write must not kill the test process.
    signal(SIGPIPE, SIG_IGN);
    auto certificate =
        options_.foreignCertificate ? TestAuthority::foreignCertificate() : TestAuthority::serverCertificate();
    auto key = options_.foreignCertificate ? TestAuthority::foreignKey() : TestAuthority::serverKey();
    server_ = std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str());
    if (!server_->is_valid()) throw std::runtime_error("cannot load the test certificate " + certificate);
    // An idle kept-alive connection holds a server thread this long, and stop() waits for it.
    server_->set_keep_alive_timeout(2);
}

LoopbackHttpsServer::~LoopbackHttpsServer() { stop(); }

void LoopbackHttpsServer::get(const std::string& pattern, Handler handler) {
    server_->Get(pattern, std::move(handler));
}
void LoopbackHttpsServer::post(const std::string& pattern, Handler handler) {
    server_->Post(pattern, std::move(handler));
}
void LoopbackHttpsServer::put(const std::string& pattern, Handler handler) {
    server_->Put(pattern, std::move(handler));
}
void LoopbackHttpsServer::del(const std::string& pattern, Handler handler) {
    server_->Delete(pattern, std::move(handler));
}

void LoopbackHttpsServer::start() {
    if (thread_.joinable()) return;
    port_ = server_->bind_to_any_port(options_.host);
    if (port_ <= 0) throw std::runtime_error("cannot bind a port on " + options_.host);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only takes effect once the accept loop runs.
    while (!server_->is_running()) std::this_thread::yield();
}

void LoopbackHttpsServer::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    stoppedChanged_.notify_all();
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
}

std::string LoopbackHttpsServer::origin() const { return "https://" + options_.host + ":" + std::to_string(port_); }

bool LoopbackHttpsServer::waitUntilStopped(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return stoppedChanged_.wait_for(lock, limit, [this] { return stopped_; });
}

void LoopbackHttpsServer::resetConnection(const httplib::Request& request) {
    // The handler is not given its socket, so find it by the connection's two ports.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;
        if (portOf(local) != request.local_port || portOf(peer) != request.remote_port) continue;
        // Disconnecting an established TCP socket makes the kernel send an RST.
        sockaddr unspecified{};
        unspecified.sa_family = AF_UNSPEC;
        connect(fd, &unspecified, sizeof unspecified);
        // httplib retries reads on a disconnected socket for a second; an ended stream in its place
        // makes the server thread give up at once.
        int ended[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ended) == 0) {
            close(ended[1]);
            dup2(ended[0], fd);
            close(ended[0]);
        }
        return;
    }
    throw std::runtime_error("the request's connection was not found");
}

}  // namespace testing_support
