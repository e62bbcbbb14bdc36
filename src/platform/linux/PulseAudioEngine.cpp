/*
 * Records from a PulseAudio source through a threaded main loop that each engine owns. connect()
 * makes the engine, and open() starts the loop's thread, waits for the context and looks up the
 * default source; start() then adds a record stream at that source's rate, and stop() takes
 * everything down. The calling thread sleeps in pa_threaded_mainloop_wait while callbacks on
 * PulseAudio's thread signal each change of state. Those callbacks run with the loop's lock held,
 * which also guards the context, the stream and the tap. After stop() an engine cannot start
 * again.
 */
#include "platform/linux/PulseAudioEngine.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "base/Error.h"
#include "platform/linux/SharedLibrary.h"

namespace platform {

namespace {

constexpr const char* domain = "PulseAudio";
// The tap's buffer size, as the voice subsystem asks for it: 50 ms at 48 kHz.
constexpr uint32_t bufferFrames = 2400;

// The client library is loaded by the first engine, so that a start without dictation does not load
// it and the sound-file and codec libraries it brings.
#define QUILLON_PULSE_FUNCTIONS(X) \
    X(pa_context_connect) \
    X(pa_context_disconnect) \
    X(pa_context_errno) \
    X(pa_context_get_source_info_by_name) \
    X(pa_context_get_state) \
    X(pa_context_new) \
    X(pa_context_set_state_callback) \
    X(pa_context_unref) \
    X(pa_operation_get_state) \
    X(pa_operation_unref) \
    X(pa_sample_spec_valid) \
    X(pa_stream_connect_record) \
    X(pa_stream_disconnect) \
    X(pa_stream_drop) \
    X(pa_stream_get_buffer_attr) \
    X(pa_stream_get_state) \
    X(pa_stream_new) \
    X(pa_stream_peek) \
    X(pa_stream_readable_size) \
    X(pa_stream_set_moved_callback) \
    X(pa_stream_set_read_callback) \
    X(pa_stream_set_state_callback) \
    X(pa_stream_set_suspended_callback) \
    X(pa_stream_unref) \
    X(pa_strerror) \
    X(pa_threaded_mainloop_free) \
    X(pa_threaded_mainloop_get_api) \
    X(pa_threaded_mainloop_lock) \
    X(pa_threaded_mainloop_new) \
    X(pa_threaded_mainloop_signal) \
    X(pa_threaded_mainloop_start) \
    X(pa_threaded_mainloop_stop) \
    X(pa_threaded_mainloop_unlock) \
    X(pa_threaded_mainloop_wait)

struct PulseFunctions {
    static constexpr const char* soname = "libpulse.so.0";
    static constexpr const char* description = "PulseAudio's client library";
    QUILLON_SHARED_LIBRARY_TABLE(QUILLON_PULSE_FUNCTIONS)
};

// Only reached once `open` has loaded the library.
const PulseFunctions& pulse() { return linux_impl::SharedLibrary::functions<PulseFunctions>(); }

// Holds the threaded main loop's lock for a scope.
class Locked {
public:
    // For threads other than the loop's own: callbacks already run under this lock and must not
    // take it through this class.
    explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pulse().pa_threaded_mainloop_lock(loop_); }
    ~Locked() { pulse().pa_threaded_mainloop_unlock(loop_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// Waits, with the lock held, until `operation` has finished; its callback signals the loop.
void await(pa_threaded_mainloop* loop, pa_operation* operation) {
    // A request that could not be made has no operation to wait for; the caller's result then
    // keeps its initial values.
    if (!operation) return;
    while (pulse().pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pulse().pa_threaded_mainloop_wait(loop);
    pulse().pa_operation_unref(operation);
}

// In seconds, shared by all engines of the process.
std::atomic<double> longestMainWait{0};

// Measures a blocking call made on the main loop's thread; calls on other threads cost nothing.
class MainThreadProbe {
public:
    MainThreadProbe() {
        const base::Loop* loop = base::tryMainLoop();
        // Without a main loop nothing is measured.
        onMain_ = loop && loop->isLoopThread();
        if (onMain_) start_ = std::chrono::steady_clock::now();
    }
    ~MainThreadProbe() {
        if (!onMain_) return;
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        double longest = longestMainWait.load();
        // A failed exchange loads the current maximum into `longest` and the test runs again, so a
        // longer wait stored by another probe is not replaced by a shorter one.
        while (waited > longest && !longestMainWait.compare_exchange_weak(longest, waited)) {
        }
    }
    MainThreadProbe(const MainThreadProbe&) = delete;
    MainThreadProbe& operator=(const MainThreadProbe&) = delete;

private:
    bool onMain_ = false;
    std::chrono::steady_clock::time_point start_;
};

// Lives on open()'s stack while the callback fills it, which holds because await() returns only
// when the operation is no longer running.
struct Lookup {
    pa_threaded_mainloop* loop;
    std::string name;
    AudioFormat format;
};

}  // namespace

base::Seconds PulseAudioEngine::longestMainThreadWait() { return base::Seconds(longestMainWait.load()); }

std::shared_ptr<PulseAudioEngine> PulseAudioEngine::connect(Changed changed) {
    MainThreadProbe probe;
    auto engine = std::make_shared<PulseAudioEngine>(std::move(changed));
    // A constructor cannot obtain a weak pointer to its own object, so it is set here, before
    // open() installs callbacks that may need it. If open() throws, the engine is destroyed and
    // stop() releases whatever had been made.
    engine->self_ = engine;
    engine->open();
    return engine;
}

PulseAudioEngine::PulseAudioEngine(Changed changed) : changed_(std::move(changed)) {}

PulseAudioEngine::~PulseAudioEngine() { stop(); }

void PulseAudioEngine::fail(const std::string& what) {
    // The code is the context's last error, so this belongs right after a failed call; without a
    // context it falls back to an internal error.
    const int code = context_ ? pulse().pa_context_errno(context_) : PA_ERR_INTERNAL;
    throw base::Error(domain, code, what + ": " + pulse().pa_strerror(code));
}

void PulseAudioEngine::open() {
    try {
        // Forces the client library to load, so that a system without it gets an error in this
        // engine's domain.
        pulse();
    } catch (const base::Error& error) {
        throw base::Error(domain, PA_ERR_NOTSUPPORTED, error.message());
    }
    loop_ = pulse().pa_threaded_mainloop_new();
    if (!loop_) throw base::Error(domain, PA_ERR_INTERNAL, "PulseAudio could not make its main loop.");
    context_ = pulse().pa_context_new(pulse().pa_threaded_mainloop_get_api(loop_), "Quillon dictation");
    if (!context_) throw base::Error(domain, PA_ERR_INTERNAL, "PulseAudio could not make a connection.");
    // Installed before connecting, so that no change of state is missed. No lock is needed yet,
    // since the loop's thread is not running.
    pulse().pa_context_set_state_callback(context_, &PulseAudioEngine::contextState, this);
    // Never start a sound server of our own: the desktop's is the microphone's owner.
    if (pulse().pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        fail("Could not connect to the sound server");
    }
    if (pulse().pa_threaded_mainloop_start(loop_) < 0) {
        throw base::Error(domain, PA_ERR_INTERNAL, "PulseAudio's thread did not start.");
    }

    // From here on the loop's thread runs, and the context may be touched only under the lock.
    Locked locked(loop_);
    for (;;) {
        // The state is read before the first wait, because the context may already be ready and no
        // further signal would come. The wait releases the lock while it sleeps, which lets
        // contextState run.
        const pa_context_state_t state = pulse().pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) fail("Could not connect to the sound server");
        pulse().pa_threaded_mainloop_wait(loop_);
    }

    // The default source by its special name: its name and format in one round trip.
    Lookup lookup{loop_, {}, {}};
    await(loop_, pulse().pa_context_get_source_info_by_name(
                     context_, "@DEFAULT_SOURCE@",
                     [](pa_context*, const pa_source_info* info, int, void* data) {
                         auto* l = static_cast<Lookup*>(data);
                         // The callback also comes without info, to mark the end of the answer or
                         // a failure. The name is copied because `info` is valid only during the
                         // call.
                         if (info) {
                             l->name = info->name ? info->name : "";
                             l->format = {static_cast<double>(info->sample_spec.rate), info->sample_spec.channels};
                         }
                         pulse().pa_threaded_mainloop_signal(l->loop, 0);
                     },
                     &lookup));
    sourceName_ = lookup.name;
    source_ = lookup.format;
}

void PulseAudioEngine::start(Tap tap) {
    MainThreadProbe probe;
    if (!loop_ || !context_) throw base::Error(domain, PA_ERR_BADSTATE, "The sound server connection is closed.");
    Locked locked(loop_);
    // One channel whatever the source has, so the server does the mixing down; the rate stays the
    // source's own.
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(source_.rate), 1};
    // Without a default source the rate is zero, and the start is refused here.
    if (!pulse().pa_sample_spec_valid(&spec)) {
        throw base::Error(domain, PA_ERR_INVALID, "The microphone's format is not usable.");
    }
    stream_ = pulse().pa_stream_new(context_, "Dictation", &spec, nullptr);
    if (!stream_) fail("Could not make a record stream");
    // Set before the stream connects, so the first samples already find their receiver.
    tap_ = std::move(tap);
    pulse().pa_stream_set_state_callback(stream_, &PulseAudioEngine::streamState, this);
    pulse().pa_stream_set_read_callback(stream_, &PulseAudioEngine::streamRead, this);
    pulse().pa_stream_set_moved_callback(stream_, &PulseAudioEngine::streamChanged, this);
    pulse().pa_stream_set_suspended_callback(stream_, &PulseAudioEngine::streamChanged, this);

    pa_buffer_attr attributes;
    std::memset(&attributes, 0xff, sizeof attributes);  // the server's choice for everything else
    // 2400 frames of 4 bytes are 9600 bytes. The count is in frames, so the time depends on the
    // rate: 50 ms at 48 kHz, 150 ms at 16 kHz.
    attributes.fragsize = bufferFrames * sizeof(float);
    // Naming the source found by open() ties the stream to the one whose rate was read; with no
    // name the server picks.
    if (pulse().pa_stream_connect_record(stream_, sourceName_.empty() ? nullptr : sourceName_.c_str(), &attributes,
                                         PA_STREAM_ADJUST_LATENCY) < 0) {
        closeStream();
        fail("The microphone's record stream did not start");
    }
    for (;;) {
        const pa_stream_state_t state = pulse().pa_stream_get_state(stream_);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state)) {
            closeStream();
            fail("The microphone's record stream did not start");
        }
        pulse().pa_threaded_mainloop_wait(loop_);
    }
    if (const pa_buffer_attr* granted = pulse().pa_stream_get_buffer_attr(stream_)) {
        // The server may grant another size than asked. 9600 bytes at 48 kHz give 9600 / (4 ×
        // 48000) = 0.05 s.
        fragment_ = static_cast<double>(granted->fragsize) / (sizeof(float) * spec.rate);
    }
    // Set only once the stream is ready, so a failure during the start is thrown and not also
    // reported as a lost stream.
    running_ = true;
}

