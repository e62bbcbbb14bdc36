#include "voice/VoiceRecorders.h"

namespace voice {

bool VoiceRecorders::isActive(const base::Url&) const { return false; }

std::vector<base::Url> VoiceRecorders::recordingOrigins() const { return {}; }

bool VoiceRecorders::busy() const { return false; }

bool VoiceRecorders::quietForRestart() const { return true; }

base::Task<void> VoiceRecorders::stop(std::optional<base::Url>, std::string, std::string) { co_return; }

}  // namespace voice
