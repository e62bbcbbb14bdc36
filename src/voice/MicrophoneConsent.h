#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Loop.h"
#include "base/Url.h"
#include "base/Uuid.h"
#include "workspace/SavedStacks.h"

namespace voice {

// Per-stack microphone consent: a saved stack's decision is remembered in the user defaults, the
// try-out session's only in memory; an open request (at most one per asking page) blocks a restart
// and ends refused when it is cancelled, reset or the application terminates.
class MicrophoneConsent {
public:
    static constexpr const char* decisionsKey = "microphoneOriginConsent.v1";
    static constexpr base::Seconds timeout{60};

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

    explicit MicrophoneConsent(workspace::SavedStacks& store);
    MicrophoneConsent(const MicrophoneConsent&) = delete;
    MicrophoneConsent& operator=(const MicrophoneConsent&) = delete;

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

private:
    void finish(const void* owner, const base::Uuid& id, std::optional<bool> allowed);
    bool trial(const base::Url& origin) const;
    bool qualifies(const base::Url& origin) const;
    nlohmann::json decisions() const;
    void storeDecisions(nlohmann::json decisions);

    workspace::SavedStacks& store_;
    std::map<std::string, bool> temporary_;
};

}  // namespace voice
