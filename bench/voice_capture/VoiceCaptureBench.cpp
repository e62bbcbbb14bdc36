// First audio of a capture.
//
// The application's path: the shared input opens an engine on a thread of its own over the
// desktop's sound server, and its first buffer reaches a listener on the main loop. The baseline:
// a bare PulseAudio record stream that does only what a capture needs (its own connection and
// threaded main loop, mono 32-bit float at the source's rate, a 50 ms fragment with the latency
// adjusted to it), its first buffer taken in PulseAudio's thread. Both run against the same private
// server in one run, one capture of each after the other, five times; a round starts its own
// server, so capture 1 is the first the server sees. The source hands out audio once per period,
// so each capture starts after a pause of random length within a period: the times then differ by
// what each path costs, not by where in the period it happened to start. Printed: the time from start to the first
// buffer, and from the stream being ready to it, for captures 1 and 5 (means over the rounds),
// and the ratio to the baseline (goal: at most 1.2). The goal for a capture's first audio after
// its stream is ready is 0.3 s.

#include <glib.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/Loop.h"
#include "platform/linux/GLibLoop.h"
#include "platform/linux/LinuxMicrophone.h"
#include "platform/linux/PulseAudioSystem.h"
#include "support/PrivatePulseAudio.h"
#include "voice/VoiceAudioInput.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start, Clock::time_point end) { return std::chrono::duration<double>(end - start).count(); }

struct Capture {
    double first = 0;  // start to first buffer
    double ready = 0;  // stream ready to first buffer
};

bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = Clock::now() + limit;
    const guint wake = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(wake);
    return done();
}

// One capture through the shared input, as a recorder makes it.
Capture throughInput(voice::VoiceAudioInput& input) {
    std::optional<Clock::time_point> first;
    const auto id = base::Uuid::random();
    input.listeners[id] = [&](const std::vector<float>& samples, double) {
        if (!samples.empty() && !first) first = Clock::now();
    };
    const auto start = Clock::now();
    auto opened = input.open();
    std::optional<Clock::time_point> ready;
    opened.onDone([&] { ready = Clock::now(); });
    if (!runUntil([&] { return ready && first; }) || opened.failed()) throw std::runtime_error("the input did not record");
    auto engine = input.engine;
    input.unsubscribe(id);
    runUntil([&] { return !engine->isRunning(); });
    // The ready time is seen on the main loop after the stream is up; a first buffer that beat it
    // counts as at once.
    return {since(start, *first), std::max(0.0, since(*ready, *first))};
}

// One capture on a bare record stream.
Capture bare(double rate) {
    struct State {
        pa_threaded_mainloop* loop = nullptr;
        std::atomic<bool> heard{false};
        Clock::time_point first;
    } state;
    const auto start = Clock::now();
    state.loop = pa_threaded_mainloop_new();
    pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(state.loop), "bench");
    pa_context_set_state_callback(
        context, [](pa_context*, void* s) { pa_threaded_mainloop_signal(static_cast<State*>(s)->loop, 0); }, &state);
    pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    pa_threaded_mainloop_start(state.loop);
    pa_threaded_mainloop_lock(state.loop);
    while (pa_context_get_state(context) != PA_CONTEXT_READY) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) throw std::runtime_error("no server");
        pa_threaded_mainloop_wait(state.loop);
    }
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(rate), 1};
    pa_stream* stream = pa_stream_new(context, "bench", &spec, nullptr);
    pa_stream_set_state_callback(
        stream, [](pa_stream*, void* s) { pa_threaded_mainloop_signal(static_cast<State*>(s)->loop, 0); }, &state);
    pa_stream_set_read_callback(
        stream,
        [](pa_stream* st, size_t, void* s) {
            auto* self = static_cast<State*>(s);
            const void* data = nullptr;
            size_t bytes = 0;
            while (pa_stream_readable_size(st) > 0 && pa_stream_peek(st, &data, &bytes) == 0 && bytes > 0) {
                if (data && !self->heard) {
                    self->first = Clock::now();
                    self->heard = true;
                }
                pa_stream_drop(st);
            }
        },
        &state);
    pa_buffer_attr attributes;
    std::memset(&attributes, 0xff, sizeof attributes);
    attributes.fragsize = static_cast<uint32_t>(rate * 0.05) * sizeof(float);
    pa_stream_connect_record(stream, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY);
    while (pa_stream_get_state(stream) != PA_STREAM_READY) {
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) throw std::runtime_error("no stream");
        pa_threaded_mainloop_wait(state.loop);
    }
    const auto ready = Clock::now();
    pa_threaded_mainloop_unlock(state.loop);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!state.heard && Clock::now() < deadline) g_usleep(200);
    if (!state.heard) throw std::runtime_error("the bare stream did not record");
    pa_threaded_mainloop_lock(state.loop);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_threaded_mainloop_unlock(state.loop);
    pa_threaded_mainloop_stop(state.loop);
    pa_threaded_mainloop_free(state.loop);
    return {since(start, state.first), std::max(0.0, since(ready, state.first))};
}

