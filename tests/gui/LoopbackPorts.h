#pragma once

// Loopback ports that stand for stacks that cannot be reached: one nobody listens on, and one that
// takes connections and never answers.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gui_test {

// Binds a loopback socket to a free port and gives the socket; its port is in `address`.
inline int bindLoopback(sockaddr_in& address) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return fd;
}

// A loopback port nobody listens on.
inline int closedPort() {
    sockaddr_in address;
    close(bindLoopback(address));
    return ntohs(address.sin_port);
}

// A loopback port that takes connections and never answers, as a stack that hangs does.
class SilentPort {
public:
    SilentPort() {
        sockaddr_in address;
        fd_ = bindLoopback(address);
        listen(fd_, 8);
        port_ = ntohs(address.sin_port);
    }
    ~SilentPort() { close(fd_); }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;

    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace gui_test
