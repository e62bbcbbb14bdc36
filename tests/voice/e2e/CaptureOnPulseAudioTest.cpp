// A recorder on the real microphone stack: speech played into a private PulseAudio server is
// recorded through the shared input by a started capture, on the real main loop and clock, and
// stored as AAC clips, one per sentence.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/encoder/FfmpegClipEncoder.h"
#include "platform/linux/GLibLoop.h"
#include "platform/linux/LinuxMicrophone.h"
#include "platform/linux/PulseAudioSystem.h"
#include "support/PrivatePulseAudio.h"
#include "support/Speech.h"
#include "support/TempHome.h"
#include "support/TestUrl.h"
#include "voice/ServerVoiceRecorder.h"
#include "voice/VoiceAudioInput.h"

namespace {

namespace fs = std::filesystem;
using base::Seconds;
using nlohmann::json;
using testing_support::PrivatePulseAudio;
using voice::RecorderState;
using voice::ServerVoiceRecorder;

class CaptureOnPulseAudio : public testing::Test {
protected:
    CaptureOnPulseAudio() { base::setMainLoop(&loop_); }
    ~CaptureOnPulseAudio() override {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        base::setMainLoop(nullptr);
    }

    // Runs the main loop until `done` holds; the limit only guards against a hung test.
    bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Wakes the blocking iteration now and then so `done` is looked at even when nothing happens.
        const guint wake = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
        while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
        g_source_remove(wake);
        return done();
    }

    platform::linux_impl::GLibLoop loop_;
};

TEST_F(CaptureOnPulseAudio, AStartedCaptureStoresOneClipPerSpokenSentence) {
    testing_support::TempHome home;
    PrivatePulseAudio server;
    constexpr int rate = PrivatePulseAudio::rate;
    const auto& sentences = testing_support::dictatedSentences;
    const auto [stream, file] = testing_support::speakDictationToFile(home.root(), rate);
    ASSERT_FALSE(stream.empty()) << "espeak-ng and sox are in scripts/install-deps";

    auto microphone = std::make_shared<platform::LinuxMicrophone>();
    auto input = voice::VoiceAudioInput::create(microphone, std::make_shared<platform::PulseAudioSystem>(), Seconds(8.0));
    const auto folder = home.root() / "dictation" / "server";
    // No voice service: the clips stay in the outbox.
    auto recorder = ServerVoiceRecorder::create(
        folder, testing_support::url("https://voice.example"),
        {microphone, std::make_shared<platform::FfmpegClipEncoder>(), nullptr, nullptr, input});
    recorder->principal = "alice";
    std::vector<json> records;
    recorder->diagnostics = [&](const json& record) { records.push_back(record); };

    recorder->starting = ServerVoiceRecorder::startRequest(recorder, {}, "page1", {"page1", "composer", "chat:7"},
                                                           [] { return true; });
    auto started = recorder->starting;
    ASSERT_TRUE(runUntil([&] { return started.done(); }));
    ASSERT_FALSE(started.failed());
    ASSERT_EQ(recorder->state(), RecorderState::listening);
    EXPECT_EQ(recorder->sampleRate, rate);

    // The player runs at the sink's pace: as long as the stream lasts, in real time.
    std::atomic<bool> played = false;
    int status = -1;
    std::thread player([&] {
        status = server.play(file);
        played = true;
    });
    const bool finished = runUntil([&] { return played.load(); }, std::chrono::seconds(120));
    player.join();
    ASSERT_TRUE(finished);
    ASSERT_EQ(status, 0) << "pacat is in scripts/install-deps";
    // What pacat wrote last may still be in the sink's buffer.
    const auto tail = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    runUntil([&] { return std::chrono::steady_clock::now() >= tail; });
    EXPECT_EQ(recorder->state(), RecorderState::listening) << recorder->detail;
    EXPECT_EQ(recorder->detail, "Recording into the selected composer.") << "never reopened";

    recorder->finishRecording("", "page_stop");
    ASSERT_TRUE(runUntil([&] { return recorder->clipsWritten().done(); }));
    EXPECT_EQ(recorder->state(), RecorderState::completed);
    EXPECT_TRUE(input->listeners.empty());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["reason"], "page_stop");

    EXPECT_EQ(recorder->items.size(), sentences.size());
    std::vector<std::string> clips;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".m4a") clips.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(clips.size(), sentences.size());
    for (const auto& item : recorder->items) {
        EXPECT_NE(std::find(clips.begin(), clips.end(), item.file), clips.end()) << item.file;
        EXPECT_GT(item.ended - item.started, 1.0) << "a sentence lasts longer than a second";
        EXPECT_EQ(item.context.destination, "chat:7");
    }
    EXPECT_EQ(ServerVoiceRecorder::readOutbox([&] {
                  std::ifstream in(folder / "words.json");
                  return std::string(std::istreambuf_iterator<char>(in), {});
              }()),
              recorder->items);
}

}  // namespace