// The mean, since the pause makes each time a cost plus an evenly spread part of a period.
double mean(const std::vector<double>& values) {
    double sum = 0;
    for (double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

}  // namespace

int main() {
    platform::linux_impl::GLibLoop loop;
    base::setMainLoop(&loop);
    constexpr int rounds = 25, captures = 5;
    std::mt19937 random(27);
    std::uniform_int_distribution<int> pause(0, 40'000);  // microseconds, longer than the source's period
    const auto wait = [&] { std::this_thread::sleep_for(std::chrono::microseconds(pause(random))); };
    // [capture][round]
    std::vector<std::vector<Capture>> ours(captures), baseline(captures);
    for (int round = 0; round < rounds; ++round) {
        testing_support::PrivatePulseAudio server;
        auto input = voice::VoiceAudioInput::create(std::make_shared<platform::LinuxMicrophone>(),
                                                    std::make_shared<platform::PulseAudioSystem>(), base::Seconds(8.0));
        for (int capture = 0; capture < captures; ++capture) {
            wait();
            ours[capture].push_back(throughInput(*input));
            wait();
            baseline[capture].push_back(bare(testing_support::PrivatePulseAudio::rate));
        }
    }
    const auto column = [](const std::vector<Capture>& runs, double Capture::*field) {
        std::vector<double> values;
        for (const auto& run : runs) values.push_back(run.*field);
        return mean(values);
    };
    std::printf("first audio of a capture, means of %d runs of %d captures (ms):\n", rounds, captures);
    for (int capture : {0, captures - 1}) {
        const double first = column(ours[capture], &Capture::first), bareFirst = column(baseline[capture], &Capture::first);
        const double ready = column(ours[capture], &Capture::ready), bareReady = column(baseline[capture], &Capture::ready);
        std::printf("capture %d: start to first buffer %.1f ms, bare stream %.1f ms, ratio %.2f (goal <= 1.2); "
                    "ready to first buffer %.1f ms (goal <= 300 ms), bare stream %.1f ms\n",
                    capture + 1, 1000 * first, 1000 * bareFirst, first / bareFirst, 1000 * ready, 1000 * bareReady);
    }
    std::vector<double> allOurs, allBare;
    for (int capture = 0; capture < captures; ++capture) {
        for (const auto& run : ours[capture]) allOurs.push_back(run.first);
        for (const auto& run : baseline[capture]) allBare.push_back(run.first);
    }
    std::printf("all %d captures: start to first buffer %.1f ms, bare stream %.1f ms, ratio %.2f (goal <= 1.2)\n",
                rounds * captures, 1000 * mean(allOurs), 1000 * mean(allBare), mean(allOurs) / mean(allBare));
    double worst = 0;
    for (const auto& runs : ours) {
        for (const auto& run : runs) worst = std::max(worst, run.ready);
    }
    std::printf("slowest of all %d captures: ready to first buffer %.1f ms\n", rounds * captures, 1000 * worst);
    base::setMainLoop(nullptr);
    return 0;
}
