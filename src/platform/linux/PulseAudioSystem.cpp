/*
 * Makes engines and carries their change reports from PulseAudio's thread to the main loop, where
 * the registered handlers run. Lambdas and tokens hold the observers weakly, so either may outlive
 * this object.
 */
#include "platform/linux/PulseAudioSystem.h"

#include "base/Loop.h"
#include "platform/linux/PulseAudioEngine.h"

namespace platform {

PulseAudioSystem::PulseAudioSystem() : observers_(std::make_shared<Observers>()) {}

std::shared_ptr<AudioEngine> PulseAudioSystem::makeEngine() {
    return PulseAudioEngine::connect([weak = std::weak_ptr<Observers>(observers_)](std::weak_ptr<AudioEngine> engine) {
        base::Loop* loop = base::tryMainLoop();
        if (!loop) return;
        loop->post([weak, engine = std::move(engine)] {
            auto observers = weak.lock();
            // A change of an engine that is already gone concerns nobody's current engine.
            auto alive = engine.lock();
            if (!observers || !alive) return;
            // Handlers run from a copy, so one may add or remove observers without disturbing the
            // iteration.
            auto handlers = observers->handlers;
            for (auto& [key, handler] : handlers) handler(alive.get());
        });
    });
}

ObserverToken PulseAudioSystem::observeConfigurationChanges(std::function<void(const AudioEngine* engine)> handler) {
    const unsigned long key = observers_->next++;
    observers_->handlers.emplace(key, std::move(handler));
    // A null pointer whose deleter does the work: releasing the token's last copy removes the
    // handler.
    return std::shared_ptr<void>(nullptr, [weak = std::weak_ptr<Observers>(observers_), key](void*) {
        if (auto observers = weak.lock()) observers->handlers.erase(key);
    });
}

}  // namespace platform
