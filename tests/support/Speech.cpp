/*
 * Makes speech for tests by running external programs and hands it on as 32-bit float samples. One
 * sentence passes through a WAV and a raw file, both named by the sentence's index and left in the
 * folder, and the raw file is read back. The longer calls join such clips with silence and can
 * store the stream. A failure travels up as an empty vector.
 */
#include "support/Speech.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace testing_support {

std::vector<float> speak(const std::filesystem::path& folder, const std::string& sentence, int index, int rate) {
    const auto wav = folder / ("sentence" + std::to_string(index) + ".wav");
    const auto raw = folder / ("sentence" + std::to_string(index) + ".f32");
    // The single quotes keep spaces together for the shell, so neither the paths nor the sentence
    // may hold a single quote.
    const std::string command = "espeak-ng -w '" + wav.string() + "' '" + sentence + "' && sox '" + wav.string() +
                                "' -t raw -e floating-point -b 32 -c 1 -r " + std::to_string(rate) + " '" +
                                raw.string() + "'";
    if (std::system(command.c_str()) != 0) return {};
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The division drops a partial last sample: 10 bytes give 2 samples, and 8 bytes are copied.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

std::vector<float> speakWithPauses(const std::filesystem::path& folder, const std::vector<std::string>& sentences,
                                   int rate) {
    std::vector<float> stream(rate, 0.0f);
    for (size_t i = 0; i < sentences.size(); ++i) {
        const auto spoken = speak(folder, sentences[i], static_cast<int>(i), rate);
        // A clip of one second or less counts as failed speech.
        if (spoken.size() <= static_cast<size_t>(rate)) return {};
        stream.insert(stream.end(), spoken.begin(), spoken.end());
        stream.insert(stream.end(), 2 * static_cast<size_t>(rate), 0.0f);
    }
    return stream;
}

void writeRawSamples(const std::filesystem::path& file, const std::vector<float>& samples) {
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
}

SpokenFile speakDictationToFile(const std::filesystem::path& folder, int rate) {
    SpokenFile spoken{speakWithPauses(folder, dictatedSentences, rate), folder / "speech.f32"};
    if (!spoken.samples.empty()) writeRawSamples(spoken.file, spoken.samples);
    return spoken;
}

}  // namespace testing_support
