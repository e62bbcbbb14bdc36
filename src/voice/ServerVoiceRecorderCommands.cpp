// A page's voice messages for one server: the identity checks and authorization every message
// passes, the hand-over of orphaned words, and the six actions answered with the page's snapshot.
#include <algorithm>
#include <set>

#include "base/Json.h"
#include "voice/ServerVoiceRecorder.h"
#include "voice/VoiceFiles.h"

namespace voice {

using nlohmann::json;

namespace {

constexpr const char* invalidRequest = "Invalid microphone request.";
constexpr const char* startRefused = "Open Quillon and allow its microphone before starting.";
constexpr const char* noDestination = "Choose a conversation before recording.";
// A longer list is refused whole, not cut short: 100 ids pass, 101 fail the acknowledgement.
constexpr size_t acknowledgedMost = 100;
constexpr base::Seconds foregroundWait{2};

// None means a malformed list, which the caller turns into an error. An empty array is valid and
// acknowledges nothing. A single id that is not text rejects the rest with it.
std::optional<std::vector<std::string>> acknowledgedIds(const json& message) {
    auto found = message.find("ids");
    if (found == message.end() || !found->is_array() || found->size() > acknowledgedMost) return std::nullopt;
    std::vector<std::string> ids;
    for (const auto& id : *found) {
        if (!id.is_string()) return std::nullopt;
        ids.push_back(id.get<std::string>());
    }
    return ids;
}

// Context::decode only checks that the three fields are text, so the ids are validated here before
// a recording can be tied to them.
std::optional<ServerVoiceRecorder::Context> destination(const json& message) {
    auto found = message.find("context");
    if (found == message.end() || !found->is_object()) return std::nullopt;
    auto context = ServerVoiceRecorder::Context::decode(*found);
    if (!context || !ServerVoiceRecorder::validID(context->clientId) || !ServerVoiceRecorder::validID(context->focusId) ||
        !ServerVoiceRecorder::validID(context->destination)) {
        return std::nullopt;
    }
    return context;
}

// The recorder again after a wait; a recorder dropped meanwhile answers nobody.
std::shared_ptr<ServerVoiceRecorder> still(const std::weak_ptr<ServerVoiceRecorder>& weak) {
    auto self = weak.lock();
    if (!self) throw base::Cancelled{};
    return self;
}

}  // namespace

// The recorder must not be kept alive by a page's waiting message. The strong reference is
// therefore dropped before each wait and taken again through still(), which cancels the message if
// the recorder is gone. After the first wait only self may be used, not this.
base::Task<json> ServerVoiceRecorder::handle(json message, base::Url messageOrigin, bool allowStart,
                                             std::function<bool()> validStart) {
    const auto action = base::stringAt(message, "action");
    const auto authorization = base::stringAt(message, "authorization");
    const auto client = base::stringAt(message, "client");
    if (!action || !authorization || !client || !validID(*client)) throw failure(invalidRequest);
    if (!origin || *origin != messageOrigin) throw failure("Invalid recording server.");
    if (!validStart) validStart = [] { return true; };
    const std::weak_ptr<ServerVoiceRecorder> weak = weak_from_this();

    // Another message's authorization may finish between ours and this task going on, leaving the
    // recorder with that message's token; ours is then checked once more.
    std::shared_ptr<ServerVoiceRecorder> self;
    // At most two rounds: if the token differs after round 0, round 1 authorizes again, and a
    // second mismatch is reported as an account change. Going on with another message's token
    // would run the action under the wrong account.
    for (int round = 0;; ++round) {
        // The task is held in a local so that the temporary reference from still() ends with this
        // statement, before the wait.
        auto authorized = still(weak)->authorize(*authorization, messageOrigin);
        co_await authorized;
        self = still(weak);
        if (self->token == *authorization) break;
        if (round == 1) throw failure(accountChangedText);
    }

    // A block belonging to another account is left alone; for this account the failed state is
    // restored on each message, reads included.
    if (self->uploadBlock && self->uploadBlock->principal == self->principal) {
        self->failureKind = "provider_credit_exhausted";
        self->detail = creditText;
        self->setState(RecorderState::failed);
    }
    // Without an owner, clips of the same account and server that carry another client id pass to
    // the page now asking. During a recording they stay where they are.
    if (!self->owner) {
        bool moved = false;
        for (auto& item : self->items) {
            if (item.principal == self->principal && item.origin == messageOrigin.string() &&
                item.context.clientId != *client) {
                item.context.clientId = *client;
                moved = true;
            }
        }
        if (moved) self->save();
    }
    if (std::ranges::any_of(self->items, [](const Item& item) { return item.pending(); })) self->startUploads();

    if (*action == "flag") {
        auto flagged = self->flag(std::move(message));
        self.reset();
        co_return co_await flagged;
    }
    if (*action == "read") co_return self->snapshot(*client);
    if (*action == "ack") {
        auto ids = acknowledgedIds(message);
        if (!ids) throw failure("Invalid saved-word acknowledgement.");
        // Only the ids that acknowledged() returns for this client and server are erased, not
        // whatever the page listed.
        const auto chosen = self->acknowledged(*ids, *client, messageOrigin);
        std::vector<std::string> files;
        std::erase_if(self->items, [&](const Item& item) {
            if (std::ranges::find(chosen, item.id) == chosen.end()) return false;
            files.push_back(item.file);
            return true;
        });
        // The outbox is written before the audio is deleted. If the write throws, the files are
        // still there for the entries the stored outbox names.
        self->save();
        for (const auto& file : files) {
            try {
                files::remove(self->directory / file);
            } catch (const base::Error&) {
                // The words are gone from the outbox; a clip file left behind harms nothing.
            }
        }
        co_return self->snapshot(*client);
    }
    if (*action == "start") {
        if (!allowStart) throw failure(startRefused);
        // An app just coming to the front gets up to two seconds; the check is repeated because
        // the wait can also end without it.
        if (!self->platform->foreground()) {
            auto waited = self->waitForForeground(foregroundWait);
            self.reset();
            co_await waited;
            self = still(weak);
            if (!self->platform->foreground()) throw failure(startRefused);
        }
        auto context = destination(message);
        if (!context) throw failure(noDestination);
        if (context->clientId != *client) throw failure(invalidRequest);
        // Each start is handed the task of the one before it and then takes its place in starting,
        // so the next start receives this one.
        auto previous = self->starting;
        auto started = startRequest(weak, std::move(previous), *client, std::move(*context), std::move(validStart));
        self->starting = started;
        self.reset();
        co_await started;
        self = still(weak);
        co_return self->snapshot(*client);
    }
    if (*action == "stop") {
        // A page that does not own the recording changes nothing and still gets its snapshot. For
        // the owner the resume record goes too, so resumable() is false after a deliberate stop.
        if (self->owner == *client) {
            self->forgetResume();
            self->finishRecording("", "page_stop");
        }
        co_return self->snapshot(*client);
    }
    if (*action == "flush") {
        if (self->owner == *client) {
            // Sealing must come before clipsWritten() is asked, because enqueue() replaces the
            // stored task with one that covers this clip and, through its chain, the earlier ones.
            if (auto window = self->accumulator.seal()) self->enqueue(std::move(*window));
            // The sealed clip joins the outbox only once its file is written.
            auto written = self->clipsWritten();
            self.reset();
            co_await written;
            self = still(weak);
            // flushed() is evaluated after the write has finished, when the clip sealed above can
            // already be among the items.
            auto drained = self->drain(self->flushed(messageOrigin));
            self.reset();
            co_await drained;
            self = still(weak);
        }
        co_return self->snapshot(*client);
    }
    throw failure("Unsupported microphone action.");
}

}  // namespace voice
