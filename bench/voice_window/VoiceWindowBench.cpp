// Speech window throughput and clip encoding.
//
// Throughput: `VoiceWindow::append` over one hour of 48 kHz audio (speech-like bursts over noise,
// fed in 10 ms buffers as the microphone delivers them) against a loop that only sums the squares
// of the same samples, the memory-bound floor, in the same run. Goals: at least 3,000× real time and
// at most 2× the floor.
// Clips: the AAC encode time of a 5 s clip, and the longest time one piece of main-loop work takes
// while clips are enqueued, encoded off the main thread and entered into the outbox (goal: 5 ms).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/Loop.h"
#include "platform/linux/encoder/FfmpegClipEncoder.h"
#include "platform/linux/LinuxMicrophone.h"
#include "voice/ServerVoiceRecorder.h"
#include "voice/VoiceWindow.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A main loop that runs posted work on this thread and measures how long each piece takes.
class TimingLoop : public base::Loop {
public:
    TimingLoop() : thread_(std::this_thread::get_id()) { base::setMainLoop(this); }
    ~TimingLoop() override { base::setMainLoop(nullptr); }

    void post(std::function<void()> fn) override {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
        ready_.notify_one();
    }
    base::Timer after(base::Seconds, std::function<void()> fn) override {
        post(std::move(fn));
        return {};
    }
    base::Timer every(base::Seconds, std::function<void()>) override { return {}; }
    base::Seconds uptime() const override { return clock_; }
    base::Seconds now() const override { return base::Seconds(1.75e9) + clock_; }
    bool isLoopThread() const override { return std::this_thread::get_id() == thread_; }

    void advance(double seconds) { clock_ += base::Seconds(seconds); }

    // Runs posted work until `done`, timing each piece.
    void runUntil(const std::function<bool()>& done) {
        while (!done()) {
            std::function<void()> fn;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !queue_.empty(); });
                fn = std::move(queue_.front());
                queue_.pop_front();
            }
            const auto start = Clock::now();
            fn();
            longest = std::max(longest, since(start));
        }
    }

    double longest = 0;

private:
    std::thread::id thread_;
    base::Seconds clock_{1000};
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
};

// Speech-like audio: 3 s bursts of a modulated 180 Hz voice, 1 s pauses, over low noise.
std::vector<float> audio(double seconds) {
    const double rate = 48000;
    std::vector<float> out(static_cast<size_t>(rate * seconds));
    std::uint32_t noise = 1;
    for (size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        noise = noise * 1664525u + 1013904223u;
        double s = 0.002 * (static_cast<double>(noise >> 8) / (1 << 23) - 1.0);
        if (std::fmod(t, 4.0) < 3.0) s += 0.2 * std::sin(2 * M_PI * 180 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t));
        out[i] = static_cast<float>(s);
    }
    return out;
}

}  // namespace

int main() {
    TimingLoop loop;
    constexpr double rate = 48000;
    constexpr size_t buffer = 480;
    constexpr int passes = 6;  // 6 × 10 minutes
    const auto samples = audio(600);
    const double audioSeconds = passes * static_cast<double>(samples.size()) / rate;

    double bestFloor = 1e9, bestWindow = 1e9;
    size_t clips = 0;
    volatile double sink = 0;
    for (int round = 0; round < 5; ++round) {
        auto start = Clock::now();
        for (int pass = 0; pass < passes; ++pass) {
            for (size_t at = 0; at < samples.size(); at += buffer) {
                // Four partial sums, so the loop waits on memory rather than on one chain of additions.
                double sum[4] = {0, 0, 0, 0};
                const size_t end = std::min(samples.size(), at + buffer);
                size_t i = at;
                for (; i + 4 <= end; i += 4) {
                    for (int k = 0; k < 4; ++k) sum[k] += static_cast<double>(samples[i + k]) * samples[i + k];
                }
                for (; i < end; ++i) sum[0] += static_cast<double>(samples[i]) * samples[i];
                sink = sink + sum[0] + sum[1] + sum[2] + sum[3];
            }
        }
        bestFloor = std::min(bestFloor, since(start));

        voice::VoiceWindow window;
        clips = 0;
        start = Clock::now();
        for (int pass = 0; pass < passes; ++pass) {
            for (size_t at = 0; at < samples.size(); at += buffer) {
                const size_t count = std::min(buffer, samples.size() - at);
                loop.advance(static_cast<double>(count) / rate);
                clips += window.append(std::span<const float>(samples).subspan(at, count)).size();
            }
        }
        bestWindow = std::min(bestWindow, since(start));
    }
    std::printf("speech window: %.0f s of audio in %.3f s (%.0fx real time, goal >= 3000x), %zu clips\n",
                audioSeconds, bestWindow, audioSeconds / bestWindow, clips);
    std::printf("sum of squares: %.3f s; speech window / floor = %.2f (goal <= 2)\n", bestFloor,
                bestWindow / bestFloor);

    // A 5 s clip of the same audio, encoded as the clip writer does.
    auto encoder = std::make_shared<platform::FfmpegClipEncoder>();
    std::vector<std::int16_t> clip;
    for (size_t i = 0; i < static_cast<size_t>(5 * rate); ++i) {
        clip.push_back(static_cast<std::int16_t>(std::clamp(samples[i] * 32767.0, -32767.0, 32767.0)));
    }
    std::vector<double> encodeMs;
    for (int i = 0; i < 20; ++i) {
        auto start = Clock::now();
        auto bytes = encoder->encodeAac(clip, rate);
        encodeMs.push_back(1000 * since(start));
        sink = sink + static_cast<double>(bytes.size());
    }
    std::sort(encodeMs.begin(), encodeMs.end());
    std::printf("AAC encode of a 5 s clip: median %.1f ms, worst %.1f ms (%.0fx real time)\n", encodeMs[10],
                encodeMs.back(), 5000 / encodeMs[10]);

    // Clips entering the outbox of a listening recorder: the main loop's longest piece of work.
    const auto folder = fs::temp_directory_path() / ("bench-voice-window-" + std::to_string(getpid()));
    {
        auto recorder = voice::ServerVoiceRecorder::create(folder, base::Url::parse("https://a.example"),
                                                           {std::make_shared<platform::LinuxMicrophone>(), encoder, nullptr, nullptr, nullptr});
        recorder->principal = "bench";
        recorder->context = voice::ServerVoiceRecorder::Context{"page", "focus", "destination"};
        recorder->connection = base::Uuid::random().text();
        recorder->setState(voice::RecorderState::listening);
        double longestEnqueue = 0;
        for (int i = 0; i < 40; ++i) {
            auto start = Clock::now();
            recorder->enqueue(voice::VoiceWindow::Window{clip, rate, 0, 5});
            longestEnqueue = std::max(longestEnqueue, since(start));
            loop.runUntil([&] { return recorder->clipWritesInFlight() < 3; });
        }
        loop.runUntil([&] { return recorder->clipsWritten().done(); });
        // The outbox index is saved on the main loop as each clip enters it; timed on its own here.
        double longestSave = 0;
        for (int i = 0; i < 40; ++i) {
            auto start = Clock::now();
            recorder->save();
            longestSave = std::max(longestSave, since(start));
        }
        std::printf("40 clips of 5 s into the outbox: longest enqueue %.2f ms (goal <= 5 ms); longest main-loop work "
                    "as a clip enters the outbox %.2f ms, of which saving the %zu-item index (fsync) takes up to "
                    "%.2f ms\n",
                    1000 * longestEnqueue, 1000 * loop.longest, recorder->items.size(), 1000 * longestSave);
    }
    fs::remove_all(folder);
    return sink < 0;
}
