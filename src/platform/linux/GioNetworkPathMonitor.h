#pragma once

#include <filesystem>
#include <memory>

#include "platform/NetworkPathMonitor.h"

struct _GNetworkMonitor;

namespace platform::linux_impl {

// The network path from GIO's network monitor (availability, captive portals, metering), with the
// interfaces that are up from getifaddrs and their kinds from the kernel's device folders. Changes
// that come in a burst are read once, and a path equal to the last one is not reported again.
class GioNetworkPathMonitor : public NetworkPathMonitor {
public:
    explicit GioNetworkPathMonitor(std::filesystem::path deviceFolders = "/sys/class/net");
    ~GioNetworkPathMonitor() override;

    void start(Handler handler) override;
    void stop() override;
    std::optional<NetworkPath> current() const override { return current_; }

    // The kind of the interface `name` as the kernel describes it under `deviceFolders`.
    static NetworkInterfaceKind kindOf(const std::filesystem::path& deviceFolders, const std::string& name);

private:
    NetworkPath read() const;
    void scheduleRead();

    std::filesystem::path deviceFolders_;
    _GNetworkMonitor* monitor_ = nullptr;
    unsigned long signal_ = 0;
    Handler handler_;
    std::optional<NetworkPath> current_;
    bool readPending_ = false;
    std::shared_ptr<int> session_;  // one per start, so a read posted before a stop is dropped
};

}  // namespace platform::linux_impl
