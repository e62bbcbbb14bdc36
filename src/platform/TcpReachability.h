#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/Loop.h"
#include "base/Task.h"

namespace platform {

// How one TCP connection attempt ended.
enum class TcpAttempt {
    connected,      // established, at once or within the limit
    notConnected,   // refused, unreachable, or still pending at the limit
    socketFailed,   // no socket could be made or set up, or its pending error could not be read
    bindingFailed,  // the socket could not be bound to the interface
};

// Fresh TCP connections for reachability checks, optionally forced out of one network interface.
// Main thread only; the blocking work runs on threads of its own.
class TcpReachability {
public:
    virtual ~TcpReachability() = default;

    // The system's index of the interface named `name`; nothing when no interface has that name.
    virtual std::optional<unsigned> interfaceIndex(const std::string& name) const = 0;

    // Connects to the IPv4 address `host` (dotted form) at `port` on a new socket, bound to the
    // interface `interfaceIndex` unless it is 0, waiting at most `limit` for the connection; the
    // socket is closed afterwards. Cancelling the task stops the wait, not the attempt.
    virtual base::Task<TcpAttempt> connect(std::string host, std::uint16_t port, unsigned interfaceIndex,
                                           base::Seconds limit) = 0;
};

}  // namespace platform
