// A recorder on the real microphone stack: speech played into a private PulseAudio server is
// recorded through the shared input by a started capture, on the real main loop and clock, and
// stored as AAC clips, one per sentence; the server dies during a dictation and comes back.
#include <glib.h>
#include <gmock/gmock.h>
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
#include "platform/linux/PulseAudioEngine.h"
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

    // A recorder on the real microphone, shared input and AAC encoder, with no voice service, so
    // its clips stay in the outbox.
    struct Recording {
        fs::path folder;
        std::shared_ptr<voice::VoiceAudioInput> input;
        std::shared_ptr<ServerVoiceRecorder> recorder;
        std::vector<json> records;  // the recorder's diagnostics
    };

    // Starts a capture of `recording` into `folder` and runs the loop until it has started.
    void startRecording(Recording& recording, fs::path folder) {
        auto microphone = std::make_shared<platform::LinuxMicrophone>();
        recording.folder = std::move(folder);
        recording.input =
            voice::VoiceAudioInput::create(microphone, std::make_shared<platform::PulseAudioSystem>(), Seconds(8.0));
        auto& recorder = recording.recorder = ServerVoiceRecorder::create(
            recording.folder, testing_support::url("https://voice.example"),
            {microphone, std::make_shared<platform::FfmpegClipEncoder>(), nullptr, nullptr, recording.input});
        recorder->principal = "alice";
        recorder->diagnostics = [&records = recording.records](const json& record) { records.push_back(record); };
        recorder->starting = ServerVoiceRecorder::startRequest(recorder, {}, "page1", {"page1", "composer", "chat:7"},
                                                               [] { return true; });
        auto started = recorder->starting;
        ASSERT_TRUE(runUntil([&] { return started.done(); }));
        ASSERT_FALSE(started.failed());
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

    Recording recording;
    startRecording(recording, home.root() / "dictation" / "server");
    if (HasFatalFailure()) return;
    const auto& [folder, input, recorder, records] = recording;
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

// The sound server is killed right after a sentence, before the quiet that would end its clip,
// and started again: the sentence is stored when the stream ends, the page reads that the
// microphone stopped, the input finds the restarted server on its own retries, and the next
// sentence makes a clip of its own. The main loop never waits on PulseAudio's thread.
TEST_F(CaptureOnPulseAudio, ASoundServerThatDiesAndComesBackLosesNoHeardSpeech) {
    testing_support::TempHome home;
    PrivatePulseAudio server;
    constexpr int rate = PrivatePulseAudio::rate;
    const auto& sentences = testing_support::dictatedSentences;
    std::vector<fs::path> files;
    for (int i = 0; i < 2; ++i) {
        auto spoken = testing_support::speak(home.root(), sentences[i], i, rate);
        ASSERT_GT(spoken.size(), static_cast<size_t>(rate)) << "espeak-ng and sox are in scripts/install-deps";
        files.push_back(home.root() / ("sentence-" + std::to_string(i) + ".f32"));
        testing_support::writeRawSamples(files.back(), spoken);
    }

    Recording recording;
    startRecording(recording, home.root() / "dictation" / "server");
    if (HasFatalFailure()) return;
    const auto& [folder, input, recorder, records] = recording;

    const auto say = [&](const fs::path& file) {
        std::atomic<bool> played = false;
        int status = -1;
        std::thread player([&] {
            status = server.play(file);
            played = true;
        });
        const bool finished = runUntil([&] { return played.load(); }, std::chrono::seconds(60));
        player.join();
        ASSERT_TRUE(finished);
        ASSERT_EQ(status, 0) << "pacat is in scripts/install-deps";
    };
    say(files[0]);
    ASSERT_TRUE(runUntil([&] { return recorder->accumulator.heard; })) << "the sentence is being heard";

    server.kill();
    ASSERT_TRUE(runUntil([&] { return recorder->detail == ServerVoiceRecorder::reopeningText; }, std::chrono::seconds(20)))
        << recorder->detail;
    EXPECT_EQ(recorder->state(), RecorderState::listening);
    ASSERT_TRUE(runUntil([&] { return recorder->clipsWritten().done() && recorder->items.size() == 1; }))
        << "the sentence heard before the death is a clip";
    EXPECT_TRUE(fs::exists(folder / recorder->items[0].file));
    EXPECT_GT(recorder->items[0].ended - recorder->items[0].started, 1.0);

    server.restart();
    ASSERT_TRUE(runUntil([&] { return input->engine && input->engine->isRunning(); }, std::chrono::seconds(40)))
        << "the input finds the restarted server";
    say(files[1]);
    ASSERT_TRUE(runUntil([&] { return recorder->accumulator.heard || recorder->items.size() == 2; }));
    EXPECT_EQ(recorder->state(), RecorderState::listening);
    EXPECT_THAT(recorder->detail, testing::StartsWith("Recording into the selected composer. Reopened the microphone after "));

    recorder->finishRecording("", "page_stop");
    ASSERT_TRUE(runUntil([&] { return recorder->clipsWritten().done(); }));
    ASSERT_EQ(recorder->items.size(), 2u) << "one clip per sentence, the outage between them";
    EXPECT_GT(recorder->items[1].started, recorder->items[0].ended);
    EXPECT_TRUE(input->listeners.empty());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["reason"], "page_stop");
    EXPECT_LE(platform::PulseAudioEngine::longestMainThreadWait(), Seconds(0.005))
        << "the main loop waited on PulseAudio's thread";
}

}  // namespace
