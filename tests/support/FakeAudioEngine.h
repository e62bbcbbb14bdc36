#pragma once

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/Error.h"
#include "base/Loop.h"
#include "platform/AudioEngine.h"

namespace testing_support {

// An engine fed by the test: `play` hands samples to the tap in buffers of 2400 frames, as the
// audio thread would, from the calling thread. Stopping it is recorded and wakes the main loop, so
// a test can wait for a release made on another thread.
class FakeAudioEngine : public platform::AudioEngine {
public:
    static constexpr size_t bufferFrames = 2400;

    FakeAudioEngine(platform::AudioFormat input, platform::AudioFormat output, std::optional<base::Error> startError)
        : input_(input), output_(output), startError_(std::move(startError)) {}

    platform::AudioFormat inputFormat() const override { return input_; }
    platform::AudioFormat outputFormat() const override { return output_; }
    void start(Tap tap) override {
        if (startError_) throw *startError_;
        std::lock_guard lock(mutex_);
        tap_ = std::move(tap);
        running_ = true;
    }
    void stop() override {
        {
            std::lock_guard lock(mutex_);
            tap_ = nullptr;
            running_ = false;
        }
        ++stops_;
        if (auto* loop = base::tryMainLoop()) loop->post([] {});
    }
    bool isRunning() const override { return running_; }

    // Delivers `samples` to the tap while it is installed.
    void play(std::span<const float> samples) {
        for (size_t at = 0; at < samples.size(); at += bufferFrames) {
            const auto part = samples.subspan(at, std::min(bufferFrames, samples.size() - at));
            std::lock_guard lock(mutex_);
            if (tap_) tap_(std::vector<float>(part.begin(), part.end()));
        }
    }
    // Delivers the 32-bit float samples of a raw file.
    void playFile(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<float> samples(bytes.size() / sizeof(float));
        std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
        play(samples);
    }
    // The capture ends on its own, as when its microphone goes away.
    void lose() { running_ = false; }

    bool stopped() const { return stops_ > 0; }
    int stops() const { return stops_; }

private:
    platform::AudioFormat input_, output_;
    std::optional<base::Error> startError_;
    std::mutex mutex_;
    Tap tap_;
    std::atomic<bool> running_{false};
    std::atomic<int> stops_{0};
};

}  // namespace testing_support
