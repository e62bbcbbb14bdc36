// Clips entering the outbox.
#include <algorithm>

#include "base/Offload.h"
#include "base/ThreadPool.h"
#include "voice/ServerVoiceRecorder.h"

namespace voice {

namespace {

// One writer for every recorder's clips, so clip files are encoded and written in the order their
// windows were sealed and encoding never competes with itself for cores.
base::SerialQueue& clipWriter() {
    static base::SerialQueue queue;
    return queue;
}

}  // namespace

void ServerVoiceRecorder::enqueue(VoiceWindow::Window window) {
    if (!context || !origin || connection.empty()) return;
    const auto id = base::Uuid::random().text();
    // Clips still being written have no words yet, so they count as pending.
    const auto pending = writesInFlight_ + static_cast<size_t>(std::count_if(
                                               items.begin(), items.end(), [](const Item& i) { return i.pending(); }));
    if (items.size() + writesInFlight_ > outboxMost || pending >= pendingLimit) {
        clipFailed(failure(waitingText), id, connection);
        return;
    }
    try {
        // Refused before the file is written: its entry could not be saved.
        guardStoredRecords();
    } catch (const base::Error& error) {
        clipFailed(error, id, connection);
        return;
    }

    Item item{id, origin->string(), principal, *context, window.started, window.ended, {}, connection, {}};
    auto written = base::offload(
        [window = std::move(window), folder = directory, options = platform->writeOptions(), encoder = encoder_] {
            return window.write(folder, options, *encoder);
        },
        clipWriter());
    ++writesInFlight_;
    clipsWritten_ = storeClip(weak_from_this(), clipsWritten_, std::move(written), std::move(item));
}

base::Task<void> ServerVoiceRecorder::storeClip(std::weak_ptr<ServerVoiceRecorder> weak, base::Task<void> before,
                                                base::Task<std::string> written, Item item) {
    // Entries join the outbox in the order their clips were enqueued.
    co_await before;
    std::optional<base::Error> error;
    try {
        item.file = co_await written;
    } catch (const base::Error& e) {
        error = e;
    } catch (const std::exception& e) {
        error = failure(e.what());
    }
    auto self = weak.lock();
    if (!self) co_return;
    --self->writesInFlight_;
    const auto clipConnection = item.connection.value_or("");
    if (error) {
        self->clipFailed(*error, item.id, clipConnection);
        co_return;
    }
    self->items.push_back(item);
    self->logClip(item.id, {{"started", item.started},
                            {"ended", item.ended},
                            {"stage", "saved"},
                            {"destination", item.context.destination}});
    try {
        self->save();
    } catch (const base::Error& e) {
        // The entry stays in memory and its file in the folder, for the next save to keep.
        self->outboxNotSaved(e);
        co_return;
    }
    self->startUploads();
}

void ServerVoiceRecorder::clipFailed(const base::Error& error, const std::string& id,
                                     const std::string& clipConnection) {
    base::mainLoop().post([weak = weak_from_this(), message = error.message(), id, clipConnection] {
        auto self = weak.lock();
        if (!self) return;
        if (self->active() && self->connection == clipConnection) {
            self->finishRecording(message, "capture_error");
        } else if (self->state_ == RecorderState::completed && self->connection.empty()) {
            // The clip was the last of a session that has ended since; it must not read as a clean stop.
            self->detail = message;
            self->setState(RecorderState::failed);
        } else {
            // A later capture runs, or the session already failed for its own reason.
            self->logClip(id, {{"stage", "failed"}, {"error", message}});
        }
    });
}

}  // namespace voice
