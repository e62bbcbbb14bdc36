// Registry operations whose real bodies are being written; voice messages are refused until then.
#include "voice/ServerVoiceRecorder.h"
#include "voice/VoiceRecorders.h"

namespace voice {

VoiceRecorders::VoiceRecorders(std::optional<std::filesystem::path>, Services) {}
VoiceRecorders::~VoiceRecorders() = default;

base::Task<nlohmann::json> VoiceRecorders::handleNavigation(nlohmann::json, base::Url, bool, std::function<bool()>) {
    throw ServerVoiceRecorder::failure("Dictation is not available in this build.");
    co_return nlohmann::json{};
}
base::Task<nlohmann::json> VoiceRecorders::handle(nlohmann::json, base::Url, bool, std::function<bool()>) {
    throw ServerVoiceRecorder::failure("Dictation is not available in this build.");
    co_return nlohmann::json{};
}
bool VoiceRecorders::active() const { return false; }

}  // namespace voice
