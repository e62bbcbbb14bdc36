/*
 * Tests whether a TCP connection to an IPv4 address can be made within a time limit, optionally
 * through one given interface. The asynchronous call runs the blocking attempt on the pool. That
 * attempt opens a socket, binds it, starts a non-blocking connect and polls until the connect
 * settles or the deadline passes. The connection is closed again as soon as the result is known.
 */
#include "platform/linux/SocketTcpReachability.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/Offload.h"

namespace platform::linux_impl {

namespace {

// Closes the socket on every way out of the attempt.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    // A copy would close the same descriptor twice, and the second close could hit an unrelated
    // file that had been given the number since.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::optional<unsigned> SocketTcpReachability::interfaceIndex(const std::string& name) const {
    if (name.empty()) return std::nullopt;
    const unsigned index = if_nametoindex(name.c_str());
    // Zero means no such interface here but no binding in the connect call, so it must not be
    // passed on as an index.
    if (index == 0) return std::nullopt;
    return index;
}

base::Task<TcpAttempt> SocketTcpReachability::connect(std::string host, std::uint16_t port, unsigned interfaceIndex,
                                                      base::Seconds limit) {
    return base::offload([host = std::move(host), port, interfaceIndex,
                          limit] { return connectBlocking(host, port, interfaceIndex, limit); },
                         pool_);
}

TcpAttempt SocketTcpReachability::connectBlocking(const std::string& host, std::uint16_t port,
                                                  unsigned interfaceIndex, base::Seconds limit) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) return TcpAttempt::socketFailed;
    if (interfaceIndex != 0) {
        const int index = static_cast<int>(interfaceIndex);
        if (setsockopt(socket.fd(), SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0) {
            return TcpAttempt::bindingFailed;
        }
    }
    const int flags = fcntl(socket.fd(), F_GETFL);
    if (flags < 0 || fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK) != 0) return TcpAttempt::socketFailed;

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Accepts only a dotted IPv4 address such as 192.0.2.1. A host name is not looked up and
    // counts as not connected.
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return TcpAttempt::notConnected;
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return TcpAttempt::connected;
    }
    if (errno != EINPROGRESS) return TcpAttempt::notConnected;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit);
    pollfd wait{socket.fd(), POLLOUT, 0};
    for (;;) {
        // Worked out anew each round, so a signal doesn't restart the limit: with 2 s allowed and
        // an interruption after 500 ms, the next poll gets about 1500 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int ready = poll(&wait, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready < 0 && errno == EINTR) continue;
        // Zero means the time ran out; a negative result here is a poll failure other than an
        // interruption.
        if (ready <= 0) return TcpAttempt::notConnected;
        break;
    }
    // A refused connect also makes the socket writable, so poll's success proves only that the
    // attempt ended. SO_ERROR holds how it ended, with zero for connected.
    int pending = 0;
    socklen_t length = sizeof pending;
    if (getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0) return TcpAttempt::socketFailed;
    return pending == 0 ? TcpAttempt::connected : TcpAttempt::notConnected;
}

}  // namespace platform::linux_impl
