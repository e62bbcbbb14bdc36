// Operations whose real bodies are being written; each is refused until then.
#include "voice/ServerVoiceRecorder.h"

namespace voice {

namespace {
base::Error pending() { return ServerVoiceRecorder::failure("Dictation is not available in this build."); }
}  // namespace

base::Task<void> ServerVoiceRecorder::startRequest(std::weak_ptr<ServerVoiceRecorder>, base::Task<void>, std::string,
                                                   Context, std::function<bool()>) {
    throw pending();
    co_return;
}
base::Task<void> ServerVoiceRecorder::start(Context, std::function<bool()>) {
    throw pending();
    co_return;
}
void ServerVoiceRecorder::beginListening(base::Uuid) {}
base::Task<ServerVoiceRecorder::Context> ServerVoiceRecorder::prepareRoute(nlohmann::json, base::Url) {
    throw pending();
    co_return Context{};
}
void ServerVoiceRecorder::route(const Context&, ServerVoiceRecorder&) { throw pending(); }
base::Task<void> ServerVoiceRecorder::waitForForeground(base::Seconds) { co_return; }
nlohmann::json ServerVoiceRecorder::captureStatus() const {
    return {{"state", text(state())}, {"message", detail}, {"failure_kind", failureKind}};
}

}  // namespace voice
