/*
 * Follows dictated audio through the whole upload, from a window of samples to the words that come
 * back. A test schedules faults on the service if it wants them, enqueues generated tones, and
 * turns the loop with runUntil while the encoder and the network work in real time. Afterwards it
 * compares what both sides noted: the service its clips, requests and violations, the recorder its
 * items and the diagnostics gathered in finals_. Time limits are reached by advancing the manual
 * loop, so a 15-second wait costs no real time.
 */
#include <cmath>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VoiceService.h"
#include "support/FakeMicrophonePlatform.h"
#include "support/FakeNetworkPathMonitor.h"
#include "support/LoopbackHttpsServer.h"
#include "support/ManualLoop.h"
#include "support/TempHome.h"
#include "support/TestAuthority.h"
#include "support/TestUrl.h"
#include "platform/linux/CurlHttpClient.h"
#include "platform/linux/encoder/FfmpegClipEncoder.h"
#include "voice/ServerVoiceRecorder.h"

namespace {

namespace fs = std::filesystem;
using devstack::VoiceService;
using nlohmann::json;
using voice::RecorderState;
using voice::ServerVoiceRecorder;

// Real clips, encoded by FFmpeg, sent by curl over HTTPS to the devstack's voice service on
// loopback; waits between attempts run on virtual time.
class VoiceServiceLoopback : public testing::Test {
protected:
    VoiceServiceLoopback() {
        // Set before the HTTP client is created, so that the loopback server's certificate, issued
        // by the test authority, can be verified.
        setenv("QUILLON_EXTRA_CA_FILE", testing_support::TestAuthority::caCertificate().c_str(), 1);
        // The service's routes are in place before the server accepts connections, and the origin
        // is read only once the server runs.
        service_.mount(server_.raw());
        server_.start();
        recorder_ = ServerVoiceRecorder::create(
            folder_, testing_support::url(server_.origin()),
            {platform_, std::make_shared<platform::FfmpegClipEncoder>(),
             std::make_unique<testing_support::FakeNetworkPathMonitor>(),
             std::make_shared<platform::linux_impl::CurlHttpClient>(), nullptr});
        // Account and token match the pair service_ is built with; another account name would fail
        // the recorder's check of the reply.
        recorder_->principal = "alice";
        recorder_->token = "token-1";
        recorder_->owner = "page1";
        recorder_->context = ServerVoiceRecorder::Context{"page1", "composer", "chat:7"};
        recorder_->connection = base::Uuid::random().text();
        // Set directly, so no microphone start is needed before windows can be enqueued.
        recorder_->setState(RecorderState::listening);
        recorder_->diagnostics = [this](const json& record) {
            // Dropping the "starting" records leaves one record for each attempt that ended, which
            // the tests index in order.
            if (record["state"] != "starting") finals_.push_back(record);
        };
    }
    // Stalled requests are let go before the server stops, and the variable is removed so that
    // later tests in the process do not inherit it.
    ~VoiceServiceLoopback() override {
        service_.releaseStalls();
        server_.stop();
        unsetenv("QUILLON_EXTRA_CA_FILE");
    }

    // A sealed window holding `seconds` of a 440 Hz tone at 48 kHz.
    static voice::VoiceWindow::Window tone(double seconds) {
        std::vector<std::int16_t> samples(static_cast<size_t>(seconds * 48000));
        // A step of 0.0576 radians at 48,000 samples a second is 0.0576 * 48000 / 6.2832, or about
        // 440 Hz. The peak of 8000 stays well inside 16 bits.
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.0576));
        return {std::move(samples), 48000, 1'750'000'000, 1'750'000'000 + seconds};
    }

    // The check for an empty list matters: before the first clip is listed, none_of alone would
    // already say yes.
    bool allTranscribed() const {
        return !recorder_->items.empty() && std::ranges::none_of(recorder_->items, [](const auto& i) { return i.pending(); });
    }

    // Runs the loop until `done`, polling the real peer; no virtual time passes.
    void runUntil(const std::function<bool()>& done) {
        // Gives up after 3000 rounds of 5 ms, at least 15 seconds of real time.
        for (int i = 0; i < 3000 && !done(); ++i) {
            loop_.runUntilIdle();
            if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(done()) << "the exchange never ended";
    }

    testing_support::ManualLoop loop_;
    testing_support::TempHome home_;
    // Members are built in the order declared: the folder needs home_, and the platform below
    // needs the folder.
    fs::path folder_ = home_.root() / "dictation";
    std::shared_ptr<testing_support::FakeMicrophonePlatform> platform_ =
        std::make_shared<testing_support::FakeMicrophonePlatform>(folder_);
    testing_support::LoopbackHttpsServer server_;
    VoiceService service_{{"token-1", "alice", ""}};
    std::shared_ptr<ServerVoiceRecorder> recorder_;
    std::vector<json> finals_;
};

