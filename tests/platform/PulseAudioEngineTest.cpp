// The PulseAudio record stream against a private server: how soon a new capture is served, and
// what the engine does when its server dies and comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/Error.h"
#include "platform/linux/PulseAudioEngine.h"
#include "support/CommandOutput.h"
#include "support/PrivatePulseAudio.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::PrivatePulseAudio;

// The goal for a capture's first audio after its stream is ready.
constexpr base::Seconds promptly{0.3};

// The latency pactl reports as configured for the sink or source (`kind` "sinks" or "sources")
// of that name: the longest the server lets audio wait in it. Nothing when pactl cannot tell.
std::optional<base::Seconds> configuredLatency(const PrivatePulseAudio& server, const std::string& kind,
                                               const std::string& name) {
    const auto listing =
        testing_support::commandOutput(server.environment() + "pactl list " + kind + " 2>/dev/null");
    const auto at = listing.find("Name: " + name + "\n");
    if (at == std::string::npos) return std::nullopt;
    std::smatch match;
    const std::string rest = listing.substr(at);
    if (!std::regex_search(rest, match, std::regex("configured ([0-9]+) usec"))) return std::nullopt;
    return base::Seconds(std::stod(match[1]) / 1e6);
}

// The record streams that clients (not the server's own modules) have open, as pactl lists them.
std::vector<std::string> clientStreams(const PrivatePulseAudio& server) {
    const auto listing =
        testing_support::commandOutput(server.environment() + "pactl list source-outputs 2>/dev/null");
    std::vector<std::string> streams;
    for (size_t at = listing.find("Source Output #"); at != std::string::npos;) {
        const size_t next = listing.find("Source Output #", at + 1);
        auto block = listing.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (block.find("protocol-native") != std::string::npos) streams.push_back(std::move(block));
        at = next;
    }
    return streams;
}

// Notes when the first buffer of a capture arrives.
class FirstBuffer {
public:
    platform::AudioEngine::Tap tap() {
        return [this](std::vector<float> samples) {
            std::lock_guard lock(mutex_);
            if (!at_) at_ = Clock::now();
            count_ += samples.size();
            arrived_.notify_all();
        };
    }
    // Waits for audio; the limit only guards against a hung test.
    std::optional<Clock::time_point> wait() {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, 20s, [&] { return at_.has_value(); });
        return at_;
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::optional<Clock::time_point> at_;
    size_t count_ = 0;
};

// Five captures of one process, one after another: each is served at the pace of a sound card.
// The microphone is the monitor of a sink, which renders ahead by its configured latency and takes
// up a new stream's shorter one only at the end of what it rendered, so that latency must already
// be short when the stream comes; the server must grant the stream a short fragment and its source
// must run at it; and the stream must not start corked.
TEST(PulseAudioEngine, EveryCaptureOfARunIsServedPromptly) {
    PrivatePulseAudio server;
    for (int capture = 1; capture <= 5; ++capture) {
        SCOPED_TRACE(capture);
        const auto before = configuredLatency(server, "sinks", PrivatePulseAudio::sink);
        ASSERT_TRUE(before) << "pactl is in scripts/install-deps";
        EXPECT_LE(*before, promptly) << "how far ahead the sink renders when the stream comes";

        auto engine = platform::PulseAudioEngine::connect({});
        EXPECT_EQ(engine->inputFormat().rate, PrivatePulseAudio::rate);
        FirstBuffer first;
        engine->start(first.tap());
        const auto ready = Clock::now();
        EXPECT_GT(engine->fragment(), base::Seconds(0));
        EXPECT_LE(engine->fragment(), promptly) << "the fragment the server granted";
        const auto streams = clientStreams(server);
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_NE(streams[0].find("Corked: no"), std::string::npos) << streams[0];
        const auto running = configuredLatency(server, "sources", std::string(PrivatePulseAudio::sink) + ".monitor");
        ASSERT_TRUE(running);
        EXPECT_LE(*running, promptly) << "the microphone's latency while the stream runs";

        const auto arrived = first.wait();
        ASSERT_TRUE(arrived) << "no audio reached the tap";
        std::printf("capture %d: first audio %.3f s after the stream was ready\n", capture,
                    std::chrono::duration<double>(*arrived - ready).count());
        engine->stop();
        EXPECT_FALSE(engine->isRunning());
        EXPECT_EQ(engine->fragment(), base::Seconds(0));
    }
}

// The server dies under a running capture (SIGKILL) and is started again at the same socket: the
// engine reports the loss once and stops without hanging, no engine can be had while the server
// is gone, and a new one records from the restarted server.
TEST(PulseAudioEngine, AServerThatDiesIsReportedAndARestartedOneRecordsAgain) {
    PrivatePulseAudio server;
    std::mutex mutex;
    std::condition_variable reported;
    int reports = 0;
    auto engine = platform::PulseAudioEngine::connect([&](std::weak_ptr<platform::AudioEngine> changed) {
        EXPECT_TRUE(changed.lock());
        std::lock_guard lock(mutex);
        ++reports;
        reported.notify_all();
    });
    FirstBuffer first;
    engine->start(first.tap());
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(engine->isRunning());

    server.kill();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(reported.wait_for(lock, 20s, [&] { return reports > 0; })) << "the loss was not reported";
    }
    EXPECT_FALSE(engine->isRunning());
    engine->stop();
    engine->stop();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(reports, 1);
    }
    try {
        platform::PulseAudioEngine::connect({});
        ADD_FAILURE() << "an engine without a server";
    } catch (const base::Error& e) {
        EXPECT_EQ(e.domain(), "PulseAudio");
        EXPECT_NE(e.message().find("Could not connect to the sound server"), std::string::npos) << e.message();
    }

    server.restart();
    auto again = platform::PulseAudioEngine::connect({});
    FirstBuffer second;
    again->start(second.tap());
    ASSERT_TRUE(second.wait()) << "the restarted server's audio";
    EXPECT_TRUE(again->isRunning());
    again->stop();
}

}  // namespace
