#pragma once

#include <functional>
#include <vector>

namespace platform {

// The shape of an audio stream: its rate and how many channels it has.
struct AudioFormat {
    double rate = 0;
    unsigned channels = 0;
};

// One capture of the default microphone. It is made and started on a worker thread and stopped on
// another; `isRunning` may be read from any thread.
class AudioEngine {
public:
    // Receives each captured buffer, mono 32-bit float samples at the output rate, on the audio thread.
    using Tap = std::function<void(std::vector<float> samples)>;

    virtual ~AudioEngine() = default;

    // The microphone's own format, and the format the tap delivers (mono, at the microphone's rate).
    virtual AudioFormat inputFormat() const = 0;
    virtual AudioFormat outputFormat() const = 0;
    // Installs `tap` and starts capturing; throws base::Error (with the tap removed again) when the
    // capture does not start. Blocks; never on the main thread.
    virtual void start(Tap tap) = 0;
    // Removes the tap and stops; safe to call again. Blocks; never on the main thread.
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
};

}  // namespace platform
