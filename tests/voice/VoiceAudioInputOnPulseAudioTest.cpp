// The shared input over a real PulseAudio server: speech played into a private server's null sink
// is recorded through its monitor, the default source, and the speech window finds every sentence.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/LinuxMicrophone.h"
#include "platform/linux/PulseAudioSystem.h"
#include "support/ManualLoop.h"
#include "support/PrivatePulseAudio.h"
#include "support/Speech.h"
#include "support/TempHome.h"
#include "voice/VoiceAudioInput.h"
#include "voice/VoiceWindow.h"

namespace {

using base::Seconds;
using testing_support::ManualLoop;
using testing_support::PrivatePulseAudio;
using voice::VoiceAudioInput;

TEST(AudioInputOnPulseAudio, RecordsSpeechPlayedIntoTheServer) {
    testing_support::TempHome home;
    PrivatePulseAudio server;
    constexpr int rate = PrivatePulseAudio::rate;
    const auto& sentences = testing_support::dictatedSentences;
    const auto [stream, file] = testing_support::speakDictationToFile(home.root(), rate);
    ASSERT_FALSE(stream.empty()) << "espeak-ng and sox are in scripts/install-deps";

    ManualLoop loop;
    auto input = VoiceAudioInput::create(std::make_shared<platform::LinuxMicrophone>(),
                                         std::make_shared<platform::PulseAudioSystem>(), Seconds(8.0));
    std::vector<float> recorded;
    std::vector<double> rates;
    const auto id = base::Uuid::random();
    input->listeners[id] = [&](const std::vector<float>& samples, double at) {
        recorded.insert(recorded.end(), samples.begin(), samples.end());
        rates.push_back(at);
    };
    auto opened = input->open();
    ASSERT_TRUE(loop.runUntil([&] { return opened.done(); }));
    ASSERT_FALSE(opened.failed());
    EXPECT_EQ(opened.get(), rate);
    ASSERT_NE(input->engine, nullptr);
    EXPECT_TRUE(input->engine->isRunning());

    // The player runs at the sink's pace: as long as the stream lasts, in real time.
    std::atomic<bool> played = false;
    int status = -1;
    std::thread player([&] {
        status = server.play(file);
        played = true;
        loop.post([] {});
    });
    const bool finished = loop.runUntil([&] { return played.load(); }, std::chrono::seconds(120));
    player.join();
    ASSERT_TRUE(finished);
    ASSERT_EQ(status, 0) << "pacat is in scripts/install-deps";
    // What pacat wrote last may still be in the sink's buffer: record half a second more.
    const size_t tail = recorded.size() + rate / 2;
    ASSERT_TRUE(loop.runUntil([&] { return recorded.size() >= tail; }));

    auto engine = input->engine;
    input->unsubscribe(id);
    engine->stop();  // the release thread may still be on its way; stopping twice is harmless
    EXPECT_FALSE(engine->isRunning());
    ASSERT_FALSE(rates.empty());
    for (double at : rates) EXPECT_EQ(at, rate);
    EXPECT_GE(recorded.size(), stream.size()) << "everything played was recorded";

    voice::VoiceWindow window;
    window.rate = rate;
    std::vector<voice::VoiceWindow::Window> clips;
    constexpr size_t buffer = 2400;
    for (size_t at = 0; at < recorded.size(); at += buffer) {
        const size_t count = std::min(buffer, recorded.size() - at);
        loop.advance(Seconds(static_cast<double>(count) / rate));
        for (auto& clip : window.append(std::span<const float>(recorded).subspan(at, count))) {
            clips.push_back(std::move(clip));
        }
    }
    EXPECT_EQ(clips.size(), sentences.size());
}

}  // namespace
