/*
 * Drives a microphone input through opening, retrying, reopening and releasing its engine, against
 * fakes for the platform and the audio system and a loop whose clock is virtual, so long waits
 * take no real time. A test usually registers a listener, calls open(), runs the loop until the
 * task is done, and then reads what the fakes counted and the listener heard. The listener comes
 * first because an input loses its engine when the last listener leaves. Engines are picked by the
 * order in which they were made, not by attempt.
 */
#include "voice/VoiceAudioInput.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/FakeAudioSystem.h"
#include "support/FakeMicrophonePlatform.h"
#include "support/ManualLoop.h"

namespace {

using base::Seconds;
using platform::AudioFormat;
using testing_support::FakeAudioEngine;
using testing_support::FakeAudioSystem;
using testing_support::FakeMicrophonePlatform;
using testing_support::ManualLoop;
using voice::VoiceAudioInput;

// Both vectors grow by one entry per callback, so the same index describes the same buffer. A size
// of 0 is the empty buffer that marks the end of a stream.
struct Heard {
    std::vector<size_t> sizes;
    std::vector<double> rates;
};

// Runs an opening through its failing attempts to its end, each one-second pause on virtual time;
// gives the time it took.
double runOut(ManualLoop& loop, const base::Task<double>& task) {
    const Seconds began = loop.uptime();
    while (!task.done()) {
        // Work that is ready runs first, until the task has ended or the next timer is at most one
        // second away. A timer further off, such as the 8 s time-out these inputs are created
        // with, is not taken for the pause between attempts.
        const bool settled = loop.runUntil([&] {
            const auto due = loop.nextDue();
            return task.done() || (due && *due <= loop.uptime() + Seconds(1.0));
        });
        if (!settled) {
            ADD_FAILURE() << "the opening hangs";
            break;
        }
        if (!task.done()) loop.advance(Seconds(1.0));
    }
    return (loop.uptime() - began).count();
}

class AudioInput : public testing::Test {
protected:
    ManualLoop loop;
    std::shared_ptr<FakeMicrophonePlatform> platform = std::make_shared<FakeMicrophonePlatform>();
    std::shared_ptr<FakeAudioSystem> audio = std::make_shared<FakeAudioSystem>();
    std::shared_ptr<VoiceAudioInput> input = VoiceAudioInput::create(platform, audio, Seconds(8.0));

    // Registers a listener that counts what it hears, as a recorder does before it opens.
    base::Uuid listen(Heard& heard) {
        const auto id = base::Uuid::random();
        input->listeners[id] = [&heard](const std::vector<float>& samples, double rate) {
            heard.sizes.push_back(samples.size());
            heard.rates.push_back(rate);
        };
        return id;
    }

    template <class T>
    void finish(const base::Task<T>& task) {
        // Being done is all this waits for: a task that failed or was cancelled passes too, and
        // the caller looks at the outcome.
        ASSERT_TRUE(loop.runUntil([&] { return task.done(); }));
    }


    static std::string failureText(const base::Task<double>& task) {
        try {
            task.get();
        } catch (const base::Error& e) {
            return e.message();
        } catch (const base::Cancelled&) {
            return "cancelled";
        }
        return "no failure";
    }

    // The index counts engines that were made, not attempts: an attempt that fails in the making
    // adds none, so after two such failures the third attempt's engine is engine(0).
    std::shared_ptr<FakeAudioEngine> engine(size_t index) const { return audio->made().at(index); }

