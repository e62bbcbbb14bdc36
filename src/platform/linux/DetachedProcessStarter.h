#pragma once

#include "platform/ProcessStarter.h"

namespace platform::linux_impl {

// Starts programs with GLib's spawn: a session of their own, the null device on the three
// standard streams, other descriptors closed; GLib reaps them if they end while this process runs.
class DetachedProcessStarter : public ProcessStarter {
public:
    void start(const std::string& executable, const std::vector<std::string>& arguments) override;
};

}  // namespace platform::linux_impl
