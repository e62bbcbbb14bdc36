/*
 * Serves process and host figures from memory. The test edits the table through set(), run() and
 * remove(), and the const readers return copies taken under the same mutex, so a reader on another
 * thread sees each edit whole. Two readers called in a row may still see different tables, as a
 * process can be removed between listing and lookup.
 */
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/SystemCounters.h"

namespace testing_support {

// A process table and host counters that the test writes between ticks; read from the sampler's
// worker, so every access takes the lock.
class FakeSystemCounters : public platform::SystemCounters {
public:
    struct Process {
        platform::ProcessUsage usage;
        std::optional<std::string> name = "tool";  // nothing: the name cannot be read
        // Equals currentUser(), so a process belongs to the current user unless the test says
        // otherwise.
        uid_t owner = 1000;
        bool readable = true;  // false: its usage cannot be read
    };

    void set(pid_t pid, Process process) {
        std::lock_guard lock(mutex_);
        processes_[pid] = std::move(process);
        // A known pid has its whole record replaced but keeps its place; the search stops it being
        // listed twice.
        if (std::find(order_.begin(), order_.end(), pid) == order_.end()) order_.push_back(pid);
    }
    // Adds `seconds` of processor time to a process already in the table.
    void run(pid_t pid, double seconds) {
        std::lock_guard lock(mutex_);
        // Adds to the total, so 0.25 adds 250000000 nanoseconds. at() throws std::out_of_range for
        // a pid not in the table.
        processes_.at(pid).usage.cpuNanoseconds += static_cast<std::uint64_t>(seconds * 1e9);
    }
    void remove(pid_t pid) {
        std::lock_guard lock(mutex_);
        processes_.erase(pid);
        order_.erase(std::remove(order_.begin(), order_.end(), pid), order_.end());
    }
    void setTicks(std::optional<platform::CpuTicks> ticks) {
        std::lock_guard lock(mutex_);
        ticks_ = ticks;
    }
    void failListing(bool fail) {
        std::lock_guard lock(mutex_);
        failListing_ = fail;
    }

    std::optional<std::vector<pid_t>> processIds(std::size_t capacity) const override {
        std::lock_guard lock(mutex_);
        // A failed listing gives nothing, which differs from the empty vector of an empty table.
        if (failListing_) return std::nullopt;
        // Cuts the list to `capacity`, earliest first: with 5, 9 and 7 set in that order, a
        // capacity of 2 gives 5 and 9.
        std::vector<pid_t> ids(order_.begin(), order_.begin() + std::min(capacity, order_.size()));
        return ids;
    }
    std::optional<platform::ProcessUsage> usage(pid_t pid) const override {
        std::lock_guard lock(mutex_);
        auto found = processes_.find(pid);
        // An unreadable process looks the same as an absent one here, yet name() and owner() still
        // answer for it.
        if (found == processes_.end() || !found->second.readable) return std::nullopt;
        return found->second.usage;
    }
    std::optional<std::string> name(pid_t pid) const override {
        std::lock_guard lock(mutex_);
        auto found = processes_.find(pid);
        return found == processes_.end() ? std::nullopt : found->second.name;
    }
    std::optional<uid_t> owner(pid_t pid) const override {
        std::lock_guard lock(mutex_);
        auto found = processes_.find(pid);
        if (found == processes_.end()) return std::nullopt;
        return found->second.owner;
    }
    std::optional<platform::CpuTicks> cpuTicks() const override {
        std::lock_guard lock(mutex_);
        return ticks_;
    }
    std::optional<std::uint64_t> swapUsedBytes() const override { return swapUsed; }
    int activeProcessors() const override { return 8; }
    std::uint64_t physicalMemoryBytes() const override { return 16ull << 30; }
    pid_t currentProcess() const override { return self; }
    uid_t currentUser() const override { return 1000; }

    pid_t self = 1;
    std::optional<std::uint64_t> swapUsed = 3ull << 20;

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::map<pid_t, Process> processes_;
    // Holds the same pids as `processes_`, in the order first set, since the map would sort them
    // by number.
    std::vector<pid_t> order_;
    std::optional<platform::CpuTicks> ticks_;
    bool failListing_ = false;
};

}  // namespace testing_support