    void waitStopped(const std::shared_ptr<FakeAudioEngine>& engine) {
        ASSERT_TRUE(loop.runUntil([&] { return engine->stopped(); }));
    }
};

TEST_F(AudioInput, OpeningsInFlightShareOneEngineAndBuffersReachEveryListener) {
    audio->standing.output = audio->standing.input = AudioFormat{44100, 2};
    Heard first, second;
    listen(first);
    auto a = input->open();
    listen(second);
    // The loop has not run since the first open(), so this one meets an opening in flight and
    // joins it.
    auto b = input->open();
    finish(a);
    finish(b);
    EXPECT_EQ(a.get(), 44100);
    EXPECT_EQ(b.get(), 44100);
    EXPECT_EQ(audio->attempts(), 1);
    EXPECT_EQ(platform->activations, 1);
    EXPECT_FALSE(input->opening.valid());

    // Running: the rate at once, and the engine to replace is left alone.
    auto other = std::make_shared<FakeAudioEngine>(AudioFormat{48000, 1}, AudioFormat{48000, 1}, std::nullopt);
    auto c = input->open(other);
    loop.runUntilIdle();
    ASSERT_TRUE(c.done());
    EXPECT_EQ(c.get(), 44100);
    EXPECT_FALSE(other->stopped());
    EXPECT_EQ(audio->attempts(), 1);

    // 6000 samples reach a listener as 2400 + 2400 + 1200: the last buffer is short, neither
    // padded nor held back.
    engine(0)->play(std::vector<float>(6000, 0.1f));
    loop.runUntilIdle();
    EXPECT_EQ(first.sizes, (std::vector<size_t>{2400, 2400, 1200}));
    EXPECT_EQ(second.sizes, first.sizes);
    EXPECT_EQ(first.rates, (std::vector<double>(3, 44100)));
}

TEST_F(AudioInput, AnAttemptThatOutlastsTheTimeOutFailsAtOnceAndItsLateEngineIsReleased) {
    // A held attempt is counted when it begins but gives its engine only after openGate(). A plan
    // covers one attempt; later ones follow the standing settings.
    audio->plan({.held = true});
    Heard heard;
    listen(heard);
    auto task = input->open();
    ASSERT_TRUE(loop.runUntil([&] { return audio->attempts() == 1; }));
    // 7.9 s is still within the 8 s limit and the next 0.1 s reaches it, which must end the task
    // without a further run of the loop.
    loop.advance(Seconds(7.9));
    EXPECT_FALSE(task.done());
    loop.advance(Seconds(0.1));
    ASSERT_TRUE(task.done());
    EXPECT_EQ(failureText(task), "The microphone did not open within 8 s.");
    EXPECT_FALSE(input->opening.valid());

    audio->openGate();
    ASSERT_TRUE(loop.runUntil([&] { return !audio->made().empty(); }));
    waitStopped(engine(0));
    loop.advance(Seconds(30));
    EXPECT_EQ(audio->attempts(), 1) << "a time-out is never retried";
    EXPECT_EQ(input->engine, nullptr);

    // The next open starts afresh.
    auto again = input->open();
    finish(again);
    EXPECT_EQ(again.get(), 48000);
    EXPECT_EQ(audio->attempts(), 2);
}

TEST_F(AudioInput, FailingAttemptsAreRetriedEverySecondForThirtySeconds) {
    struct Case {
        const char* name;
        std::string domain;
        int code;
        std::string expected;
    };
    // 0x77686174 is the bytes 0x77, 0x68, 0x61, 0x74, in ASCII the letters w, h, a, t, so the
    // message can show the code as text. The bytes of -50 are not all printable, and in another
    // domain the code is not read as letters; both keep the error's own message.
    const std::vector<Case> cases = {
        {"four printable characters", "com.apple.coreaudio.avfaudio", 0x77686174,
         "The Linux's audio input would not start (Core Audio \u201cwhat\u201d)."},
        {"an unprintable code", "com.apple.coreaudio.avfaudio", -50, "engine refused"},
        {"another domain", "PulseAudio", 0x77686174, "engine refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualLoop caseLoop;
        auto caseAudio = std::make_shared<FakeAudioSystem>();
        caseAudio->standing.startError = base::Error(c.domain, c.code, "engine refused");
        auto caseInput = VoiceAudioInput::create(platform, caseAudio, Seconds(8.0));
        caseInput->listeners[base::Uuid::random()] = [](const std::vector<float>&, double) {};
        auto task = caseInput->open();
        // The attempts fall at 0, 1, 2 and so on up to 29 s: thirty of them with 29 pauses
        // between, and no pause after the last.
        EXPECT_DOUBLE_EQ(runOut(caseLoop, task), 29.0);
        EXPECT_EQ(caseAudio->attempts(), 30);
        EXPECT_EQ(failureText(task), c.expected);
        for (auto& made : caseAudio->made()) EXPECT_FALSE(made->isRunning());
    }
}

TEST_F(AudioInput, AnAttemptThatSucceedsAfterFailuresOpens) {
    audio->plan({.makeError = base::Error("PulseAudio", 6, "Connection refused")});
    audio->plan({.makeError = base::Error("PulseAudio", 6, "Connection refused")});
    Heard heard;
    listen(heard);
    auto task = input->open();
    // The attempts at 0 s and 1 s fail to make an engine and the one at 2 s succeeds, so the
    // opening takes two pauses.
    EXPECT_DOUBLE_EQ(runOut(loop, task), 2.0);
    EXPECT_EQ(audio->attempts(), 3);
    EXPECT_EQ(task.get(), 48000);
    EXPECT_EQ(input->engine, engine(0));
}

TEST_F(AudioInput, UnusableFormatsOnEitherSideMeanNoWorkingInput) {
    struct Case {
        AudioFormat input, output;
        bool works;
    };
    // Each case gives the input format, then the output format. Both sides need at least one
    // channel and a rate above 0 and no higher than 96000 Hz: 96001 fails and 96000 works. One
    // unusable side is enough to fail, as 48000 Hz in with 0 Hz out does.
    const std::vector<Case> cases = {
        {{0, 1}, {0, 1}, false},         {{96001, 1}, {96001, 1}, false}, {{48000, 0}, {48000, 1}, false},
        {{48000, 1}, {48000, 0}, false}, {{48000, 2}, {0, 1}, false},     {{96000, 2}, {96000, 1}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.input.rate << " Hz " << c.input.channels << " ch in, " << c.output.rate
                                        << " Hz " << c.output.channels << " ch out");
        ManualLoop caseLoop;
        auto caseAudio = std::make_shared<FakeAudioSystem>();
        caseAudio->standing.input = c.input;
        caseAudio->standing.output = c.output;
        auto caseInput = VoiceAudioInput::create(platform, caseAudio, Seconds(8.0));
        caseInput->listeners[base::Uuid::random()] = [](const std::vector<float>&, double) {};
        auto task = caseInput->open();
        runOut(caseLoop, task);
        if (c.works) {
            EXPECT_EQ(task.get(), 96000);
            EXPECT_TRUE(caseAudio->made().at(0)->isRunning());
        } else {
            EXPECT_EQ(failureText(task), "No working microphone input.");
            for (auto& made : caseAudio->made()) EXPECT_FALSE(made->isRunning()) << "never started";
        }
    }
}

TEST_F(AudioInput, AudioSessionFailureFailsTheOpeningWithoutAnAttempt) {
    platform->activationError = base::Error("Audio", 7, "The audio session is busy.");
    Heard heard;
    listen(heard);
    auto task = input->open();
    finish(task);
    EXPECT_EQ(failureText(task), "The audio session is busy.");
    EXPECT_EQ(audio->attempts(), 0);
    EXPECT_FALSE(input->opening.valid());

    platform->activationError.reset();
    auto again = input->open();
    finish(again);
    EXPECT_EQ(again.get(), 48000);
}

TEST_F(AudioInput, TheLastListenerLeavingGivesUpTheOpeningAndTheEngine) {
    audio->plan({.held = true});
    Heard heard;
    const auto id = listen(heard);
    auto task = input->open();
    ASSERT_TRUE(loop.runUntil([&] { return audio->attempts() == 1; }));
    input->unsubscribe(id);
    EXPECT_EQ(platform->deactivations, 1) << "at once, not when the opening ends";
    EXPECT_FALSE(input->opening.valid());
    // The attempt goes on although its opening was given up, and its engine arrives as engine(0).
    // It has to be stopped, not kept, and the next opening's engine is engine(1).
    audio->openGate();
    finish(task);
    EXPECT_EQ(failureText(task), "cancelled");
    waitStopped(engine(0));
    EXPECT_EQ(input->engine, nullptr);

    // A running engine goes the same way, and its late buffers reach nobody.
    const auto again = listen(heard);
    auto opened = input->open();
    finish(opened);
    auto running = engine(1);
    running->play(std::vector<float>(2400, 0.5f));  // a buffer already on its way to the main thread
    input->unsubscribe(again);
    EXPECT_EQ(platform->deactivations, 2);
    EXPECT_EQ(input->engine, nullptr);
    // This listener joins before the loop runs again, so the queued buffer would find somebody to
    // hear it. Having listeners is therefore not enough for delivery: the buffer's engine must
    // still be the current one.
    Heard late;
    listen(late);
    waitStopped(running);
    EXPECT_TRUE(late.sizes.empty());
    EXPECT_TRUE(heard.sizes.empty());
}

TEST_F(AudioInput, UnsubscribingOneOfTwoListenersKeepsTheEngine) {
    Heard a, b;
    const auto first = listen(a);
    listen(b);
    auto task = input->open();
    finish(task);
    input->unsubscribe(first);
    input->unsubscribe(base::Uuid::random());
    EXPECT_EQ(platform->deactivations, 0);
    engine(0)->play(std::vector<float>(2400, 0.1f));
    loop.runUntilIdle();
    EXPECT_TRUE(a.sizes.empty());
    EXPECT_EQ(b.sizes.size(), 1u);
    EXPECT_FALSE(engine(0)->stopped());
}

TEST_F(AudioInput, ReopenReplacesTheEngineAtMostOnceEveryTenSeconds) {
    Heard heard;
    // Without a listener nothing happens, and the spacing is not started.
    auto idle = input->reopen();
    loop.runUntilIdle();
    EXPECT_TRUE(idle.done());
    EXPECT_FALSE(input->lastReopen);

    listen(heard);
    auto task = input->open();
    finish(task);
    auto first = engine(0);
    first->play(std::vector<float>(2400, 0.1f));  // on its way when the reopen begins: an old generation
    auto reopened = input->reopen();
    finish(reopened);
    EXPECT_FALSE(reopened.failed());
    ASSERT_EQ(audio->made().size(), 2u);
    EXPECT_EQ(first->stops(), 1) << "the old engine is stopped before the new one is made";
    EXPECT_EQ(input->engine, engine(1));
    EXPECT_EQ(heard.sizes, std::vector<size_t>{0}) << "the end of the old stream, and none of its audio";

    engine(1)->play(std::vector<float>(2400, 0.1f));
    loop.runUntilIdle();
    EXPECT_EQ(heard.sizes, (std::vector<size_t>{0, 2400}));

    // The wait must be longer than ten seconds: at exactly 10.0 s the reopen ends without a new
    // engine, and 0.1 s later it makes the third. A refused call does not restart the spacing, or
    // the later one would be refused too.
    loop.advance(Seconds(10.0));
    auto tooSoon = input->reopen();
    finish(tooSoon);
    EXPECT_EQ(audio->made().size(), 2u);
    loop.advance(Seconds(0.1));
    auto later = input->reopen();
    finish(later);
    EXPECT_EQ(audio->made().size(), 3u);
}

TEST_F(AudioInput, ConfigurationChangesReopenOnlyALostCurrentEngine) {
    Heard heard;
    listen(heard);
    auto task = input->open();
    finish(task);
    auto current = engine(0);
    auto stranger = std::make_shared<FakeAudioEngine>(AudioFormat{48000, 1}, AudioFormat{48000, 1}, std::nullopt);

    audio->reportChange(current.get());  // still running
    audio->reportChange(stranger.get());
    audio->reportChange(nullptr);  // names none while the input holds one
    loop.runUntilIdle();
    EXPECT_EQ(audio->attempts(), 1);

    EXPECT_TRUE(heard.sizes.empty());

    // A lost engine's listeners hear at once that its stream ended, once.
    current->lose();
    audio->reportChange(current.get());
    EXPECT_EQ(heard.sizes, std::vector<size_t>{0});
    ASSERT_TRUE(loop.runUntil([&] { return audio->made().size() == 2 && input->engine == engine(1); }));
    EXPECT_EQ(heard.sizes, std::vector<size_t>{0});

    // An interruption reopens too, within the spacing of reopens.
    loop.advance(Seconds(11));
    platform->interrupt();
    ASSERT_TRUE(loop.runUntil([&] { return audio->made().size() == 3 && input->engine == engine(2); }));
    // This one follows right after the reopen caused by the first interruption, so the ten-second
    // spacing holds it back and attempts() stays at 3. The 11 s above had cleared the spacing left
    // by the lost engine's reopen.
    platform->interrupt();
    loop.runUntilIdle();
    EXPECT_EQ(audio->attempts(), 3);
}

TEST_F(AudioInput, AChangeNamingNoEngineReopensAnInputWithoutOne) {
    audio->plan({.held = true});
    Heard heard;
    listen(heard);
    auto first = input->open();
    ASSERT_TRUE(loop.runUntil([&] { return audio->attempts() == 1; }));
    audio->reportChange(nullptr);  // e.g. a new default microphone while the first opening hangs
    ASSERT_TRUE(loop.runUntil([&] { return audio->attempts() == 2; }));
    ASSERT_TRUE(loop.runUntil([&] { return input->engine != nullptr; }));
    audio->openGate();
    finish(first);
    EXPECT_EQ(failureText(first), "cancelled") << "overtaken by the reopen";
    // The second attempt was not held and made its engine first, so the numbers run against the
    // order of the attempts: engine(0) is the reopen's, which stays, and engine(1) is the late one
    // from the first opening.
    waitStopped(engine(1));
    EXPECT_EQ(input->engine, engine(0));
}

TEST_F(AudioInput, JoiningARunningInputNeedsARunningSharedEngine) {
    Heard owner, joiner;
    const auto ownerId = listen(owner);
    audio->plan({.held = true});
    auto task = input->open();
    ASSERT_TRUE(loop.runUntil([&] { return audio->attempts() == 1; }));
    const auto joinId = base::Uuid::random();
    auto join = [&] {
        return input->subscribeRunning(joinId, [&joiner](const std::vector<float>& samples, double rate) {
            joiner.sizes.push_back(samples.size());
            joiner.rates.push_back(rate);
        });
    };
    try {
        join();
        ADD_FAILURE() << "joined an opening";
    } catch (const base::Error& e) {
        EXPECT_EQ(e.message(), "The microphone is recovering. Dictation stayed in its previous session.");
    }
    EXPECT_EQ(input->listeners.count(joinId), 0u);
    audio->openGate();
    finish(task);

    EXPECT_EQ(join(), 48000);
    engine(0)->play(std::vector<float>(2400, 0.1f));
    loop.runUntilIdle();
    EXPECT_EQ(joiner.sizes.size(), 1u);

    // lose() ends the engine's running without a report to the input, so the input still holds it.
    // Joining has to ask whether the engine runs, not just whether there is one.
    engine(0)->lose();
    input->unsubscribe(joinId);
    EXPECT_THROW(join(), base::Error) << "its engine stopped running";
    input->unsubscribe(ownerId);
    EXPECT_THROW(join(), base::Error) << "nobody listens";
    waitStopped(engine(0));
}

TEST_F(AudioInput, ObservesInterruptionsAndConfigurationChangesForItsLifetime) {
    EXPECT_EQ(platform->interruptionHandlers.size(), 1u);
    EXPECT_EQ(input->observers.size(), 2u);
    EXPECT_EQ(audio->observers(), 1u);
    input.reset();
    // The reset drops the test's own reference. An observer that held a strong reference to the
    // input would keep it alive, and the count would stay at 1.
    EXPECT_EQ(audio->observers(), 0u);
    platform->interrupt();  // reaches no input
}

}  // namespace
