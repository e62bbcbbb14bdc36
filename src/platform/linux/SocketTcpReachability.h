#pragma once

#include "base/ThreadPool.h"
#include "platform/TcpReachability.h"

namespace platform::linux_impl {

// Non-blocking IPv4 connects, bound to an interface with SO_BINDTOIFINDEX. Each attempt blocks a
// thread of its own pool for at most its limit.
class SocketTcpReachability : public TcpReachability {
public:
    explicit SocketTcpReachability(unsigned parallelAttempts = 8) : pool_(parallelAttempts) {}

    std::optional<unsigned> interfaceIndex(const std::string& name) const override;
    base::Task<TcpAttempt> connect(std::string host, std::uint16_t port, unsigned interfaceIndex,
                                   base::Seconds limit) override;

    // The blocking attempt itself.
    static TcpAttempt connectBlocking(const std::string& host, std::uint16_t port, unsigned interfaceIndex,
                                      base::Seconds limit);

private:
    base::ThreadPool pool_;
};

}  // namespace platform::linux_impl
