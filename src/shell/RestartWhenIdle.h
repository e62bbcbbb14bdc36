#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Loop.h"

namespace shell {

// Activates an installed update, or a restart an app action asked for, only once nothing would be
// lost: no update pass runs, remote commands are idle and the window manager agrees (no consent
// request, dictation quiet, every page ready to reload). It tests that at once and then every
// `interval` until the restart happens. Main thread only.
class RestartWhenIdle {
public:
    static constexpr base::Seconds interval{5};
    static constexpr const char* waitingTitle = "Update ready \u00b7 waiting for recording or local work to finish";

    struct Hooks {
        // The version installed and waiting for a restart, if any.
        std::function<std::optional<std::string>()> stagedVersion;
        // An update pass is under way; relaunching now could start a half-swapped bundle.
        std::function<bool()> updatePassRunning;
        // No command runs, is in hand or waits to be reported, and no app action waits for its reply.
        std::function<bool()> commandsIdle;
        // The window manager's readiness answer, given once.
        std::function<void(std::function<void(bool)> done)> windowsReady;
        std::function<void(const std::string& title)> setUpdateTitle;
        std::function<void()> restart;
    };

    explicit RestartWhenIdle(Hooks hooks) : hooks_(std::move(hooks)) {}
    RestartWhenIdle(const RestartWhenIdle&) = delete;
    RestartWhenIdle& operator=(const RestartWhenIdle&) = delete;

    // Replaces any waiting with a new one and tests once at once.
    void schedule();
    // An app action asked for a restart; it is never forgotten during this run.
    void requestRestart();
    // Ends the waiting; the restart itself calls this.
    void stop() { timer_.cancel(); }

    // One test of the idle rule.
    void activateWhenIdle();

    bool restartRequested() const { return restartRequested_; }
    bool waiting() const { return timer_.active(); }
    bool checking() const { return checking_; }

private:
    bool idle() const { return hooks_.commandsIdle() && !hooks_.updatePassRunning(); }

    Hooks hooks_;
    base::Timer timer_;
    bool checking_ = false;
    bool restartRequested_ = false;
    // Lets a readiness answer that arrives after this object is gone do nothing.
    std::shared_ptr<RestartWhenIdle*> self_ = std::make_shared<RestartWhenIdle*>(this);
};

}  // namespace shell
