#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// What one process has used so far.
struct ProcessUsage {
    std::uint64_t started = 0;      // its start time, comparable only with other readings of the system
    std::uint64_t cpuNanoseconds = 0;  // user plus system time
    std::uint64_t residentBytes = 0;   // physical memory in use
};

// The host's cumulative processor time counters, in the system's ticks.
struct CpuTicks {
    std::uint64_t user = 0;
    std::uint64_t system = 0;
    std::uint64_t idle = 0;
    std::uint64_t nice = 0;
};

// The operating system's process and memory counters. Every call reads afresh and may run on any
// thread; a reading that fails gives nothing.
class SystemCounters {
public:
    virtual ~SystemCounters() = default;

    // The ids of the running processes, at most `capacity` of them; nothing when they cannot be listed.
    virtual std::optional<std::vector<pid_t>> processIds(std::size_t capacity) const = 0;
    virtual std::optional<ProcessUsage> usage(pid_t pid) const = 0;
    // The process's short name as the system records it.
    virtual std::optional<std::string> name(pid_t pid) const = 0;
    // The user id that owns the process.
    virtual std::optional<uid_t> owner(pid_t pid) const = 0;

    virtual std::optional<CpuTicks> cpuTicks() const = 0;
    virtual std::optional<std::uint64_t> swapUsedBytes() const = 0;
    virtual int activeProcessors() const = 0;
    virtual std::uint64_t physicalMemoryBytes() const = 0;

    virtual pid_t currentProcess() const = 0;
    virtual uid_t currentUser() const = 0;
};

}  // namespace platform
