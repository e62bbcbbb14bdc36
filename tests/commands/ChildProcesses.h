#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

namespace commands_test {

// Makes the test process the reaper of every orphan its commands leave, so a test can see a
// background job die (and reap it) instead of losing it to init.
class ReaperScope {
public:
    ReaperScope() { prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }
    ~ReaperScope() {
        reapAll();
        prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    }

    static void reapAll() {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
};

// Waits until `pid` (a child, or an orphan handed to this reaper) has died, reaping every dead child
// on the way so that orphans of reaped parents come to us. Gives the moment it was seen dead, or
// nothing when it still lived after `limit`.
inline std::optional<std::chrono::steady_clock::time_point> waitForDeath(pid_t pid,
                                                                        std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        for (pid_t got; (got = waitpid(-1, nullptr, WNOHANG)) > 0;) {
            if (got == pid) return std::chrono::steady_clock::now();
        }
        if (kill(pid, 0) == -1 && errno == ESRCH) return std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return std::nullopt;
}

}  // namespace commands_test
