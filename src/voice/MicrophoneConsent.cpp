#include "voice/MicrophoneConsent.h"

#include <algorithm>

#include "base/Error.h"
#include "base/Json.h"
#include "workspace/WorkspaceAddress.h"

namespace voice {

MicrophoneConsent::MicrophoneConsent(workspace::SavedStacks& store) : store_(store) {}

bool MicrophoneConsent::allows(const base::Url& origin) const {
    if (!systemAllowsRequest() || !qualifies(origin)) return false;
    if (trial(origin)) {
        auto found = temporary_.find(origin.string());
        return found != temporary_.end() && found->second;
    }
    return base::boolAt(decisions(), origin.string()).value_or(false);
}

void MicrophoneConsent::cancel(const void* owner) {
    auto found = pending.find(owner);
    if (found != pending.end()) finish(owner, found->second.id, std::nullopt);
}

void MicrophoneConsent::reset(const base::Url& origin) {
    std::vector<std::pair<const void*, base::Uuid>> open;
    for (const auto& [owner, request] : pending) {
        if (request.origin == origin) open.emplace_back(owner, request.id);
    }
    for (const auto& [owner, id] : open) finish(owner, id, std::nullopt);
    auto stored = decisions();
    stored.erase(origin.string());
    storeDecisions(std::move(stored));
    temporary_.erase(origin.string());
}

void MicrophoneConsent::finish(const void* owner, const base::Uuid& id, std::optional<bool> allowed) {
    auto found = pending.find(owner);
    if (found == pending.end() || found->second.id != id) return;
    Pending request = std::move(found->second);
    pending.erase(found);
    request.timer.cancel();
    if (request.cancel) request.cancel();

    bool result = false;
    if (allowed && (!request.valid || request.valid()) && qualifies(request.origin) && systemAllowsRequest()) {
        result = *allowed;
        if (trial(request.origin)) {
            temporary_[request.origin.string()] = result;
        } else {
            auto stored = decisions();
            stored[request.origin.string()] = result;
            storeDecisions(std::move(stored));
        }
    }
    for (auto& reply : request.replies) reply(result);
}

// The try-out session is recognised by its host alone; two absent hosts count as equal.
bool MicrophoneConsent::trial(const base::Url& origin) const {
    return origin.host() == workspace::WorkspaceAddress::trialOrigin().host();
}

bool MicrophoneConsent::qualifies(const base::Url& origin) const {
    if (trial(origin)) return true;
    const auto& entries = store_.entries();
    return std::any_of(entries.begin(), entries.end(), [&](const auto& stack) { return stack.url == origin; });
}

// Stored decisions of any other shape than a dictionary of Booleans count as none.
nlohmann::json MicrophoneConsent::decisions() const {
    auto stored = store_.defaults().object(decisionsKey);
    if (!stored || !std::all_of(stored->begin(), stored->end(), [](const auto& v) { return v.is_boolean(); })) {
        return nlohmann::json::object();
    }
    return *stored;
}

void MicrophoneConsent::storeDecisions(nlohmann::json decisions) {
    try {
        store_.defaults().set(decisionsKey, std::move(decisions));
    } catch (const base::Error&) {
        // The decision still answers this request; it is written again with the next change.
    }
}

}  // namespace voice
