// The shared input over a real PulseAudio server: speech played into a private server's null sink
// is recorded through its monitor, the default source, and the speech window finds every sentence;
// the server dies under the input and comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/LinuxMicrophone.h"
#include "platform/linux/PulseAudioEngine.h"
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
    // The release thread may still be on its way; stopping twice is harmless. Off the main thread,
    // where the voice subsystem never waits for PulseAudio.
    std::thread([engine] { engine->stop(); }).join();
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

// The server is killed while the input records and started again at its socket: the listener
// hears at once that the stream ended, the input keeps trying on its one-second retries without
// holding up the main thread, and audio comes again from the restarted server.
TEST(AudioInputOnPulseAudio, FollowsTheServerThroughItsDeathWithoutWaitingOnTheMainThread) {
    PrivatePulseAudio server;
    ManualLoop loop;
    auto input = VoiceAudioInput::create(std::make_shared<platform::LinuxMicrophone>(),
                                         std::make_shared<platform::PulseAudioSystem>(), Seconds(8.0));
    size_t samples = 0, ends = 0;
    const auto id = base::Uuid::random();
    input->listeners[id] = [&](const std::vector<float>& buffer, double) {
        if (buffer.empty()) {
            ++ends;
        } else {
            samples += buffer.size();
        }
    };
    auto opened = input->open();
    ASSERT_TRUE(loop.runUntil([&] { return opened.done(); }));
    ASSERT_FALSE(opened.failed());
    ASSERT_TRUE(loop.runUntil([&] { return samples > 0; })) << "audio before the death";

    server.kill();
    ASSERT_TRUE(loop.runUntil([&] { return ends > 0; }, std::chrono::seconds(20))) << "the end of the stream";
    EXPECT_EQ(ends, 1u);
    const auto lost = input->engine;
    EXPECT_FALSE(lost && lost->isRunning());

    // A few attempts find no server; the retries are a second apart on the main loop's clock.
    const auto gone = input->opening;
    ASSERT_TRUE(gone.valid()) << "the input reopens";
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(loop.runUntil([&] {
            const auto due = loop.nextDue();
            return gone.done() || (due && *due <= loop.uptime() + Seconds(1.0));
        }));
        loop.advance(Seconds(1.0));
    }
    EXPECT_FALSE(gone.done()) << "still trying";
    EXPECT_EQ(input->engine, nullptr);

    server.restart();
    const size_t before = samples;
    for (int turns = 0; turns < 30 && !(input->engine && input->engine->isRunning()); ++turns) {
        ASSERT_TRUE(loop.runUntil([&] {
            const auto due = loop.nextDue();
            return (input->engine && input->engine->isRunning()) || (due && *due <= loop.uptime() + Seconds(1.0));
        }));
        if (!input->engine) loop.advance(Seconds(1.0));
    }
    ASSERT_TRUE(input->engine && input->engine->isRunning()) << "the restarted server's stream";
    ASSERT_TRUE(loop.runUntil([&] { return samples > before; })) << "audio after the restart";
    EXPECT_FALSE(gone.failed());

    auto engine = input->engine;
    input->unsubscribe(id);
    std::thread([engine] { engine->stop(); }).join();
    EXPECT_LE(platform::PulseAudioEngine::longestMainThreadWait(), Seconds(0.005))
        << "the main thread waited on PulseAudio's thread";
}

}  // namespace
