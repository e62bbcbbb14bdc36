/*
 * Keeps one recorder per server origin, made on first use, and passes messages and stops on to it.
 * Construction prepares the folder and reads back the stored pin; a failure to prepare is kept and
 * thrown by handle for each message. The recorders share one microphone input and report back
 * through closures that first check that this object still exists. Two small files in the folder,
 * the pin and the turned-off marker, carry state beyond the life of the object.
 */
#include "voice/VoiceRecorders.h"

#include <algorithm>
#include <exception>

#include "base/AtomicFile.h"
#include "base/Json.h"
#include "voice/LegacyOutboxMigration.h"
#include "voice/ServerDirectory.h"
#include "voice/ServerVoiceRecorder.h"
#include "voice/VoiceAudioInput.h"
#include "voice/VoiceFiles.h"

namespace voice {

namespace fs = std::filesystem;

namespace {

bool running(const base::Task<void>& task) { return task.valid() && !task.done(); }
bool running(const base::Task<nlohmann::json>& task) { return task.valid() && !task.done(); }

// An upload or a flag task still under way counts as busy even when the recorder is no longer
// active.
bool busyRecorder(const ServerVoiceRecorder& recorder) {
    return recorder.active() || running(recorder.upload) || running(recorder.flagTask);
}

// A listening recorder hearing only silence, with every clip transcribed and its last words long ago.
bool quiet(const ServerVoiceRecorder& recorder) {
    if (recorder.state() != RecorderState::listening || running(recorder.upload)) return false;
    if (recorder.accumulator.heard || recorder.clipWritesInFlight() > 0) return false;
    if (std::any_of(recorder.items.begin(), recorder.items.end(), [](const auto& item) { return item.pending(); })) {
        return false;
    }
    return base::mainLoop().now() - recorder.lastWords > VoiceRecorders::quietAfter;
}

}  // namespace

VoiceRecorders::VoiceRecorders(std::optional<fs::path> directory, Services services)
    : platform_(std::move(services.platform)),
      input_(std::move(services.input)),
      encoder_(std::move(services.encoder)),
      pathMonitor_(std::move(services.pathMonitor)),
      session_(std::move(services.session)),
      directory_(directory ? std::move(*directory) : platform_->defaultDirectory()) {
    // Audio is used only when no input was handed in; with neither, the recorders get a null
    // input.
    if (!input_ && services.audio) input_ = VoiceAudioInput::create(platform_, std::move(services.audio), openTimeout);
    prepare();
}

VoiceRecorders::~VoiceRecorders() = default;

// Never lets a base::Error or standard exception out of the constructor: a failure to set up the
// folder or migrate is stored for handle to report, and the pin is then not read at all.
void VoiceRecorders::prepare() {
    try {
        files::createDirectories(directory_, platform_->directoryAttributes());
        migrateLegacyOutbox(directory_, *platform_);
    } catch (const base::Error& error) {
        preparationError_ = error;
        return;
    } catch (const std::exception& error) {
        preparationError_ = ServerVoiceRecorder::failure(error.what());
        return;
    }
    // A pin that cannot be read back is only a lost hint about where dictation should follow; it
    // must not keep the user from dictating, so it goes.
    const auto path = directory_ / pinFile;
    try {
        auto text = base::readFile(path);
        // No text means no pin to restore and nothing to delete. A read that throws, or text that
        // does not parse or decode, goes on to the removal below.
        if (!text) return;
        auto value = base::parseJson(*text);
        if (auto pin = value ? NavigationPin::decode(*value) : std::nullopt) {
            navigationPin_ = std::move(*pin);
            return;
        }
    } catch (const base::Error&) {
    }
    try {
        files::remove(path);
    } catch (const base::Error&) {
    }
}

// Call only when preparationError_ is set, since it is dereferenced unchecked.
base::Error VoiceRecorders::preparationFailure() const {
    return ServerVoiceRecorder::failure(preparationPrefix + preparationError_->message());
}

base::Error VoiceRecorders::routeCancelled() { return base::Error(cancelledDomain, 1, routeCancelledText); }

base::Error VoiceRecorders::invalidPinValue() { return base::Error(codingDomain, invalidValueCode, pinValueText); }

fs::path VoiceRecorders::serverDirectory(const base::Url& origin) const { return voice::serverDirectory(directory_, origin); }

// Returns null for an origin without a recorder and never makes one, which lets stop and isActive
// ask without side effects.
std::shared_ptr<ServerVoiceRecorder> VoiceRecorders::existing(const base::Url& origin) const {
    for (const auto& [known, recorder] : recorders_) {
        if (known == origin) return recorder;
    }
    return nullptr;
}

std::shared_ptr<ServerVoiceRecorder> VoiceRecorders::recorder(const base::Url& origin) {
    if (auto found = existing(origin)) return found;
    auto made = ServerVoiceRecorder::create(serverDirectory(origin), origin,
                                            {platform_, encoder_, pathMonitor_ ? pathMonitor_() : nullptr,
                                             session_ ? session_() : nullptr, input_});
    // Recorders are shared and may outlive this object, so the callbacks test this token before
    // they touch the captured this.
    const std::weak_ptr<int> alive = alive_;
    // The diagnostics member is looked up at each call, so a handler assigned after the recorder
    // was made is still reached.
    made->diagnostics = [alive, this, origin](const nlohmann::json& record) {
        if (alive.expired() || !diagnostics) return;
        diagnostics(origin, record);
    };
    made->changed = [alive, this] {
        if (alive.expired() || !changed) return;
        changed();
    };
    // Added only after create has succeeded; if it throws, the next call for this origin tries
    // again.
    recorders_.emplace_back(origin, made);
    return made;
}

base::Task<nlohmann::json> VoiceRecorders::handle(nlohmann::json message, base::Url origin, bool allowStart,
                                                  std::function<bool()> validStart) {
    // Checked before the recorder is looked up, so none is made over a folder that could not be
    // prepared.
    if (preparationError_) throw preparationFailure();
    if (!validStart) validStart = [] { return true; };
    auto target = recorder(origin);
    co_return co_await target->handle(std::move(message), std::move(origin), allowStart, std::move(validStart));
}

// Without an origin this stops every recorder, otherwise only the one of that origin. The marker,
// the route and the pin are dealt with first, so they are updated even when no recorder exists for
// the origin.
base::Task<void> VoiceRecorders::stop(std::optional<base::Url> origin, std::string reason, std::string diagnosticReason) {
    if (diagnosticReason == "device_stop") setTurnedOff(true);
    // A stop for one server leaves a route intended for another alone.
    if (!origin || intentOrigin_ == origin) supersede(std::nullopt);
    try {
        // A pin file that cannot be deleted must not keep the recorders below from being stopped.
        if (!origin || (navigationPin_ && navigationPin_->origin == *origin)) savePin(std::nullopt);
    } catch (const base::Error&) {
    }
    if (!origin) {
        // The recorders of now; one made while this runs is not this stop's.
        const auto stopping = recorders_;
        for (const auto& [known, recorder] : stopping) recorder->finishRecording(reason, diagnosticReason);
    } else if (auto recorder = existing(*origin)) {
        recorder->finishRecording(reason, diagnosticReason);
    }
    co_return;
}

// The fresh random value makes every earlier copy of the generation compare unequal, even when the
// intent stays the same.
void VoiceRecorders::supersede(std::optional<base::Url> intent) {
    routeGeneration_ = base::Uuid::random();
    intentOrigin_ = std::move(intent);
}

// The state is the mere presence of the file, which is what turnedOff tests. Failures are
// swallowed, so a stop goes on when the marker cannot be written.
void VoiceRecorders::setTurnedOff(bool off) {
    try {
        if (off) {
            files::write(directory_ / turnedOffFile, "", platform_->writeOptions());
        } else {
            files::remove(directory_ / turnedOffFile);
        }
    } catch (const base::Error&) {
    }
}

bool VoiceRecorders::turnedOff() const {
    try {
        return files::exists(directory_ / turnedOffFile);
    } catch (const base::Error&) {
        // Unknown counts as off: better no resume offer than one against the user's stop.
        return true;
    }
}

// The file changes before the member, so when writing or deleting throws, navigationPin_ keeps its
// earlier value.
void VoiceRecorders::savePin(std::optional<NavigationPin> pin) {
    const auto path = directory_ / pinFile;
    if (pin) {
        files::write(path, base::dumpCompact(pin->encode()), platform_->writeOptions());
    } else if (files::exists(path)) {
        files::remove(path);
    }
    navigationPin_ = std::move(pin);
}

std::optional<NavigationPin> VoiceRecorders::currentPin() const {
    // The loop's clock counts seconds and the pin's limit milliseconds: at 1700.5 s the left side
    // is 1700500, and a pin valid until 1700500 has just expired. An expired pin is hidden here,
    // not deleted.
    if (navigationPin_ && base::mainLoop().now().count() * 1000.0 < navigationPin_->until) return navigationPin_;
    return std::nullopt;
}

// When several are active, the one made earliest wins, because recorders are appended in order of
// creation.
std::shared_ptr<ServerVoiceRecorder> VoiceRecorders::firstActive() const {
    for (const auto& [known, recorder] : recorders_) {
        if (recorder->active()) return recorder;
    }
    return nullptr;
}

bool VoiceRecorders::active() const { return firstActive() != nullptr; }

bool VoiceRecorders::isActive(const base::Url& origin) const {
    auto found = existing(origin);
    return found && found->active();
}

// Uses the wider busy test, so an origin that has stopped recording but is still uploading is
// listed too.
std::vector<base::Url> VoiceRecorders::recordingOrigins() const {
    std::vector<base::Url> origins;
    for (const auto& [known, recorder] : recorders_) {
        if (busyRecorder(*recorder)) origins.push_back(known);
    }
    return origins;
}

bool VoiceRecorders::busy() const {
    return std::any_of(recorders_.begin(), recorders_.end(), [](const auto& entry) { return busyRecorder(*entry.second); });
}

// Differs from the negation of busy in that a busy recorder passes if it is quiet. With no
// recorders at all the answer is true.
bool VoiceRecorders::quietForRestart() const {
    return std::all_of(recorders_.begin(), recorders_.end(), [](const auto& entry) {
        return !busyRecorder(*entry.second) || quiet(*entry.second);
    });
}

}  // namespace voice
