// The speech window against real speech: sentences synthesized at run time, with silences and
// background noise between them, must come out as one clip per sentence.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ManualLoop.h"
#include "support/Speech.h"
#include "support/TempHome.h"
#include "voice/VoiceWindow.h"

namespace {

using testing_support::ManualLoop;
using voice::VoiceWindow;

constexpr double rate = 48000;
constexpr double pause = 2.0;  // seconds of noise before, between and after the sentences

// Uniform noise of the given peak, the same on every run.
struct Noise {
    std::uint32_t state = 12345;
    float peak;
    float next() {
        state = state * 1664525u + 1013904223u;
        return peak * (static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f);
    }
};

TEST(SpeechWindowOnSpeech, OneClipPerSentenceOverBackgroundNoise) {
    testing_support::TempHome home;
    const std::vector<std::string> sentences = {
        "Please send the quarterly report to the whole team.",
        "The weather looks bright and sunny today.",
        "Remind me to call the dentist tomorrow morning.",
    };
    std::vector<std::vector<float>> spoken;
    for (size_t i = 0; i < sentences.size(); ++i) {
        spoken.push_back(testing_support::speak(home.root(), sentences[i], static_cast<int>(i)));
        ASSERT_GT(spoken.back().size(), static_cast<size_t>(rate)) << "espeak-ng and sox are in scripts/install-deps";
    }

    for (float peak : {0.0f, 0.002f, 0.01f}) {
        SCOPED_TRACE(testing::Message() << "noise peak " << peak);
        ManualLoop loop;
        const double began = loop.now().count();
        Noise noise{.peak = peak};
        std::vector<float> stream;
        std::vector<std::pair<double, double>> said;  // seconds into the stream
        auto silence = [&] {
            for (int i = 0; i < static_cast<int>(pause * rate); ++i) stream.push_back(noise.next());
        };
        silence();
        for (const auto& sentence : spoken) {
            const double start = static_cast<double>(stream.size()) / rate;
            for (float s : sentence) stream.push_back(s + noise.next());
            said.emplace_back(start, static_cast<double>(stream.size()) / rate);
            silence();
        }

        VoiceWindow window;
        std::vector<VoiceWindow::Window> clips;
        constexpr size_t buffer = 480;  // 10 ms, as the microphone delivers it
        for (size_t at = 0; at < stream.size(); at += buffer) {
            const size_t count = std::min(buffer, stream.size() - at);
            loop.advance(base::Seconds(static_cast<double>(count) / rate));
            for (auto& clip : window.append(std::span<const float>(stream).subspan(at, count))) {
                clips.push_back(std::move(clip));
            }
        }

        ASSERT_EQ(clips.size(), said.size());
        for (size_t i = 0; i < clips.size(); ++i) {
            SCOPED_TRACE(i);
            const double ended = clips[i].ended - began;
            const double next = i + 1 < said.size() ? said[i + 1].first : static_cast<double>(stream.size()) / rate;
            // Sealed in the pause after its own sentence, holding all of it.
            EXPECT_GT(ended, said[i].second);
            EXPECT_LT(ended, next);
            EXPECT_LE(clips[i].started - began, said[i].first);
            EXPECT_GE(static_cast<double>(clips[i].samples.size()) / rate, said[i].second - said[i].first);
            EXPECT_EQ(clips[i].rate, rate);
        }
    }
}

}  // namespace
