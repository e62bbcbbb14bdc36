#pragma once

#include <functional>
#include <memory>

#include "platform/Application.h"

namespace shell {

// The desktop notification that says the application goes on after its last window closed, so
// that a person can always find it and end it: sent when the last window closes, and not again
// until a window has been shown since. Its text names what keeps running (remote commands while
// this computer is paired, else the update checks); its buttons reopen the application and quit
// it. Main thread only.
class StillRunningNotice {
public:
    struct Hooks {
        std::function<bool()> paired;
        std::function<void()> open;
        std::function<void()> quit;
    };

    static constexpr const char* notificationId = "still-running";
    static constexpr const char* title = "Quillon is still running";
    static constexpr const char* pairedBody = "Commands from your account can still run on this computer.";
    static constexpr const char* unpairedBody = "It checks for updates in the background.";
    static constexpr const char* openLabel = "Open Quillon";
    static constexpr const char* quitLabel = "Quit Quillon";
    // The buttons' action names among the application's actions.
    static constexpr const char* openActionId = "still-running-open";
    static constexpr const char* quitActionId = "still-running-quit";

    StillRunningNotice(platform::Application& application, Hooks hooks);
    StillRunningNotice(const StillRunningNotice&) = delete;
    StillRunningNotice& operator=(const StillRunningNotice&) = delete;

    void windowShown() { armed_ = true; }
    void lastWindowClosed();

private:
    platform::Application& application_;
    // Shared with the buttons, which do nothing once this object has gone.
    std::shared_ptr<Hooks> hooks_;
    bool armed_ = false;
};

}  // namespace shell
