// The status reply a page reads with every voice message, the outbox selections of its
// acknowledgements and flushes, and the wait for a flush's words.
#include <algorithm>

#include "voice/ServerVoiceRecorder.h"

namespace voice {

using nlohmann::json;

// The count covers the current principal's clips of any origin, so it can be higher than what the
// upload loop would send now. Clips still being written are added whoever they belong to, because
// they are not in items yet.
std::size_t ServerVoiceRecorder::pendingItems() const {
    // Clips still being written have no words yet either.
    return writesInFlight_ + static_cast<std::size_t>(std::count_if(items.begin(), items.end(), [&](const Item& item) {
               return item.pending() && item.principal == principal;
           }));
}

// Words go to the client their item names, even when another client now owns the recorder, so a
// page that lost the microphone still collects what it dictated. The state, message and progress
// go to the owner alone.
json ServerVoiceRecorder::snapshot(const std::string& client) const {
    json visible = json::array();
    if (origin) {
        for (const auto& item : items) {
            if (item.origin != origin->string() || item.principal != principal || !item.segment ||
                item.context.clientId != client) {
                continue;
            }
            // A stored segment that is not an object cannot reach the page; the others still do.
            auto segment = item.segmentObject();
            if (!segment) continue;
            visible.push_back({{"id", item.id}, {"ended", item.ended}, {"segment", *segment}, {"context", item.context.encode()}});
        }
    }
    // Without an owner only a failure is shown, and then to whichever client asks.
    const bool full = owner ? *owner == client : state_ == RecorderState::failed;
    if (!full) {
        return {{"state", "idle"},  {"message", ""},         {"items", std::move(visible)},
                {"progress", json::object()}, {"review_buffer", true}, {"resume", resumable()}};
    }
    auto& loop = base::mainLoop();
    json progress = json::object();
    // lastBuffer is a reading of uptime() and lastSound is compared with now(), so each age must
    // be taken from its own clock. Both are clamped at 0.
    progress["observed_age_ms"] = std::max(0.0, (loop.uptime() - lastBuffer).count() * 1000);
    progress["pending_items"] = pendingItems();
    progress["delivery_stage"] = upload.valid() && !upload.done() ? "transcribing" : "waiting";
    if (accumulator.lastSound) progress["sound_age_ms"] = std::max(0.0, (loop.now().count() - *accumulator.lastSound) * 1000);
    json clips = json::array();
    for (const auto& entry : clipLog) clips.push_back(entry);
    if (state_ == RecorderState::listening && accumulator.heard) {
        // speechStart counts samples from the window's start: 24000 samples at a rate of 48000 put
        // the live clip 0.5 s after started. Without it the clip begins with the window.
        const double speech = accumulator.speechStart ? static_cast<double>(*accumulator.speechStart) : 0.0;
        clips.push_back({{"id", "live"}, {"started", accumulator.started + speech / accumulator.rate}, {"stage", "recording"}});
    }
    progress["clips"] = std::move(clips);
    return {{"state", text(state_)},
            {"message", detail},
            {"items", std::move(visible)},
            {"progress", std::move(progress)},
            {"review_buffer", true},
            {"failure_id", state_ == RecorderState::failed ? failureId : std::string()},
            {"failure_kind", failureKind},
            {"resume", resumable()}};
}

// An id counts only if its item already has words, so acknowledging a clip that is still pending
// selects nothing. The result follows outbox order, not the order of ids.
std::vector<std::string> ServerVoiceRecorder::acknowledged(const std::vector<std::string>& ids,
                                                           const std::string& client,
                                                           const base::Url& messageOrigin) const {
    std::vector<std::string> chosen;
    for (const auto& item : items) {
        if (std::ranges::find(ids, item.id) != ids.end() && item.origin == messageOrigin.string() &&
            item.principal == principal && item.segment && item.context.clientId == client) {
            chosen.push_back(item.id);
        }
    }
    return chosen;
}

// Unlike acknowledged, this takes items of every client, with or without words.
std::vector<std::string> ServerVoiceRecorder::flushed(const base::Url& messageOrigin) const {
    std::vector<std::string> chosen;
    for (const auto& item : items) {
        if (item.principal == principal && item.origin == messageOrigin.string()) chosen.push_back(item.id);
    }
    return chosen;
}

// Polls every 0.1 s until none of the ids is pending. An id that has left the outbox counts as
// finished, whether its words were taken or its clip was dropped.
base::Task<void> ServerVoiceRecorder::drain(std::vector<std::string> ids) {
    auto weak = weak_from_this();
    const auto deadline = base::mainLoop().uptime() + drainLimit;
    // The save comes first because startUploads starts nothing while storageError is set.
    saveAgain();
    startUploads();
    for (auto self = shared_from_this(); self; self = weak.lock()) {
        const bool waiting = std::ranges::any_of(self->items, [&](const Item& item) {
            return item.pending() && std::ranges::find(ids, item.id) != ids.end();
        });
        // Checked before the failure and the deadline, so a flush whose words are all in succeeds
        // even on a failed recorder.
        if (!waiting) co_return;
        if (self->state_ == RecorderState::failed) throw failure(self->detail);
        if (base::mainLoop().uptime() > deadline) throw failure("Words are still sending.");
        self.reset();
        co_await base::sleep(base::Seconds(0.1));
    }
    // Reached only when the recorder was destroyed during a sleep and weak.lock() came back empty.
    throw base::Cancelled{};
}

}  // namespace voice
