#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/Loop.h"
#include "platform/AudioEngine.h"

struct pa_context;
struct pa_stream;
struct pa_threaded_mainloop;

namespace platform {

// A PulseAudio record stream on the server's default source, with a connection and a threaded
// main loop of its own: mono 32-bit float samples at the source's rate, delivered on PulseAudio's
// thread as the source hands them over, in buffers of at most 2400 frames; the stream asks the
// source to run at that latency, so a new capture hears audio within about 50 ms. It reports a
// configuration change when its stream moves to another source, is suspended, or ends (also when
// the server dies: a later engine connects to the server anew).
class PulseAudioEngine : public AudioEngine {
public:
    // Called on PulseAudio's thread; it must only hand the engine on, never keep it alive there.
    using Changed = std::function<void(std::weak_ptr<AudioEngine> engine)>;

    // Connects to the server and reads its default source; throws base::Error (domain "PulseAudio")
    // when the server cannot be reached. A server without a source gives an empty input format.
    static std::shared_ptr<PulseAudioEngine> connect(Changed changed);

    explicit PulseAudioEngine(Changed changed);
    ~PulseAudioEngine() override;
    PulseAudioEngine(const PulseAudioEngine&) = delete;
    PulseAudioEngine& operator=(const PulseAudioEngine&) = delete;

    AudioFormat inputFormat() const override { return source_; }
    AudioFormat outputFormat() const override { return {source_.rate, source_.channels > 0 ? 1u : 0u}; }
    void start(Tap tap) override;
    void stop() override;
    bool isRunning() const override { return running_.load(); }

    // The time between two deliveries that the server granted the running stream (its fragment),
    // zero before the stream is ready. A new capture hears its first audio within about this long.
    base::Seconds fragment() const { return base::Seconds(fragment_.load()); }

    // The longest any call into an engine held up the main loop's thread, since the process
    // began: every call here waits for PulseAudio's thread, so the voice subsystem makes them on
    // threads of their own and this stays zero.
    static base::Seconds longestMainThreadWait();

private:
    void open();
    void closeStream();  // with the main loop locked
    [[noreturn]] void fail(const std::string& what);
    void report();

    static void contextState(pa_context* context, void* self);
    static void streamState(pa_stream* stream, void* self);
    static void streamRead(pa_stream* stream, size_t bytes, void* self);
    static void streamChanged(pa_stream* stream, void* self);

    Changed changed_;
    std::weak_ptr<AudioEngine> self_;
    std::mutex stopping_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    std::string sourceName_;
    AudioFormat source_;
    Tap tap_;
    std::atomic<bool> running_{false};
    std::atomic<double> fragment_{0};
};

}  // namespace platform
