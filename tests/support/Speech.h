#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// One sentence spoken by espeak-ng and resampled by sox to 32-bit float mono at `rate`, made in
// `folder` at run time. Empty when either program fails (both are in scripts/install-deps).
std::vector<float> speak(const std::filesystem::path& folder, const std::string& sentence, int index, int rate = 48000);

// Three sentences a dictation test speaks; each makes one clip.
inline const std::vector<std::string> dictatedSentences = {
    "Please send the quarterly report to the whole team.",
    "The weather looks bright and sunny today.",
    "Remind me to call the dentist tomorrow morning.",
};

// The sentences spoken one after another: a second of silence first, two seconds between and after.
// Empty when a sentence could not be spoken.
std::vector<float> speakWithPauses(const std::filesystem::path& folder, const std::vector<std::string>& sentences,
                                   int rate = 48000);

// Writes samples as a raw file of native 32-bit floats.
void writeRawSamples(const std::filesystem::path& file, const std::vector<float>& samples);

// The dictated sentences spoken with pauses and written as raw floats to "speech.f32" in `folder`,
// ready for a player. `samples` is empty, and nothing written, when a sentence could not be spoken.
struct SpokenFile {
    std::vector<float> samples;
    std::filesystem::path file;
};
SpokenFile speakDictationToFile(const std::filesystem::path& folder, int rate = 48000);

}  // namespace testing_support
