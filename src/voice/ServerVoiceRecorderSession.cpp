// Capture sessions: a page's start, the microphone permission, the shared input, listening and its
// watchdog, the end of a session with its stop records, and moving a dictation between recorders.
#include <algorithm>
#include <array>
#include <string_view>

#include "base/Json.h"
#include "voice/ServerVoiceRecorder.h"
#include "voice/VoiceAudioInput.h"
#include "voice/VoiceFiles.h"

namespace voice {

using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 8> stopCauses = {"time_limit", "audio_stalled", "route_moved", "page_stop",
                                                        "device_stop", "window_stop", "start_cancelled",
                                                        "capture_error"};

std::string causeOf(const std::string& diagnosticReason) {
    return std::find(stopCauses.begin(), stopCauses.end(), diagnosticReason) != stopCauses.end() ? diagnosticReason
                                                                                                 : "unknown";
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const base::Error& e) {
        return e.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error.";
    }
}

// Whole units of a span, truncated and never below 0.
long long whole(double value) { return value > 0 ? static_cast<long long>(value) : 0; }

}  // namespace

base::Task<void> ServerVoiceRecorder::startRequest(std::weak_ptr<ServerVoiceRecorder> weak, base::Task<void> previous,
                                                   std::string client, Context context, std::function<bool()> valid) {
    // Starts of one recorder run one after another; how the previous one ended does not matter here.
    if (previous.valid()) {
        try {
            co_await previous;
        } catch (...) {
        }
    }
    auto self = weak.lock();
    if (!self) co_return;
    if (valid && !valid()) co_return;
    if (self->owner == client && self->state_ == RecorderState::listening) {
        // The running capture goes on into the new destination.
        self->context = std::move(context);
        co_return;
    }
    if (self->active()) self->finishRecording("", "route_moved");
    co_await self->start(std::move(context), std::move(valid));
}

