// The upload loop: clips go to the voice service one at a time, in outbox order, and their words
// come back onto their outbox items.
#include <algorithm>
#include <cmath>

#include "base/AtomicFile.h"
#include "base/Json.h"
#include "voice/ServerVoiceRecorder.h"
#include "voice/VoiceFiles.h"
#include "voice/VoiceUploadTrace.h"

namespace voice {

using nlohmann::json;
using platform::HttpErrorKind;

namespace {

// A segment the page can use: a non-empty object with a numeric "id" and a text "text".
bool usableSegment(const json& reply) {
    auto segment = reply.find("segment");
    if (segment == reply.end() || !segment->is_object() || segment->empty()) return false;
    auto id = segment->find("id");
    auto text = segment->find("text");
    // An id sent as the text "7" is refused while the number 7 passes. An empty text passes too,
    // so such a segment is still stored as the item's words.
    return id != segment->end() && id->is_number() && text != segment->end() && text->is_string();
}

// Doubles from 3 s and stops at 30 s: 1 failure gives 6 s, 2 give 12, 3 give 24, and 4 or more
// would give 48 and are cut to 30. The inner min keeps the power small however long an outage
// lasts.
base::Seconds backOff(int failures) {
    return base::Seconds(std::min(3.0 * std::pow(2.0, std::min(failures, 4)), 30.0));
}

// A file that cannot be removed must not end the upload loop, so the storage error is dropped
// here.
void deleteQuietly(const std::filesystem::path& path) {
    try {
        files::remove(path);
    } catch (const base::Error&) {
    }
}

}  // namespace

// Can be called at any time: a running loop is left alone, which keeps uploads one at a time and
// in order, and a finished one is replaced. A block set for another principal does not hold this
// one back.
void ServerVoiceRecorder::startUploads() {
    if (upload.valid() && !upload.done()) return;
    if (uploadBlock && uploadBlock->principal == principal) return;
    if (storageError) return;
    // A recorder made without a way to reach its voice service keeps its clips.
    if (!session) return;
    upload = uploadLoop(weak_from_this());
}

base::Task<void> ServerVoiceRecorder::uploadLoop(std::weak_ptr<ServerVoiceRecorder> weak) {
    // The loop begins on its own turn of the main loop, never inside the caller of startUploads.
    co_await base::sleep(base::Seconds(0));
    int failures = 0;
    std::string lastId;
    std::int64_t lastAttempt = 0;

    // The recorder is held only between waits, so a loop waiting for an answer keeps nothing alive.
    while (true) {
        auto self = weak.lock();
        if (!self) co_return;
        // The search starts from the front on each pass because items may change during every
        // wait. Clips of another principal or origin are passed over and stay in the outbox.
        auto next = std::find_if(self->items.begin(), self->items.end(), [&](const Item& item) {
            return item.pending() && item.principal == self->principal && self->origin &&
                   item.origin == self->origin->string();
        });
        if (next == self->items.end()) co_return;
        // A copy, since the list may grow or shrink while the answer is awaited and would leave an
        // iterator or reference dangling.
        const Item item = *next;
        // Counts sends of the same clip in a row: a clip that fails twice and then succeeds is
        // traced as 1, 2, 3, and the next clip starts at 1 again.
        const std::int64_t attempt = item.id == lastId ? lastAttempt + 1 : 1;
        lastId = item.id;
        lastAttempt = attempt;
        auto trace = std::make_shared<VoiceUploadTrace>(item.id, item.ended, attempt, [weak](const json& record) {
            auto recorder = weak.lock();
            if (recorder && recorder->diagnostics) recorder->diagnostics(record);
        });
        self->logClip(item.id, {{"started", item.started}, {"ended", item.ended}, {"stage", "sending"}});
        const auto audioPath = self->directory / item.file;

        // The error is carried out of the handlers because a coroutine cannot co_await inside a
        // catch block, and the back-off below has to sleep.
        std::optional<base::Error> error;
        try {
            auto audio = base::readFile(audioPath);
            if (!audio) throw files::missing(item.file);
            auto request = transcription(item, *audio, base::Uuid::random().text());
            auto sent = self->call("capture/transcribe", "POST", std::move(request.body), std::move(request.headers),
                                   transcribeTimeout, std::nullopt, std::nullopt, trace);
            self.reset();
            auto reply = co_await sent;
            self = weak.lock();
            if (!self) co_return;
            const auto& body = reply.body;
            auto text = body.find("text");
            if (body.empty() || text == body.end() || !text->is_string()) {
                throw failure("Transcription returned an invalid response.");
            }
            // Looked up again by id, because the item may have been removed during the wait.
            auto stored = std::find_if(self->items.begin(), self->items.end(),
                                       [&](const Item& i) { return i.id == item.id; });
            if (usableSegment(body) && stored != self->items.end()) {
                const auto segmentText = body["segment"]["text"].get<std::string>();
                stored->segment = body["segment"].dump();
                try {
                    self->save();
                } catch (const base::Error& saveError) {
                    // The words stay in memory and the audio on disk; nothing is given up, and the
                    // loop runs again once a save succeeds.
                    self->logClip(item.id, {{"stage", "words"}, {"text", segmentText}});
                    self->outboxNotSaved(saveError);
                    co_return;
                }
                self->logClip(item.id, {{"stage", "words"}, {"text", segmentText}});
                // watch() measures its idle limit from here, so arriving words keep the microphone
                // on. An empty transcription does not.
                self->lastWords = base::mainLoop().now();
                self->noteUploads("");
                // The audio goes only after the save. Until then the stored index still lists the
                // clip without words, and a resend would need the file.
                deleteQuietly(audioPath);
            } else if (!text->get_ref<const std::string&>().empty()) {
                throw failure("Transcription returned words without a saved segment.");
            } else {
                // An empty text without a usable segment means nothing was heard, so the clip
                // leaves the outbox instead of being sent again.
                self->logClip(item.id, {{"stage", "empty"}});
                std::erase_if(self->items, [&](const Item& i) { return i.id == item.id; });
                try {
                    self->save();
                } catch (const base::Error& saveError) {
                    // The stored index still names the clip, so its audio stays until it no longer does.
                    self->unsavedRemovals_.push_back(item.file);
                    self->outboxNotSaved(saveError);
                    co_return;
                }
                deleteQuietly(audioPath);
            }
            // An answer arrived, so an earlier network change must not excuse a later
            // cancellation.
            self->rerouted = false;
            failures = 0;
            continue;
        } catch (const base::Error& e) {
            error = e;
        } catch (const json::exception& e) {
            error = failure(e.what());
        }

        // self is empty if the wait itself threw, but still held if reading the file or building
        // the request did.
        if (!self) self = weak.lock();
        if (!self) co_return;
        trace->finish(nullptr, &*error);
        const auto kind = platform::httpErrorKind(*error);
        // A request cancelled by a network change is sent again at once and does not count as a
        // failure. Clearing the mark lets it excuse one cancellation only.
        if (kind == HttpErrorKind::cancelled && self->rerouted) {
            self->rerouted = false;
            self->noteUploads("Network changed; resending words.");
            continue;
        }
        // The clip keeps its place in the outbox. The refusals for credit and sign-in are handled
        // before the last branch, which would delete it.
        if (error->domain() == errorDomain && error->code() == 402) {
            self->logClip(item.id, {{"stage", "failed"}, {"error", creditText}});
            self->blockUploads();
            co_return;
        }
        if (error->domain() == errorDomain && (error->code() == 401 || error->code() == 403)) {
            // The service refuses this sign-in for now; the clips wait for the next one.
            self->stopForAccount(item.id, error->message());
            co_return;
        }
        if (transient(*error)) {
            self->logClip(item.id, {{"stage", "retrying"}, {"error", error->message()}});
            const int n = failures + 1;
            const auto retry = outage(*error) + "; words are saved on this " + deviceWord + " and resend.";
            self->noteUploads(retry);
            const bool broken = kind == HttpErrorKind::timedOut || kind == HttpErrorKind::connectionLost ||
                                kind == HttpErrorKind::cannotConnect || kind == HttpErrorKind::cannotFindHost;
            // The first broken connection is retried without a pause. If the retry fails as well,
            // n is 2 and the wait is 12 s; other transient errors already wait 6 s the first time.
            if (n == 1 && broken) {
                failures = 1;
                continue;
            }
            self.reset();
            co_await base::sleep(backOff(n));
            failures = n;
            continue;
        }
        // Recognised by its message text, so the throwing side must use the same constant. The
        // clip stays in the outbox.
        if (error->message() == accountChangedText) {
            self->stopForAccount(item.id, error->message());
            co_return;
        }
        // What is left counts as final. The loop takes the first pending clip each time, so one
        // that can never succeed would hold up all those behind it.
        self->logClip(item.id, {{"stage", "failed"}, {"error", error->message()}});
        std::erase_if(self->items, [&](const Item& i) { return i.id == item.id; });
        try {
            self->save();
        } catch (const base::Error&) {
        }
        deleteQuietly(audioPath);
        failures = 0;
    }
}

// Outside a healthy capture, detail holds the reason for a stop or the reopening message, and an
// upload note must not overwrite it. An empty note restores the plain recording text.
void ServerVoiceRecorder::noteUploads(const std::string& note) {
    if (state_ != RecorderState::listening || streamLost) return;
    detail = note.empty() ? std::string(recordingText) : std::string(recordingText) + " " + note;
}

// Ends the capture but keeps the clips: speech heard so far is sealed and queued before the input
// is left. The failed state also makes a waiting drain throw this message.
void ServerVoiceRecorder::stopForAccount(const std::string& id, const std::string& message) {
    logClip(id, {{"stage", "failed"}, {"error", message}});
    detail = message;
    setState(RecorderState::failed);
    if (auto window = accumulator.seal()) enqueue(std::move(*window));
    haltHardware();
}

}  // namespace voice
