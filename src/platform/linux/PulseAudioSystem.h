#pragma once

#include <map>
#include <memory>

#include "platform/AudioSystem.h"

namespace platform {

// The desktop's PulseAudio server (or PipeWire's PulseAudio service), as named by the usual
// environment and client configuration; it is never started on demand.
class PulseAudioSystem : public AudioSystem {
public:
    PulseAudioSystem();

    std::shared_ptr<AudioEngine> makeEngine() override;
    ObserverToken observeConfigurationChanges(std::function<void(const AudioEngine* engine)> handler) override;

private:
    struct Observers {
        std::map<unsigned long, std::function<void(const AudioEngine*)>> handlers;
        unsigned long next = 0;
    };
    // Main-thread only; engines reach it through the main loop.
    std::shared_ptr<Observers> observers_;
};

}  // namespace platform
