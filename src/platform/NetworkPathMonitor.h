#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class NetworkPathStatus {
    satisfied,           // a route to the outside exists
    unsatisfied,         // no usable network
    requiresConnection,  // a network is there but wants a login first (a captive portal)
};

enum class NetworkInterfaceKind { wifi, wiredEthernet, cellular, loopback, other };

struct NetworkInterface {
    std::string name{};  // the system's name, such as "wlan0"
    NetworkInterfaceKind kind = NetworkInterfaceKind::other;

    bool operator==(const NetworkInterface&) const = default;
};

struct NetworkPath {
    NetworkPathStatus status = NetworkPathStatus::unsatisfied;
    std::vector<NetworkInterface> interfaces{};  // the interfaces that are up, in the system's order
    bool expensive = false;                    // the network is metered

    bool operator==(const NetworkPath&) const = default;
};

// Watches the network path. After `start` the handler gets the current path on the main loop, and
// again each time it changes; after `stop` it gets nothing more. Main thread only.
class NetworkPathMonitor {
public:
    using Handler = std::function<void(const NetworkPath&)>;

    virtual ~NetworkPathMonitor() = default;

    virtual void start(Handler handler) = 0;
    virtual void stop() = 0;
    // The path last handed to the handler; nothing before the first report.
    virtual std::optional<NetworkPath> current() const = 0;
};

}  // namespace platform