// What tests check a clip's end by: the service hears how long a real AAC clip runs on after its
// last sound, as it would for the same samples played.
TEST_F(VoiceServiceLoopback, TheServiceHearsHowLongAClipRunsOnAfterItsLastSound) {
    auto window = tone(1.0);
    // 48000 * 4 / 10 is 19,200 zero samples, or 0.4 seconds of silence, which makes the clip 1.4
    // seconds long.
    window.samples.resize(window.samples.size() + 48000 * 4 / 10, 0);
    std::vector<float> played;
    for (auto sample : window.samples) played.push_back(static_cast<float>(sample) / 32767.0f);
    recorder_->enqueue(window);
    runUntil([&] { return allTranscribed(); });

    const auto clips = service_.clips();
    ASSERT_EQ(clips.size(), 1u);
    // Refers into the local `clips`, which therefore has to outlive it.
    const auto& heard = clips.begin()->second;
    EXPECT_NEAR(heard.seconds, 1.4, 0.05);
    EXPECT_NEAR(heard.quietAtEnd, 0.4, 0.06) << "one 50 ms block and the encoder's edge";
    // The same samples measured without encoding, so a much tighter tolerance holds than for the
    // decoded clip.
    const auto measured = VoiceService::audioOf(played, 48000);
    EXPECT_NEAR(measured.seconds, 1.4, 0.001);
    EXPECT_NEAR(measured.quietAtEnd, 0.4, 0.001);
}

TEST_F(VoiceServiceLoopback, RealClipsComeBackAsWordsAfterABrokenConnection) {
    // One fault hits the first request alone; the later ones are served normally.
    service_.schedule({VoiceService::Fault::reset});
    recorder_->enqueue(tone(1.5));
    recorder_->enqueue(tone(0.8));
    // The size is checked as well, because a single listed and finished clip would already satisfy
    // allTranscribed.
    runUntil([&] { return recorder_->items.size() == 2 && allTranscribed(); });

    for (const auto& v : service_.violations()) ADD_FAILURE() << v;
    ASSERT_EQ(recorder_->items.size(), 2u);
    const auto first = recorder_->items[0];
    const auto second = recorder_->items[1];
    EXPECT_TRUE(first.file.ends_with(".m4a"));
    EXPECT_EQ((*first.segmentObject())["text"], VoiceService::words(first.id, 1.5));
    EXPECT_EQ((*second.segmentObject())["text"], VoiceService::words(second.id, 0.8));
    // Each clip is transcribed once, so the broken attempt did not count and the resend did not
    // double it.
    EXPECT_EQ(service_.transcribed(), (std::map<std::string, int>{{first.id, 1}, {second.id, 1}}));
    EXPECT_FALSE(fs::exists(folder_ / first.file));

    // The broken attempt, its resend, and the other clip.
    ASSERT_EQ(finals_.size(), 3u);
    EXPECT_EQ(finals_[0]["state"], "failed");
    EXPECT_EQ(finals_[0]["error_code"], -1005);
    EXPECT_EQ(finals_[0]["reason"], "network");
    // The resend went out at once on a fresh connection.
    const auto& resent = finals_[1];
    EXPECT_EQ(resent["state"], "completed");
    EXPECT_EQ(resent["attempt"], 2);
    EXPECT_EQ(resent["http_status"], 200);
    EXPECT_EQ(resent["network_protocol"], "http/1.1");
    EXPECT_EQ(resent["connection_reused"], false);
    EXPECT_THAT(resent["request_id"].get<std::string>(), testing::MatchesRegex("[0-9a-f]{32}"));
    for (const char* phase : {"clip_wait", "prepare", "request", "body_sent", "dns", "connect", "tls", "upload",
                              "first_byte", "download"}) {
        EXPECT_TRUE(resent["timings"].contains(phase)) << phase;
    }
    EXPECT_EQ(resent["timings"]["voice_body"], 2);
    EXPECT_EQ(resent["timings"]["voice_upstream"], 12);
    // The other clip travels on the connection the resend opened, so it has no TLS phase of its
    // own.
    EXPECT_EQ(finals_[2]["connection_reused"], true);
    EXPECT_FALSE(finals_[2]["timings"].contains("tls"));
}

TEST_F(VoiceServiceLoopback, AStalledServiceIsGivenFifteenSecondsAndARefusedSignInStopsTheSession) {
    // Faults are used up in order: the first request stalls and its resend is refused.
    service_.schedule({VoiceService::Fault::stall, VoiceService::Fault::unauthorized});
    recorder_->enqueue(tone(1));
    // The request must have reached the service before virtual time moves.
    runUntil([&] { return service_.requests() == 1; });
    // At 14.9 seconds nothing may be resent yet; the next 0.1 completes the 15 and ends the
    // attempt.
    loop_.advance(base::Seconds(14.9));
    EXPECT_EQ(service_.requests(), 1);
    loop_.advance(base::Seconds(0.1));
    // Resent at once, and refused.
    runUntil([&] { return recorder_->state() == RecorderState::failed; });
    EXPECT_EQ(recorder_->detail, "Your voice sign-in expired.");
    ASSERT_EQ(recorder_->items.size(), 1u);
    // A refused sign-in loses no audio: the clip stays pending and its file stays on disk.
    EXPECT_TRUE(recorder_->items[0].pending());
    EXPECT_TRUE(fs::exists(folder_ / recorder_->items[0].file));
    ASSERT_GE(finals_.size(), 2u);
    EXPECT_EQ(finals_[0]["reason"], "deadline");
    EXPECT_EQ(finals_[1]["http_status"], 401);
    EXPECT_TRUE(service_.violations().empty());
}

}  // namespace
