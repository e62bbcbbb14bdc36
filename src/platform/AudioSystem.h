#pragma once

#include <functional>
#include <memory>

#include "platform/AudioEngine.h"
#include "platform/MicrophonePlatform.h"

namespace platform {

// The machine's sound server: it makes capture engines and reports when the microphone's
// configuration changes under one (its source went away, moved or was suspended).
class AudioSystem {
public:
    virtual ~AudioSystem() = default;

    // A new, unstarted engine on the current default microphone; throws base::Error when the sound
    // server cannot be reached. Blocks; never on the main thread. Safe from any thread.
    virtual std::shared_ptr<AudioEngine> makeEngine() = 0;

    // `handler` runs on the main thread for every configuration change, with the engine it concerns
    // (nullptr when it concerns none), for as long as the token is kept. Main thread.
    virtual ObserverToken observeConfigurationChanges(std::function<void(const AudioEngine* engine)> handler) = 0;
};

}  // namespace platform
