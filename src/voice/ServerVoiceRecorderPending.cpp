// Operations whose real bodies are being written; each is refused until then.
#include "voice/ServerVoiceRecorder.h"

namespace voice {

namespace {
base::Error pending() { return ServerVoiceRecorder::failure("Dictation is not available in this build."); }
}  // namespace

base::Task<nlohmann::json> ServerVoiceRecorder::handle(nlohmann::json, base::Url, bool, std::function<bool()>) {
    throw pending();
    co_return nlohmann::json{};
}
base::Task<nlohmann::json> ServerVoiceRecorder::flag(nlohmann::json) {
    throw pending();
    co_return nlohmann::json{};
}
void ServerVoiceRecorder::keepReviewAudio(const std::vector<float>&, double) {}

}  // namespace voice
