/*
 * Tries TCP connections against real listeners on the loopback address and checks how each attempt
 * is classed. Most of the checks use the blocking form, which takes a host, a port, an interface
 * index and a time limit; the last test runs the task form through a manual loop. Nothing ever
 * accepts a connection here: the kernel completes it while the listener's queue has room.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/linux/SocketTcpReachability.h"
#include "support/ManualLoop.h"

namespace {

using platform::TcpAttempt;
using platform::linux_impl::SocketTcpReachability;

// A TCP listener on 127.0.0.1 at a port of the system's choosing.
class Listener {
public:
    // The address keeps port 0, so bind picks a free port, and getsockname then reads back which
    // one it was.
    explicit Listener(int backlog = 16) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(listen(fd_, backlog), 0);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A port nothing listens on: a listener's, closed again.
std::uint16_t closedPort() {
    // The temporary listener lives until the end of this statement: its port is read first, then
    // its destructor closes the socket.
    return Listener().port();
}

TEST(SocketTcpReachability, ConnectsRefusesAndBindsToAnInterface) {
    Listener listener;
    SocketTcpReachability sockets;
    const auto loopback = sockets.interfaceIndex("lo");
    ASSERT_TRUE(loopback);
    EXPECT_FALSE(sockets.interfaceIndex("nosuch0"));
    EXPECT_FALSE(sockets.interfaceIndex(""));

    struct Case {
        const char* label;
        std::string host;
        std::uint16_t port;
        unsigned index;
        TcpAttempt expected;
    };
    const Case cases[] = {
        {"a listener", "127.0.0.1", listener.port(), 0, TcpAttempt::connected},
        {"a listener through the loopback interface", "127.0.0.1", listener.port(), *loopback, TcpAttempt::connected},
        {"nothing listening", "127.0.0.1", closedPort(), 0, TcpAttempt::notConnected},
        {"another address of the listener's host", "127.0.0.2", listener.port(), 0, TcpAttempt::notConnected},
        {"not an address", "resolver.example", listener.port(), 0, TcpAttempt::notConnected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(SocketTcpReachability::connectBlocking(c.host, c.port, c.index, base::Seconds(5)), c.expected);
    }
    // Kernels differ on whether binding to an unknown index fails at once or only the connect.
    const auto gone = SocketTcpReachability::connectBlocking("127.0.0.1", listener.port(), 999'999, base::Seconds(5));
    EXPECT_TRUE(gone == TcpAttempt::bindingFailed || gone == TcpAttempt::notConnected);
}

TEST(SocketTcpReachability, AConnectionStillPendingAtTheLimitIsNotConnected) {
    // A listener whose accept queue is full drops new connection requests, like a silent host.
    Listener listener(0);
    // Linux still queues one connection at a backlog of 0. This attempt takes that place and keeps
    // it, as nobody accepts, so the next one finds the queue full.
    ASSERT_EQ(SocketTcpReachability::connectBlocking("127.0.0.1", listener.port(), 0, base::Seconds(5)),
              TcpAttempt::connected);
    // With a limit of 0 seconds the attempt is judged while still pending, and the test need not
    // wait.
    EXPECT_EQ(SocketTcpReachability::connectBlocking("127.0.0.1", listener.port(), 0, base::Seconds(0)),
              TcpAttempt::notConnected);
}

TEST(SocketTcpReachability, AttemptsResumeOnTheMainLoop) {
    testing_support::ManualLoop loop;
    Listener listener;
    SocketTcpReachability sockets;
    auto attempt = sockets.connect("127.0.0.1", listener.port(), 0, base::Seconds(5));
    ASSERT_TRUE(loop.runUntil([&] { return attempt.done(); }));
    EXPECT_EQ(attempt.get(), TcpAttempt::connected);
}

}  // namespace
