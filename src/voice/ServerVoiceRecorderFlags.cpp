// Transcription flags: the review ring of the last two minutes of microphone audio, and the report
// of a wrong transcription that is saved before it is sent and sent again until the service has it.
#include <algorithm>
#include <cmath>

#include "BuildSettings.h"
#include "base/AtomicFile.h"
#include "base/Json.h"
#include "voice/ServerVoiceRecorder.h"
#include "voice/VoiceFiles.h"

namespace voice {

using nlohmann::json;

namespace {

constexpr double reviewRate = 16'000;
constexpr double reviewGap = 0.5;    // seconds between blocks after which the ring starts over
constexpr double reviewAge = 120;    // seconds after the last block in which a flag still takes it
constexpr base::Seconds flagTimeout{25};

// The flag saved earlier for the recorder's account, if it can be read back.
std::optional<ServerVoiceRecorder::SavedFlag> savedFlag(const ServerVoiceRecorder& recorder) {
    try {
        auto text = base::readFile(recorder.directory / ServerVoiceRecorder::flagFile);
        auto value = text ? base::parseJson(*text) : std::nullopt;
        auto saved = value ? ServerVoiceRecorder::SavedFlag::decode(*value) : std::nullopt;
        if (saved && saved->principal == recorder.principal) return saved;
    } catch (const base::Error&) {
        // An unreadable file is replaced by a new flag.
    }
    return std::nullopt;
}

// A new flag of the ring's recent audio, written to the folder before anything is sent.
ServerVoiceRecorder::SavedFlag newFlag(const ServerVoiceRecorder& recorder, const json& message) {
    const double now = base::mainLoop().now().count();
    const size_t taken = now - recorder.reviewEnded <= reviewAge ? recorder.reviewCount : 0;
    const double ended = taken > 0 ? recorder.reviewEnded : now;
    const double started = ended - static_cast<double>(taken) / reviewRate;

    json clips = json::array();
    for (const auto& entry : recorder.clipLog) clips.push_back(entry);
    json audio = json::array();
    if (taken > 0) {
        audio.push_back({{"started", started}, {"ended", ended}, {"sample_rate", 16000}, {"gate", "before_speech_gate"}});
    }
    const auto id = base::Uuid::random().text();
    const json evidence = {{"id", id},
                           {"started", started},
                           {"ended", ended},
                           {"connection_id", recorder.reviewConnection},
                           {"device", recorder.platform->device()},
                           {"capture_state", ServerVoiceRecorder::text(recorder.state())},
                           {"buffer_status", taken > 0 ? "saved" : "empty"},
                           {"session_id", base::stringAt(message, "session_id").value_or("")},
                           {"build", std::string(build::appVersion)},
                           {"clips", std::move(clips)},
                           {"gate", recorder.accumulator.reviewState()},
                           {"audio", std::move(audio)}};

    std::string wav;
    if (taken > 0) wav = VoiceWindow::Window{recorder.recentReview(taken), reviewRate, started, ended}.wav();
    ServerVoiceRecorder::SavedFlag flag{id, recorder.principal, base::dumpCompact(evidence), std::move(wav)};
    files::write(recorder.directory / ServerVoiceRecorder::flagFile, base::dumpCompact(flag.encode()),
                 recorder.platform->writeOptions());
    return flag;
}

std::string flagBody(const ServerVoiceRecorder::SavedFlag& flag, const std::string& boundary) {
    std::string body;
    body.reserve(flag.evidence.size() + flag.audio.size() + 256);
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"evidence\"\r\n\r\n";
    body += flag.evidence;
    if (!flag.audio.empty()) {
        body += "\r\n--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"recent.wav\""
                "\r\nContent-Type: audio/wav\r\n\r\n";
        body += flag.audio;
    }
    body += "\r\n--" + boundary + "--\r\n";
    return body;
}

base::Task<json> sendFlag(std::weak_ptr<ServerVoiceRecorder> weak, json message) {
    auto self = weak.lock();
    if (!self) throw base::Cancelled{};
    auto flag = savedFlag(*self);
    if (!flag) flag = newFlag(*self, message);
    const auto saved = self->directory / ServerVoiceRecorder::flagFile;

    const auto boundary = base::Uuid::random().text();
    auto sent = self->call("capture/flags", "POST", flagBody(*flag, boundary),
                           {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, flagTimeout);
    self.reset();
    auto reply = co_await sent;
    const bool confirmed = base::objectAt(reply.body, "flag") && base::stringAt(reply.body, "url");
    if (!confirmed) throw ServerVoiceRecorder::failure("The flag save returned no result. Tap Flag to retry.");
    // The service has the flag, so its saved copy goes even when the recorder went meanwhile.
    files::remove(saved);
    co_return reply.body;
}

}  // namespace

base::Task<json> ServerVoiceRecorder::flag(json message) {
    // Flags asked for while one is being sent share its outcome.
    if (flagTask.valid() && !flagTask.done()) {
        auto running = flagTask;
        co_return co_await running;
    }
    const std::weak_ptr<ServerVoiceRecorder> weak = weak_from_this();
    auto task = sendFlag(weak, std::move(message));
    flagTask = task;
    std::optional<json> result;
    std::exception_ptr error;
    try {
        result = co_await task;
    } catch (...) {
        error = std::current_exception();
    }
    // A newer flag may already run when this one's waiter goes on; only a finished one is cleared.
    if (auto self = weak.lock(); self && self->flagTask.done()) self->flagTask = {};
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
}

void ServerVoiceRecorder::keepReviewAudio(const std::vector<float>& samples, double rate) {
    const double now = base::mainLoop().now().count();
    if (now - reviewEnded > reviewGap) {
        reviewCount = 0;
        reviewPosition = 0;
    }
    // A rate that is not positive would never advance; the input refuses such formats anyway.
    if (rate > 0 && !samples.empty()) {
        const double step = rate / reviewRate;
        const size_t last = samples.size() - 1;
        const double count = static_cast<double>(samples.size());
        for (double k = 0; k * step < count; ++k) {
            const float x = samples[std::min(last, static_cast<size_t>(k * step))];
            std::int16_t value = 0;
            if (x >= 1.0f) {
                value = 32767;
            } else if (!std::isnan(x)) {
                value = static_cast<std::int16_t>(std::max(static_cast<double>(x), -1.0) * 32767);
            }
            reviewSamples[reviewPosition] = value;
            reviewPosition = (reviewPosition + 1) % reviewSize;
            reviewCount = std::min(reviewCount + 1, reviewSize);
        }
    }
    reviewEnded = now;
    reviewConnection = connection;
}

}  // namespace voice
