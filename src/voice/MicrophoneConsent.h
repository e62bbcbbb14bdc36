#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Loop.h"
#include "base/Url.h"
#include "base/Uuid.h"
#include "platform/Dialogs.h"
#include "platform/Window.h"
#include "workspace/SavedStacks.h"

namespace voice {

// Per-stack microphone consent: a saved stack's decision is remembered in the user defaults, the
// try-out session's only in memory; an undecided stack is asked in a sheet on the page's window
// that expires after a minute. An open request (at most one per asking page) blocks a restart and
// ends refused when it is cancelled, reset or the application terminates.
class MicrophoneConsent {
public:
    static constexpr const char* decisionsKey = "microphoneOriginConsent.v1";
    static constexpr base::Seconds defaultTimeout{60};

    static constexpr const char* sheetMessage = "Allow microphone for this stack?";
    static constexpr const char* savedStackNote =
        "Remember this choice on this computer across reloads and app updates. Recording starts only when you "
        "start the microphone. System microphone access is also required. Change this later with Reset "
        "Microphone Permission for This Stack in the Quillon menu. This request expires after one minute.";
    static constexpr const char* trialNote =
        "Recording starts only when you start the microphone. System microphone access is also required. This "
        "request expires after one minute.";
    static constexpr const char* allowAndRemember = "Allow and Remember";
    static constexpr const char* allow = "Allow";
    static constexpr const char* dontAllow = "Don\u2019t Allow";

    // One open request: everyone waiting for its answer, the sheet's dismiss action and the expiry.
    struct Pending {
        explicit Pending(base::Url origin) : origin(std::move(origin)) {}

        base::Uuid id = base::Uuid::random();
        base::Url origin;
        std::function<bool()> valid;
        std::vector<std::function<void(bool)>> replies;
        std::function<void()> cancel;
        base::Timer timer;
    };

    // Shows the sheet for `origin` on `window`; `done` gets true for an allowance, false for
    // anything else. Gives the action that dismisses the sheet.
    using Present = std::function<std::function<void()>(const base::Url& origin, platform::Window& window,
                                                        std::function<void(bool)> done)>;

    // Without dialogs no window counts as showing a sheet and the default sheet refuses at once.
    explicit MicrophoneConsent(workspace::SavedStacks& store, platform::Dialogs* dialogs = nullptr);
    // Dismisses the sheets still shown; their requests get no answer.
    ~MicrophoneConsent();
    MicrophoneConsent(const MicrophoneConsent&) = delete;
    MicrophoneConsent& operator=(const MicrophoneConsent&) = delete;

    // Asks whether `origin` may start dictation for `owner` (the asking page). `reply` is called
    // exactly once, before this returns or later on the main thread: at once from a remembered
    // decision, else after the sheet on `window` is answered, expires or is ended. `valid` tells
    // whether the page that asked still shows `origin`; an allowance given after it stopped is a
    // refusal.
    void request(const void* owner, const base::Url& origin, platform::Window* window, std::function<bool()> valid,
                 std::function<void(bool)> reply);
    // Whether a start is allowed now: the system allows it, the origin is a saved stack or the
    // try-out session, and its decision is true.
    bool allows(const base::Url& origin) const;
    // Ends `owner`'s open request without a decision; its replies get false.
    void cancel(const void* owner);
    // Ends the open requests of `origin` without a decision and forgets its decisions.
    void reset(const base::Url& origin);

    // The open requests by the identity of the page that asked.
    std::map<const void*, Pending> pending;
    // Whether the system would let the application use the microphone; Linux has no such gate.
    std::function<bool()> systemAllowsRequest = [] { return true; };
    // How long a sheet waits for its answer.
    base::Seconds timeout = defaultTimeout;
    // Shows the consent sheet; by default an alert attached to the window.
    Present present;

    // The sheet's texts for `origin`.
    platform::Alert sheet(const base::Url& origin) const;

private:
    void finish(const void* owner, const base::Uuid& id, std::optional<bool> allowed);
    bool trial(const base::Url& origin) const;
    bool qualifies(const base::Url& origin) const;
    std::optional<bool> decision(const base::Url& origin) const;
    std::function<void()> presentSheet(const base::Url& origin, platform::Window& window,
                                       std::function<void(bool)> done);
    nlohmann::json decisions() const;
    void storeDecisions(nlohmann::json decisions);

    workspace::SavedStacks& store_;
    platform::Dialogs* dialogs_;
    std::map<std::string, bool> temporary_;
    // Callbacks that can outlive the controller (expiry, sheet answers) check it is still there.
    std::shared_ptr<MicrophoneConsent*> self_ = std::make_shared<MicrophoneConsent*>(this);
};

}  // namespace voice
