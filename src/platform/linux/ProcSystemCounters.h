#pragma once

#include "platform/SystemCounters.h"

namespace platform::linux_impl {

// Counters read from /proc: /proc/stat and /proc/meminfo for the host, /proc/<pid>/stat, statm and
// comm for each process.
class ProcSystemCounters : public SystemCounters {
public:
    std::optional<std::vector<pid_t>> processIds(std::size_t capacity) const override;
    std::optional<ProcessUsage> usage(pid_t pid) const override;
    std::optional<std::string> name(pid_t pid) const override;
    std::optional<uid_t> owner(pid_t pid) const override;
    std::optional<CpuTicks> cpuTicks() const override;
    std::optional<std::uint64_t> swapUsedBytes() const override;
    int activeProcessors() const override;
    std::uint64_t physicalMemoryBytes() const override;
    pid_t currentProcess() const override;
    uid_t currentUser() const override;
};

}  // namespace platform::linux_impl