base::Task<void> ServerVoiceRecorder::start(Context request, std::function<bool()> valid) {
    auto self = shared_from_this();
    const auto stillValid = [&valid] { return !valid || valid(); };
    if (active()) throw failure(alreadyRunningText);
    clearUploadBlock();
    owner = request.clientId;
    // Words still pending or unacknowledged follow the new owner.
    bool matched = false;
    for (auto& item : items) {
        if (item.principal == principal && origin && item.origin == origin->string()) {
            item.context.clientId = request.clientId;
            matched = true;
        }
    }
    if (matched || outboxUnsaved_) {
        try {
            save();
        } catch (const base::Error& error) {
            // No capture starts whose clips could not enter the outbox.
            outboxNotSaved(error);
            throw failure(unsavedText_);
        }
    }

    const auto started = base::Uuid::random();
    generation = started;
    failureKind.clear();
    detail = startingText;
    setState(RecorderState::starting);

    std::exception_ptr error;
    try {
        co_await requestPermission();
        if (!stillValid()) {
            // A stop or a newer start that took over meanwhile already ended this one.
            if (generation == started) finishRecording("", "start_cancelled");
            co_return;
        }
        if (generation != started || !platform->foreground()) throw failure(cancelledStartText);
        context = request;
        connection = base::Uuid::random().text();
        co_await openInput(started);
        if (stillValid()) {
            beginListening(started);
        } else {
            finishRecording("", "start_cancelled");
        }
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    // A later start or a stop has taken over: this start ends quietly.
    if (generation != started) co_return;
    finishRecording(describe(error), "capture_error");
    std::rethrow_exception(error);
}

base::Task<void> ServerVoiceRecorder::requestPermission() {
    // The first of the platform's answer and the time-out settles it; the other finds it settled.
    base::Promise<std::optional<bool>> answer;
    auto timer = std::make_shared<base::Timer>(
        base::mainLoop().after(permissionLimit, [answer] { answer.resolve(std::optional<bool>()); }));
    platform->requestPermission([answer](bool granted) {
        base::mainLoop().post([answer, granted] { answer.resolve(std::optional<bool>(granted)); });
    });
    const auto granted = co_await answer.task();
    timer->cancel();
    if (!granted) throw failure("The microphone permission check timed out after 30 seconds.");
    if (!*granted) {
        failureKind = "permission_denied";
        throw failure(platform->permissionDenied());
    }
}

base::Task<void> ServerVoiceRecorder::openInput(base::Uuid expected) {
    const auto id = base::Uuid::random();
    input = id;
    opening = true;
    if (!inputSource) {
        input.reset();
        opening = false;
        throw failure(VoiceAudioInput::noInputText);
    }
    auto source = inputSource;
    source->listeners[id] = receiveInput(id, expected);
    double rate = 0;
    try {
        rate = co_await source->open();
    } catch (...) {
        leaveInput(id);
        if (input == id) input.reset();
        opening = false;
        throw;
    }
    if (generation == expected && input == id) {
        sampleRate = rate;
        accumulator.rate = rate;
        accumulator.floor.reset();
        accumulator.clear();
        opening = false;
        co_return;
    }
    leaveInput(id);
    opening = false;
    throw failure(cancelledStartText);
}

void ServerVoiceRecorder::leaveInput(const base::Uuid& id) {
    // Leaving twice would make the input give up an engine that others may be opening.
    if (inputSource && inputSource->listeners.contains(id)) inputSource->unsubscribe(id);
}

ServerVoiceRecorder::Listener ServerVoiceRecorder::receiveInput(base::Uuid id, base::Uuid expected) {
    return [weak = weak_from_this(), id, expected](const std::vector<float>& samples, double rate) {
        auto self = weak.lock();
        if (!self || self->input != id || self->generation != expected || self->state_ != RecorderState::listening) {
            return;
        }
        if (samples.empty()) {
            // The stream ended (the sound server died or the input reopens): what was heard is
            // stored now rather than waiting for audio that may never come.
            if (auto window = self->accumulator.seal()) self->enqueue(std::move(*window));
            if (!self->streamLost) {
                self->streamLost = true;
                self->detail = reopeningText;
            }
            return;
        }
        if (self->streamLost) {
            self->streamLost = false;
            const auto silent = whole((base::mainLoop().uptime() - self->lastBuffer).count());
            self->detail = std::string(recordingText) + " Reopened the microphone after " + std::to_string(silent) +
                           " s without audio.";
            // The window begins with the new stream, not when the old one ended.
            self->accumulator.clear();
        }
        if (rate != self->sampleRate) {
            // A clip never mixes two rates.
            if (auto window = self->accumulator.seal()) self->enqueue(std::move(*window));
            self->accumulator.rate = rate;
            self->accumulator.floor.reset();
            self->accumulator.clear();
            self->sampleRate = rate;
        }
        self->lastBuffer = base::mainLoop().uptime();
        self->keepReviewAudio(samples, rate);
        for (auto& window : self->accumulator.append(samples)) self->enqueue(std::move(window));
        for (const auto& [started, ended] : self->accumulator.discarded) {
            self->logClip(base::Uuid::random().text(), {{"started", started}, {"ended", ended}, {"stage", "discarded"}});
        }
        self->accumulator.discarded.clear();
    };
}

void ServerVoiceRecorder::beginListening(base::Uuid listening) {
    detail = recordingText;
    streamLost = false;
    setState(RecorderState::listening);
    lastBuffer = base::mainLoop().uptime();
    lastWords = base::mainLoop().now();
    startUploads();
    if (platform->keepsRecordingOn() && origin) {
        remember({origin->string(), principal});
    } else {
        forgetResume();
    }
    maintenance.cancel();
    maintenance = watch(weak_from_this(), listening);
}

base::Task<void> ServerVoiceRecorder::watch(std::weak_ptr<ServerVoiceRecorder> weak, base::Uuid expected) {
    for (;;) {
        try {
            co_await base::sleep(watchInterval);
        } catch (const base::Cancelled&) {
            co_return;
        }
        auto self = weak.lock();
        if (!self || self->state_ != RecorderState::listening || self->generation != expected) co_return;
        const auto& loop = base::mainLoop();
        if (auto limit = self->platform->idleLimit(); limit && loop.now() - self->lastWords > *limit) {
            self->finishRecording("", "time_limit");
            self->detail = "No words for " + std::to_string(static_cast<long long>(limit->count() / 60)) +
                           " minutes, so the microphone turned off. Tap it to continue.";
            co_return;
        }
        const auto silent = loop.uptime() - self->lastBuffer;
        if (silent > stallLimit) {
            self->finishRecording("The microphone stopped producing audio. Tap to restart.", "audio_stalled");
            co_return;
        }
        if (silent > stallReopen) {
            auto reopening = self->reopen();
            self.reset();
            try {
                co_await reopening;
            } catch (const base::Cancelled&) {
                co_return;
            }
        }
    }
}

base::Task<void> ServerVoiceRecorder::reopen() {
    const auto now = base::mainLoop().now();
    if (state_ != RecorderState::listening || opening || now - lastReopen <= reopenSpacing) co_return;
    lastReopen = now;
    opening = true;
    const auto silent = whole((base::mainLoop().uptime() - lastBuffer).count());
    auto weak = weak_from_this();
    auto source = inputSource;
    std::string note;
    bool failed = false;
    try {
        if (!source) throw failure(VoiceAudioInput::noInputText);
        co_await source->reopen();
        note = "Reopened the microphone after " + std::to_string(silent) + " s without audio.";
    } catch (...) {
        note = "Reopening the microphone failed: " + describe(std::current_exception());
        failed = true;
    }
    auto self = weak.lock();
    if (!self) co_return;
    if (self->state_ == RecorderState::listening) {
        // With its stream gone and no new one, the capture records nothing, and the page is told so.
        const bool silentNow = failed && self->streamLost;
        self->detail = std::string(silentNow ? microphoneStoppedText : recordingText) + " " + note;
    }
    self->opening = false;
}

void ServerVoiceRecorder::finishRecording(const std::string& reason, const std::string& diagnosticReason) {
    if (!active() && !input) return;
    const auto traceId = base::Uuid::random().traceText();
    const auto began = base::mainLoop().uptime();
    const auto cause = causeOf(diagnosticReason);
    recordStop("stopping", cause, traceId, began);
    generation = base::Uuid::random();
    if (auto window = accumulator.seal()) enqueue(std::move(*window));
    haltHardware();
    connection.clear();
    detail = reason;
    setState(reason.empty() ? RecorderState::completed : RecorderState::failed);
    if (!reason.empty()) {
        forgetResume();
    } else if (cause == "time_limit" && origin) {
        remember({origin->string(), principal});
    }
    recordStop(std::string(text(state_)), cause, traceId, began);
    startUploads();
    if (upload.valid() && !upload.done()) {
        // The stored clips go on uploading after the session; the platform hears how long.
        const auto id = base::Uuid::random();
        platform->beginBackgroundTask(id);
        closeBackgroundTask(weak_from_this(), upload, id);
    }
}

base::Task<void> ServerVoiceRecorder::closeBackgroundTask(std::weak_ptr<ServerVoiceRecorder> weak,
                                                          base::Task<void> uploads, base::Uuid id) {
    // The session's last clip enters the outbox after its file is written and may restart the loop,
    // so the loop to wait for is the one running once the clips are in.
    base::Task<void> written;
    if (auto self = weak.lock()) written = self->clipsWritten();
    if (written.valid()) co_await written;
    if (auto self = weak.lock(); self && self->upload.valid()) uploads = self->upload;
    try {
        co_await uploads;
    } catch (...) {
    }
    if (auto self = weak.lock()) self->platform->endBackgroundTask(id);
}

void ServerVoiceRecorder::recordStop(const std::string& state, const std::string& cause, const std::string& traceId,
                                     base::Seconds began) {
    if (!diagnostics) return;
    const auto& loop = base::mainLoop();
    // Every item without words counts, of any origin or account, and so do clips still being written.
    const auto pending = writesInFlight_ + static_cast<std::size_t>(std::count_if(
                                               items.begin(), items.end(), [](const Item& i) { return i.pending(); }));
    diagnostics(json{{"event", "microphone_coordination"},
                     {"state", state},
                     {"reason", cause},
                     {"capture_stage", "media_stop"},
                     {"trace_id", traceId},
                     {"microphone_active", active()},
                     {"duration_ms", whole((loop.uptime() - began).count() * 1000)},
                     {"age_seconds", whole((loop.now() - lastWords).count())},
                     {"audio_observed_age_ms", whole((loop.uptime() - lastBuffer).count() * 1000)},
                     {"pending_items", pending},
                     {"message", platform->device() + " native capture stop: " + cause + "."}});
}

void ServerVoiceRecorder::haltHardware() {
    maintenance.cancel();
    maintenance = {};
    if (input) {
        leaveInput(*input);
        input.reset();
    }
}

base::Task<ServerVoiceRecorder::Context> ServerVoiceRecorder::prepareRoute(json message, base::Url messageOrigin) {
    auto self = shared_from_this();
    if (!saveAgain()) throw failure(detail);
    const auto authorization = base::stringAt(message, "authorization");
    const auto client = base::stringAt(message, "client");
    std::optional<Context> destination;
    if (message.is_object() && message.contains("context")) destination = Context::decode(message["context"]);
    const bool validDestination = destination && client && destination->clientId == *client &&
                                  validID(destination->clientId) && validID(destination->focusId) &&
                                  validID(destination->destination);
    if (!authorization || !client || !validID(*client) || origin != messageOrigin || !validDestination) {
        throw failure(invalidDestinationText);
    }
    co_await authorize(*authorization, messageOrigin);
    if (uploadBlock && uploadBlock->principal == principal && base::stringAt(message, "action") != "start") {
        throw failure(creditText, 402);
    }
    co_return *destination;
}

void ServerVoiceRecorder::route(const Context& destination, ServerVoiceRecorder& source) {
    if (source.state_ != RecorderState::listening) throw failure(notReadyToMoveText);
    clearUploadBlock();
    if (&source == this && owner == destination.clientId && context && context->destination == destination.destination) {
        return;
    }
    // The new owner's records are written first; memory follows only once the move holds.
    auto moved = items;
    if (owner) {
        for (auto& item : moved) {
            if (item.principal == principal && item.context.clientId == *owner) item.context.clientId = destination.clientId;
        }
    }
    guardStoredRecords();
    files::write(directory / outboxFile, writeOutbox(moved), platform->writeOptions());

    if (&source != this) {
        const auto moving = base::Uuid::random();
        const auto id = base::Uuid::random();
        if (!inputSource) throw failure(VoiceAudioInput::recoveringText);
        // Subscribing before the source leaves keeps the shared input open across the move.
        const double rate = inputSource->subscribeRunning(id, receiveInput(id, moving));
        // A capture of this recorder's own ends first, with its speech stored and its subscription left.
        if (active()) finishRecording("", "route_moved");
        generation = moving;
        input = id;
        sampleRate = rate;
        accumulator = std::move(source.accumulator);
        source.accumulator = VoiceWindow();
        source.accumulator.rate = rate;
        source.accumulator.floor.reset();
        source.accumulator.clear();
        source.finishRecording("", "route_moved");
        source.forgetResume();
        connection = base::Uuid::random().text();
    }
    items = std::move(moved);
    owner = destination.clientId;
    context = destination;
    failureKind.clear();
    beginListening(generation);
}

base::Task<void> ServerVoiceRecorder::waitForForeground(base::Seconds seconds) {
    auto held = platform;
    const auto deadline = base::mainLoop().uptime() + seconds;
    while (!held->foreground() && base::mainLoop().uptime() < deadline) {
        try {
            co_await base::sleep(base::Seconds(0.1));
        } catch (const base::Cancelled&) {
            // A cancelled wait cannot sleep any more; checking on would only spin until the deadline.
            co_return;
        }
    }
}

json ServerVoiceRecorder::captureStatus() const {
    return {{"state", text(state_)}, {"message", detail}, {"failure_kind", failureKind}};
}

}  // namespace voice