void PulseAudioEngine::closeStream() {
    running_ = false;
    fragment_ = 0;
    if (stream_) {
        // The callbacks are removed before disconnecting, so that a deliberate close does not call
        // back into this engine.
        pulse().pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pulse().pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pulse().pa_stream_set_moved_callback(stream_, nullptr, nullptr);
        pulse().pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
        pulse().pa_stream_disconnect(stream_);
        pulse().pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    // No read callback can be using the tap, since the lock is held; this also frees what the tap
    // captured.
    tap_ = nullptr;
}

void PulseAudioEngine::stop() {
    MainThreadProbe probe;
    // Of two threads stopping at once, the second waits here and then finds no loop left. A
    // repeated stop does nothing.
    std::lock_guard guard(stopping_);
    if (!loop_) return;
    {
        // This scope must end before the loop is stopped: stopping joins its thread, which could
        // not finish while the lock is held here. For the same reason stop() must not run on
        // PulseAudio's thread.
        Locked locked(loop_);
        closeStream();
        if (context_) {
            pulse().pa_context_set_state_callback(context_, nullptr, nullptr);
            pulse().pa_context_disconnect(context_);
            pulse().pa_context_unref(context_);
            context_ = nullptr;
        }
    }
    pulse().pa_threaded_mainloop_stop(loop_);
    pulse().pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
}

void PulseAudioEngine::report() {
    // Runs on PulseAudio's thread under the lock; the weak pointer leaves the engine's lifetime to
    // its owners.
    if (changed_) changed_(self_);
}

void PulseAudioEngine::contextState(pa_context* context, void* self) {
    auto* engine = static_cast<PulseAudioEngine*>(self);
    // When the server dies both the context and the stream fail; exchange lets whichever callback
    // comes first report the loss, and the other finds false. Before start() has finished, this
    // only wakes the waiting thread.
    if (!PA_CONTEXT_IS_GOOD(pulse().pa_context_get_state(context)) && engine->running_.exchange(false)) {
        engine->report();
    }
    pulse().pa_threaded_mainloop_signal(engine->loop_, 0);
}

void PulseAudioEngine::streamState(pa_stream* stream, void* self) {
    auto* engine = static_cast<PulseAudioEngine*>(self);
    // A stream that ends while running lost its source: the input must open anew.
    if (!PA_STREAM_IS_GOOD(pulse().pa_stream_get_state(stream)) && engine->running_.exchange(false)) engine->report();
    pulse().pa_threaded_mainloop_signal(engine->loop_, 0);
}

void PulseAudioEngine::streamRead(pa_stream* stream, size_t, void* self) {
    auto* engine = static_cast<PulseAudioEngine*>(self);
    while (pulse().pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        // Zero bytes mean the buffer is empty, and then there is nothing to drop.
        if (pulse().pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
        // A hole (no data) carries no samples; it is skipped.
        if (data && engine->tap_) {
            // The samples are copied because PulseAudio's memory is valid only until the drop
            // below; 9600 bytes become 2400 floats.
            std::vector<float> samples(bytes / sizeof(float));
            std::memcpy(samples.data(), data, samples.size() * sizeof(float));
            engine->tap_(std::move(samples));
        }
        // Holes must be dropped as well, or the next peek would return the same one and the loop
        // would not end.
        pulse().pa_stream_drop(stream);
    }
}

// Serves both moves and suspensions, and resuming calls it too. running_ is left alone, so one
// stream can report several times.
void PulseAudioEngine::streamChanged(pa_stream*, void* self) { static_cast<PulseAudioEngine*>(self)->report(); }

}  // namespace platform
