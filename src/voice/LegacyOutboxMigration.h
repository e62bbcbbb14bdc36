#pragma once

#include <filesystem>

#include "platform/MicrophonePlatform.h"

namespace voice {

// Moves the outbox of the older single-server layout ("words.json", "resume.json" and the clip
// files directly in the dictation folder `directory`) into the per-server folders. Items merge by
// id and clip files are copied only when missing, so a migration that failed part-way is taken up
// again by the next one without duplicates; the old files go only once their stage completed.
// Does nothing when nothing of the old layout is there; throws the error of the step that failed.
void migrateLegacyOutbox(const std::filesystem::path& directory, const platform::MicrophonePlatform& platform);

}  // namespace voice
