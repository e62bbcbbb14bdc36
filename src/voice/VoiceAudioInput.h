#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Error.h"
#include "base/Loop.h"
#include "base/Task.h"
#include "base/Uuid.h"
#include "platform/AudioEngine.h"
#include "platform/AudioSystem.h"
#include "platform/MicrophonePlatform.h"

namespace voice {

// The open time-out as the user reads it: "The microphone did not open within 8 s.".
class VoiceOpenTimeout : public base::Error {
public:
    explicit VoiceOpenTimeout(base::Seconds seconds);
    base::Seconds seconds;
};

// The application's one microphone input. It owns at most one running engine and fans every
// captured buffer out, on the main thread, to the listeners the recorders register under their
// identifiers. Engines are opened on a thread of each attempt's own, limited per attempt by the
// open time-out and retried once a second for up to 30 s after other failures, and stopped on a
// release thread of their own; a generation token discards openings and buffers that a release or a
// reopen overtook. Everything else is main-thread state.
//
// A listener called with no samples learns that the stream it heard has ended: the engine was lost
// (its sound server died, its source went away) or is being replaced. What it heard before belongs
// to a finished stretch of audio; a later buffer, if any, comes from a new stream.
class VoiceAudioInput : public std::enable_shared_from_this<VoiceAudioInput> {
public:
    using Engine = std::shared_ptr<platform::AudioEngine>;
    using Listener = std::function<void(const std::vector<float>& samples, double rate)>;
    struct Opened {
        Engine engine;
        double rate = 0;
    };
    // Makes and starts an engine with the tap, stopping the one it replaces first. Runs off the main thread.
    using EngineFactory = std::function<Opened(platform::AudioEngine::Tap tap, Engine replacing)>;
    // Stops an engine without blocking the caller. May be called from any thread.
    using ReleaseEngine = std::function<void(Engine engine)>;

    struct UuidOrder {
        bool operator()(const base::Uuid& a, const base::Uuid& b) const { return a.bytes() < b.bytes(); }
    };

    static constexpr const char* noInputText = "No working microphone input.";
    static constexpr const char* recoveringText = "The microphone is recovering. Dictation stayed in its previous session.";
    static constexpr base::Seconds retryWindow{30.0};
    static constexpr base::Seconds reopenSpacing{10.0};
    static constexpr double highestRate = 96000;

    // An absent factory or release selects `makeEngine` over `audio` and `release`.
    static std::shared_ptr<VoiceAudioInput> create(std::shared_ptr<platform::MicrophonePlatform> platform,
                                                   std::shared_ptr<platform::AudioSystem> audio,
                                                   base::Seconds openTimeout, EngineFactory engineFactory = {},
                                                   ReleaseEngine releaseEngine = {});

    VoiceAudioInput(const VoiceAudioInput&) = delete;
    VoiceAudioInput& operator=(const VoiceAudioInput&) = delete;

    // Gives the rate of the running engine, starting an opening or joining the one under way. A
    // listener must be registered first: an engine that comes up with none is given up.
    base::Task<double> open(Engine replacing = nullptr);
    // Joins an input already running for someone else; throws the recovering text otherwise.
    double subscribeRunning(const base::Uuid& id, Listener receive);
    // Removes a listener; the last one leaving gives up the engine and the audio session.
    void unsubscribe(const base::Uuid& id);
    // Replaces the running engine by a new one, at most once every 10 s, while anyone listens.
    base::Task<void> reopen();

    // The default engine factory: checks the microphone's formats, installs the tap and starts.
    static Opened makeEngine(platform::AudioSystem& audio, platform::AudioEngine::Tap tap, Engine replacing);
    // The default release: stops the engine on a thread of its own.
    static void release(Engine engine);
    // The user text for the last error of an opening whose retries ran out.
    std::exception_ptr readable(std::exception_ptr error) const;

    const std::shared_ptr<platform::MicrophonePlatform> platform;
    const std::shared_ptr<platform::AudioSystem> audio;
    const EngineFactory engineFactory;
    const ReleaseEngine releaseEngine;
    const base::Seconds openTimeout;
    Engine engine;
    base::Task<double> opening;
    base::Uuid generation = base::Uuid::random();
    double rate = 48000;
    std::map<base::Uuid, Listener, UuidOrder> listeners;
    std::vector<platform::ObserverToken> observers;
    std::optional<base::Seconds> lastReopen;  // wall clock; never reopened at first

private:
    VoiceAudioInput(std::shared_ptr<platform::MicrophonePlatform> platform, std::shared_ptr<platform::AudioSystem> audio,
                    base::Seconds openTimeout, EngineFactory engineFactory, ReleaseEngine releaseEngine);

    static base::Task<double> runOpening(std::weak_ptr<VoiceAudioInput> weak, Engine replacing, base::Uuid g);
    static base::Task<Opened> start(std::weak_ptr<VoiceAudioInput> weak, platform::AudioEngine::Tap tap,
                                    Engine replacing, base::Uuid g);
    base::Task<Opened> offMain(platform::AudioEngine::Tap tap, Engine replacing);
    static platform::AudioEngine::Tap tapFor(std::weak_ptr<VoiceAudioInput> weak, base::Uuid g);
    void streamEnded();
    void configurationChanged(const platform::AudioEngine* named);
};

}  // namespace voice
