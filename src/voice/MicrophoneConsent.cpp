/*
 * Decides whether an origin may use the microphone, asking the user when no decision is stored.
 * request() answers at once if it can; otherwise it files an entry in `pending` under the asking
 * page and shows a sheet. The sheet's answer, the expiry, cancel() and reset() all end in
 * finish(), which removes the entry, records a real answer and calls the waiting replies. Entries
 * are matched by page and id, so a late callback cannot end a newer request of the same page.
 */
#include "voice/MicrophoneConsent.h"

#include <algorithm>

#include "base/Error.h"
#include "base/Json.h"
#include "workspace/WorkspaceAddress.h"

namespace voice {

MicrophoneConsent::MicrophoneConsent(workspace::SavedStacks& store, platform::Dialogs* dialogs)
    : store_(store), dialogs_(dialogs) {
    present = [this](const base::Url& origin, platform::Window& window, std::function<void(bool)> done) {
        return presentSheet(origin, window, std::move(done));
    };
}

MicrophoneConsent::~MicrophoneConsent() {
    // Dropped first, so that an answer or expiry set off by the dismissals below finds the
    // controller gone. The map is emptied by the swap for the same reason: nothing can change it
    // during the loop.
    self_.reset();
    std::map<const void*, Pending> open;
    open.swap(pending);
    for (auto& [owner, request] : open) {
        request.timer.cancel();
        if (request.cancel) request.cancel();
    }
}

void MicrophoneConsent::request(const void* owner, const base::Url& origin, platform::Window* window,
                                std::function<bool()> valid, std::function<void(bool)> reply) {
    // Refusals here and below are not recorded, so the same origin can be asked about again later.
    // An empty `valid` counts as still valid.
    if ((valid && !valid()) || !systemAllowsRequest() || !qualifies(origin) || !window) {
        reply(false);
        return;
    }
    if (const auto decided = decision(origin)) {
        reply(*decided);
        return;
    }
    if (auto own = pending.find(owner); own != pending.end()) {
        // The same page asking again waits for the answer it is already being asked.
        if (own->second.origin == origin) {
            // The new reply shares the open sheet and its remaining time; the first caller's
            // `valid` speaks for all of them.
            own->second.replies.push_back(std::move(reply));
        } else {
            reply(false);
        }
        return;
    }
    // One origin is not asked about on two pages at once, and a window already showing a sheet
    // gets no second one.
    const bool askedElsewhere = std::any_of(pending.begin(), pending.end(),
                                            [&](const auto& open) { return open.second.origin == origin; });
    if (askedElsewhere || (dialogs_ && dialogs_->openOn(*window) > 0)) {
        reply(false);
        return;
    }

    Pending opened(origin);
    opened.valid = std::move(valid);
    opened.replies.push_back(std::move(reply));
    const base::Uuid id = opened.id;
    std::weak_ptr<MicrophoneConsent*> weak = self_;
    opened.timer = base::mainLoop().after(timeout, [weak, owner, id] {
        if (auto self = weak.lock()) (*self)->finish(owner, id, std::nullopt);
    });
    // Filed before the sheet is shown, because `present` may call back before it returns, as the
    // default does without dialogs; finish() must find the entry by then.
    pending.emplace(owner, std::move(opened));

    auto dismiss = present(origin, *window, [weak, owner, id](bool allowed) {
        if (auto self = weak.lock()) (*self)->finish(owner, id, allowed);
    });
    // If the answer came during `present`, the entry is gone, or a reply has already opened a new
    // one under the same page with another id. The dismiss action then belongs to no entry and is
    // run right away.
    auto still = pending.find(owner);
    if (still != pending.end() && still->second.id == id) {
        still->second.cancel = std::move(dismiss);
    } else if (dismiss) {
        dismiss();
    }
}

bool MicrophoneConsent::allows(const base::Url& origin) const {
    if (!systemAllowsRequest() || !qualifies(origin)) return false;
    // An undecided origin counts as not allowed; no sheet is opened from here.
    return decision(origin).value_or(false);
}

void MicrophoneConsent::cancel(const void* owner) {
    auto found = pending.find(owner);
    if (found != pending.end()) finish(owner, found->second.id, std::nullopt);
}

void MicrophoneConsent::reset(const base::Url& origin) {
    // Collected first, because finish() erases from `pending` and its replies may add to it, which
    // would upset a loop over the map.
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

platform::Alert MicrophoneConsent::sheet(const base::Url& origin) const {
    const bool trialOrigin = trial(origin);
    platform::Alert alert;
    alert.message = sheetMessage;
    alert.informative = origin.string() + "\n\n" + (trialOrigin ? trialNote : savedStackNote);
    // The order matters: presentSheet() takes button 0 as the allowance.
    alert.buttons = {trialOrigin ? allow : allowAndRemember, dontAllow};
    return alert;
}

std::function<void()> MicrophoneConsent::presentSheet(const base::Url& origin, platform::Window& window,
                                                      std::function<void(bool)> done) {
    if (!dialogs_) {
        done(false);
        return nullptr;
    }
    platform::Dialogs* dialogs = dialogs_;
    const auto id = dialogs->alert(&window, sheet(origin), [done = std::move(done), &window](platform::AlertAnswer answer) {
        // A sheet that goes with its closing window is no refusal of the user's; the closing ends
        // the request without a decision.
        if (!answer.button && window.isClosed()) return;
        // An answer without a button compares unequal to 0, so on a window still open it counts as
        // a refusal and is recorded as one.
        done(answer.button == std::size_t{0});
    });
    // The dialogs outlive the controller; a sheet already gone is ignored by `dismiss`.
    return [dialogs, id] { dialogs->dismiss(id); };
}

void MicrophoneConsent::finish(const void* owner, const base::Uuid& id, std::optional<bool> allowed) {
    auto found = pending.find(owner);
    if (found == pending.end() || found->second.id != id) return;
    // Taken out of the map before any callback runs. Dismissing the sheet may report an answer
    // again, and a reply may call request() for the same page; neither meets the finished entry.
    Pending request = std::move(found->second);
    pending.erase(found);
    request.timer.cancel();
    if (request.cancel) request.cancel();

    bool result = false;
    // Everything is checked again, since the stack may have been removed or the page moved on
    // while the sheet was open. If a check fails, or `allowed` is absent after an expiry or
    // cancellation, the replies get false and nothing is recorded. An explicit refusal is recorded
    // like an allowance and answers later requests until reset().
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
    // The whole address must equal a saved stack's, not just its host.
    return std::any_of(entries.begin(), entries.end(), [&](const auto& stack) { return stack.url == origin; });
}

std::optional<bool> MicrophoneConsent::decision(const base::Url& origin) const {
    if (trial(origin)) {
        auto found = temporary_.find(origin.string());
        return found == temporary_.end() ? std::nullopt : std::optional<bool>(found->second);
    }
    return base::boolAt(decisions(), origin.string());
}

// Stored decisions of any other shape than a dictionary of Booleans count as none.
nlohmann::json MicrophoneConsent::decisions() const {
    auto stored = store_.defaults().object(decisionsKey);
    // A single value that is not a Boolean voids the whole dictionary: {"a": true, "b": 1} reads
    // as empty, so "a" is undecided again.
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
