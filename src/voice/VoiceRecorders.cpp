#include "voice/VoiceRecorders.h"

namespace voice {

bool VoiceRecorders::isActive(const base::Url&) const { return false; }

std::vector<base::Url> VoiceRecorders::recordingOrigins() const { return {}; }

bool VoiceRecorders::busy() const { return false; }

bool VoiceRecorders::quietForRestart() const { return true; }

}  // namespace voice
