/*
 * Keeps one microphone engine open for a set of listeners and hands them its buffers on the main
 * loop. An opening runs through open, runOpening, start and offMain: the last runs the engine
 * factory on a detached thread against a timer, start repeats failed attempts, and runOpening
 * installs the engine or gives it up. Buffers come back through the closure from tapFor. Openings
 * and buffers carry the generation they began with; unsubscribe and reopen replace that value, so
 * work they overtake finds a mismatch on the main thread and drops out.
 */
#include "voice/VoiceAudioInput.h"

#include <thread>
#include <utility>

namespace voice {

namespace {

constexpr const char* errorDomain = "TernHollowVoice";

// Exactly 96000 still passes; a rate of zero or below, a higher one or a format without channels
// does not.
bool usable(const platform::AudioFormat& format) {
    return format.rate > 0 && format.rate <= VoiceAudioInput::highestRate && format.channels > 0;
}

}  // namespace

// The message drops the fraction, so 2.5 s reads as 2 s, while the field keeps the full value.
VoiceOpenTimeout::VoiceOpenTimeout(base::Seconds seconds)
    : base::Error(errorDomain, 1,
                  "The microphone did not open within " + std::to_string(static_cast<long long>(seconds.count())) + " s."),
      seconds(seconds) {}

std::shared_ptr<VoiceAudioInput> VoiceAudioInput::create(std::shared_ptr<platform::MicrophonePlatform> platform,
                                                         std::shared_ptr<platform::AudioSystem> audio,
                                                         base::Seconds openTimeout, EngineFactory engineFactory,
                                                         ReleaseEngine releaseEngine) {
    // Weak references exist only once a shared_ptr owns the object, so the observers are
    // registered here and not in the constructor. Their weak captures keep the tokens stored in
    // the input from holding it alive.
    std::shared_ptr<VoiceAudioInput> input(new VoiceAudioInput(std::move(platform), std::move(audio), openTimeout,
                                                                std::move(engineFactory), std::move(releaseEngine)));
    std::weak_ptr<VoiceAudioInput> weak = input;
    for (auto& token : input->platform->observeInterruptions([weak] {
             if (auto self = weak.lock()) self->reopen();
         })) {
        input->observers.push_back(std::move(token));
    }
    input->observers.push_back(input->audio->observeConfigurationChanges([weak](const platform::AudioEngine* engine) {
        if (auto self = weak.lock()) self->configurationChanged(engine);
    }));
    return input;
}

// The audio parameter has been moved from by the time the default factory is built, hence
// this->audio. The factory holds its own reference to the audio system because it runs on a thread
// that can outlast the input.
VoiceAudioInput::VoiceAudioInput(std::shared_ptr<platform::MicrophonePlatform> platform,
                                 std::shared_ptr<platform::AudioSystem> audio, base::Seconds openTimeout,
                                 EngineFactory engineFactory, ReleaseEngine releaseEngine)
    : platform(std::move(platform)),
      audio(std::move(audio)),
      engineFactory(engineFactory ? std::move(engineFactory)
                                  : EngineFactory([system = this->audio](platform::AudioEngine::Tap tap, Engine replacing) {
                                        return makeEngine(*system, std::move(tap), std::move(replacing));
                                    })),
      releaseEngine(releaseEngine ? std::move(releaseEngine) : ReleaseEngine(&VoiceAudioInput::release)),
      openTimeout(openTimeout) {}

// An engine in place gives its rate at once, an opening under way is shared, and otherwise a new
// one starts under the current generation.
base::Task<double> VoiceAudioInput::open(Engine replacing) {
    auto self = shared_from_this();
    if (engine) co_return rate;
    if (opening.valid()) {
        // A copy, because the member can be reset or replaced while this caller waits.
        auto joined = opening;
        co_return co_await joined;
    }
    auto task = runOpening(weak_from_this(), std::move(replacing), generation);
    // An opening that failed before it first waited has already ended and is not kept.
    if (!task.done()) opening = task;
    co_return co_await task;
}

// Holds a strong reference only between waits, so the opening itself does not keep the input
// alive. A failure is stored and rethrown at the end because the opening member has to be cleared
// on both paths.
base::Task<double> VoiceAudioInput::runOpening(std::weak_ptr<VoiceAudioInput> weak, Engine replacing, base::Uuid g) {
    std::exception_ptr failure;
    double value = 0;
    try {
        auto self = weak.lock();
        if (!self) throw base::Cancelled{};
        self->platform->activateAudio();
        auto tap = tapFor(weak, g);
        self.reset();
        Opened opened = co_await start(weak, std::move(tap), std::move(replacing), g);
        self = weak.lock();
        if (self && self->generation == g && !self->listeners.empty()) {
            self->engine = opened.engine;
            self->rate = opened.rate;
            value = opened.rate;
        } else {
            // Given up while it opened: the last listener left, a reopen began, or the input went.
            if (self) {
                self->releaseEngine(std::move(opened.engine));
            } else {
                // With the input gone its releaseEngine is gone too, so the static default does
                // the stopping.
                release(std::move(opened.engine));
            }
            throw base::Cancelled{};
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // A later reopen or release may have installed a newer opening, which stays.
    if (auto self = weak.lock(); self && self->generation == g) self->opening = {};
    if (failure) std::rethrow_exception(failure);
    co_return value;
}

base::Task<VoiceAudioInput::Opened> VoiceAudioInput::start(std::weak_ptr<VoiceAudioInput> weak,
                                                           platform::AudioEngine::Tap tap, Engine replacing,
                                                           base::Uuid g) {
    const base::Seconds deadline = base::mainLoop().uptime() + retryWindow;
    for (;;) {
        std::exception_ptr failure;
        {
            auto self = weak.lock();
            if (!self) throw base::Cancelled{};
            // The attempt gets copies of the tap and the old engine, since a later attempt needs
            // them again.
            auto attempt = self->offMain(tap, replacing);
            self.reset();
            try {
                co_return co_await attempt;
            } catch (const VoiceOpenTimeout&) {
                throw;  // a time-out ends the opening; it is never retried
            } catch (const base::Cancelled&) {
                throw;
            } catch (...) {
                failure = std::current_exception();
            }
        }
        auto self = weak.lock();
        if (!self || self->generation != g) throw base::Cancelled{};
        // Another attempt needs more than a second left, since the pause takes one: with 1.5 s
        // left it sleeps and tries again, with exactly 1 s left it gives up. The window is checked
        // only after a failure, so the last attempt may run past it.
        if (deadline - base::mainLoop().uptime() > base::Seconds(1.0)) {
            self.reset();
            co_await base::sleep(base::Seconds(1.0));
            continue;
        }
        std::rethrow_exception(self->readable(failure));
    }
}

base::Task<VoiceAudioInput::Opened> VoiceAudioInput::offMain(platform::AudioEngine::Tap tap, Engine replacing) {
    // The promise settles once: whichever of the engine thread and the time-out comes first wins,
    // and an engine that arrives after the time-out is released instead.
    base::Promise<Opened> outcome;
    // The thread works on its own copies of the factory and the release function and never touches
    // the input, which may be gone before the factory returns.
    std::thread([outcome, factory = engineFactory, abandon = releaseEngine, tap = std::move(tap),
                 replacing = std::move(replacing)]() mutable {
        try {
            Opened opened = factory(std::move(tap), std::move(replacing));
            if (!outcome.resolve(opened)) abandon(std::move(opened.engine));
        } catch (...) {
            outcome.reject(std::current_exception());  // dropped when the time-out came first
        }
    }).detach();
    auto timer = std::make_shared<base::Timer>(base::mainLoop().after(
        openTimeout, [outcome, limit = openTimeout] { outcome.reject(VoiceOpenTimeout(limit)); }));
    auto task = outcome.task();
    // The callback shares ownership of the timer, which would otherwise have no owner once this
    // function returns.
    task.onDone([timer] { timer->cancel(); });
    return task;
}

platform::AudioEngine::Tap VoiceAudioInput::tapFor(std::weak_ptr<VoiceAudioInput> weak, base::Uuid g) {
    return [weak = std::move(weak), g](std::vector<float> samples) {
        // Listeners take an empty buffer as the end of the stream, so an empty capture must not
        // reach them.
        if (samples.empty()) return;
        base::Loop* loop = base::tryMainLoop();
        if (!loop) return;
        // The generation and the listeners belong to the main thread, so they are read inside the
        // posted call. A buffer queued before a reopen still carries the old generation and is
        // dropped there.
        loop->post([weak, g, samples = std::move(samples)] {
            auto self = weak.lock();
            if (!self || self->generation != g) return;
            // Looping over a copy lets a listener unsubscribe from within its own call without
            // invalidating the iteration.
            const auto receivers = self->listeners;
            const double rate = self->rate;
            for (const auto& [id, receive] : receivers) receive(samples, rate);
        });
    };
}

VoiceAudioInput::Opened VoiceAudioInput::makeEngine(platform::AudioSystem& audio, platform::AudioEngine::Tap tap,
                                                    Engine replacing) {
    // Runs in every attempt, so after a failed one the same old engine is stopped again.
    if (replacing) replacing->stop();
    auto engine = audio.makeEngine();
    // Unusable formats throw an ordinary error and not a time-out, so start keeps trying until its
    // window runs out.
    if (!usable(engine->inputFormat()) || !usable(engine->outputFormat())) {
        throw base::Error(errorDomain, 1, noInputText);
    }
    engine->start(std::move(tap));
    return {engine, engine->outputFormat().rate};
}

// The closure's reference keeps the engine alive until stop returns, even when the caller has
// dropped its own.
void VoiceAudioInput::release(Engine engine) {
    if (!engine) return;
    std::thread([engine = std::move(engine)] { engine->stop(); }).detach();
}

// Reads the code as four printable characters, high byte first: 2003329396 is 0x77686174 and gives
// “what”. A code of -50 becomes 0xFFFFFFCE, whose first byte lies outside 32 to 126, so that error
// comes back unchanged, as do errors of other domains and other exception types.
std::exception_ptr VoiceAudioInput::readable(std::exception_ptr error) const {
    try {
        std::rethrow_exception(error);
    } catch (const base::Error& e) {
        const auto code = static_cast<std::uint32_t>(e.code());
        std::string characters;
        for (int shift = 24; shift >= 0; shift -= 8) {
            const auto byte = static_cast<unsigned char>((code >> shift) & 0xff);
            if (byte < 32 || byte > 126) return error;
            characters.push_back(static_cast<char>(byte));
        }
        if (!e.domain().starts_with("com.apple.coreaudio")) return error;
        return std::make_exception_ptr(base::Error(errorDomain, 1,
                                                   "The " + platform->device() + "'s audio input would not start (Core Audio \u201c" +
                                                       characters + "\u201d)."));
    } catch (...) {
        return error;
    }
}

double VoiceAudioInput::subscribeRunning(const base::Uuid& id, Listener receive) {
    if (!engine || !engine->isRunning() || listeners.empty()) throw base::Error(errorDomain, 1, recoveringText);
    // An identifier that is already registered gets its listener replaced.
    listeners[id] = std::move(receive);
    return rate;
}

void VoiceAudioInput::unsubscribe(const base::Uuid& id) {
    listeners.erase(id);
    if (!listeners.empty()) return;
    // An opening in flight is not stopped: it finds the generation changed and gives its engine up.
    generation = base::Uuid::random();
    opening = {};
    if (engine) releaseEngine(std::exchange(engine, nullptr));
    platform->deactivateAudio();
}

base::Task<void> VoiceAudioInput::reopen() {
    auto self = shared_from_this();
    if (listeners.empty()) co_return;
    const base::Seconds now = base::mainLoop().now();
    // A call within 10 s of the last accepted reopen is dropped, not postponed: after one at 100
    // s, 110 s is still ignored and 110.1 s goes through. The time is noted before the opening, so
    // a failed one counts too.
    if (lastReopen && now - *lastReopen <= reopenSpacing) co_return;
    lastReopen = now;
    // Changed before the listeners are told of the end, so buffers still queued from the old
    // engine cannot reach them after that signal.
    generation = base::Uuid::random();
    opening = {};
    // The factory stops the old engine on the engine thread before it makes the new one.
    auto old = std::exchange(engine, nullptr);
    // A lost engine's end was told when it was lost; a running one's stream ends here.
    if (old && old->isRunning()) streamEnded();
    co_await open(std::move(old));
}

void VoiceAudioInput::streamEnded() {
    const auto receivers = listeners;
    for (const auto& [id, receive] : receivers) receive({}, rate);
}

void VoiceAudioInput::configurationChanged(const platform::AudioEngine* named) {
    // A change that names no engine matters only while none is installed; one that names an engine
    // matters only when it is the installed one and it has stopped. Whether anyone listens is left
    // to reopen.
    const bool concernsUs = named == nullptr ? engine == nullptr : (engine && named == engine.get() && !engine->isRunning());
    if (!concernsUs) return;
    // A lost engine ends its stream now, also when the reopen has to wait for its turn.
    if (engine) streamEnded();
    reopen();  // its failure is nobody's to report
}

}  // namespace voice
