// Capture sessions of a recorder on virtual time: the start with its permission and the shared
// input over a fake sound server, listening, the watchdog, every way a session ends, and moving a
// dictation between recorders.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/Json.h"
#include "base/Task.h"
#include "support/FakeAudioSystem.h"
#include "support/FakeClipEncoder.h"
#include "support/FakeHttpClient.h"
#include "support/FakeMicrophonePlatform.h"
#include "support/FakeNetworkPathMonitor.h"
#include "support/ManualLoop.h"
#include "support/Speech.h"
#include "support/TempHome.h"
#include "support/TestUrl.h"
#include "voice/ServerVoiceRecorder.h"
#include "voice/VoiceAudioInput.h"

namespace {

namespace fs = std::filesystem;
using base::Seconds;
using nlohmann::json;
using testing::ElementsAre;
using testing_support::FakeAudioEngine;
using testing_support::FakeAudioSystem;
using voice::RecorderState;
using voice::ServerVoiceRecorder;
using voice::VoiceAudioInput;
using Context = ServerVoiceRecorder::Context;

// Two origins give two recorders with separate directories, which the tests of moving a dictation
// need.
constexpr const char* originA = "https://a.example";
constexpr const char* originB = "https://b.example";
const Context chat{"page1", "composer", "chat:7"};

// Holds one virtual clock and one shared audio input for all the recorders a test makes, so that
// listeners, engines and attempts can be counted across them. A test usually makes a recorder,
// requests a start, plays samples, stops it and then reads the state, the stored items and the
// collected records. Nothing moves by itself: time passes only through advance(), and queued work
// runs only while the loop is run.
class Capture : public testing::Test {
protected:
    // A held opening's thread waits for the gate; it must not outlive the fake sound server.
    void TearDown() override {
        // The gate has to open before the loop runs, since an opening that is still held could not
        // finish its work there.
        audio_->openGate();
        loop_.runUntilIdle();
    }

    std::shared_ptr<ServerVoiceRecorder> make(const char* origin = originA) {
        auto recorder = ServerVoiceRecorder::create(home_.root() / "dictation" / (origin + 8), testing_support::url(origin),
                                                    {platform_, encoder_,
                                                     std::make_unique<testing_support::FakeNetworkPathMonitor>(),
                                                     http_, input_});
        recorder->principal = "alice";
        recorder->token = "token-1";
        // A std::map keeps its elements in place while others are added, so the callback may hold
        // this pointer for as long as the recorder's entry is not erased.
        auto* records = &records_[recorder.get()];
        records->clear();  // an earlier recorder's at the same address
        recorder->diagnostics = [records](const json& record) { records->push_back(record); };
        return recorder;
    }

    // A page's start as the command handler makes it: after the start before it.
    base::Task<void> request(const std::shared_ptr<ServerVoiceRecorder>& recorder, Context context = chat,
                             std::function<bool()> valid = {}) {
        // Copied before the context is moved: the order in which a call's arguments are evaluated
        // is not fixed, so reading the id inside the call could find a string already moved from.
        auto client = context.clientId;
        // The task of the previous start goes in as the one to wait for, and the new task takes
        // its place. That chain is what makes starts run one after another; calling start()
        // directly bypasses it.
        recorder->starting =
            ServerVoiceRecorder::startRequest(recorder, recorder->starting, client, std::move(context), std::move(valid));
        return recorder->starting;
    }

    // Done includes failed, so callers still have to look at failed() or error(). The assertion
    // leaves only this helper, and the test goes on after it.
    void finish(const base::Task<void>& task) { ASSERT_TRUE(loop_.runUntil([&] { return task.done(); })); }

    // Runs an opening through its one-second pauses between attempts until `done` holds.
    void runOut(const std::function<bool()>& done) {
        // An attempt answers from another thread, and only then is the pause before the next one
        // set. The loop therefore runs until a timer is due within a second, and the clock moves
        // after that; moving it earlier would add time that belongs to no pause. Two failed
        // attempts thus cost exactly 2 s. The bound of 100 turns makes a condition that never
        // holds fail instead of hang.
        for (int turns = 0; !done() && turns < 100; ++turns) {
            ASSERT_TRUE(loop_.runUntil([&] {
                const auto due = loop_.nextDue();
                return done() || (due && *due <= loop_.uptime() + Seconds(1.0));
            }));
            if (!done()) loop_.advance(Seconds(1.0));
        }
        ASSERT_TRUE(done());
    }

    // Relies on the fake platform granting the permission at once, so it suits only tests that
    // have not held or refused it.
    std::shared_ptr<ServerVoiceRecorder> listening(const char* origin = originA, Context context = chat) {
        auto recorder = make(origin);
        auto started = request(recorder, std::move(context));
        finish(started);
        EXPECT_FALSE(started.failed()) << error(started);
        EXPECT_EQ(recorder->state(), RecorderState::listening);
        return recorder;
    }

    // A task that has not failed gives an empty string, so comparing with "" also checks for
    // success. A failed one throws its error again from get(), and the text is taken from there.
    static std::string error(const base::Task<void>& task) {
        if (!task.failed()) return "";
        try {
            task.get();
        } catch (const base::Error& e) {
            return e.message();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    // Engines are numbered in the order they were made, counting those already stopped. Asking for
    // one that was not made throws.
    std::shared_ptr<FakeAudioEngine> engine(size_t index = 0) const { return audio_->made().at(index); }

    // Audio from the microphone (the input's running engine unless one is named): the engine's
    // thread hands it over, the main loop fans it out.
    void play(const std::vector<float>& samples, std::optional<size_t> index = std::nullopt) {
        (index ? engine(*index) : std::dynamic_pointer_cast<FakeAudioEngine>(input_->engine))->play(samples);
        // The recorder sees the samples only once the loop has run, so a check straight after
        // play() depends on this. The clock does not move here, which is why lastBuffer can be
        // compared with the current uptime.
        loop_.runUntilIdle();
    }

    // A quiet lead of 2400 samples and 14400 louder ones make 16800 in all, or 0.35 s at 48000
    // samples a second. That is enough for the accumulator to count speech as heard, but it leaves
    // the window open, so a test decides itself when the clip is sealed.
    static std::vector<float> speech() {
        std::vector<float> samples(2400, 0.0001f);
        samples.insert(samples.end(), 6 * 2400, 0.05f);
        return samples;
    }

    // Writing a clip finishes outside the current call. The second run of the loop lets the work
    // that follows the write happen, such as handing the upload to the HTTP client, but no upload
    // is answered here.
    void settleClips(const ServerVoiceRecorder& recorder) {
        ASSERT_TRUE(loop_.runUntil([&] { return recorder.clipsWritten().done(); }));
        loop_.runUntilIdle();
    }

    // The recorder's stop records; its upload traces are left out.
    std::vector<json> records(const std::shared_ptr<ServerVoiceRecorder>& recorder) {
        // One ended session leaves two of these, so a size of 2 means exactly one stop. The
        // default for "event" skips a record without that key instead of throwing.
        std::vector<json> stops;
        for (const auto& record : records_[recorder.get()]) {
            if (record.value("event", "") == "microphone_coordination") stops.push_back(record);
        }
        return stops;
    }

    // The order of these members matters: the platform's initializer needs the home directory, and
    // the input's needs the platform and the audio system. Destruction runs the other way round,
    // so the loop outlives everything that may still refer to it.
    testing_support::ManualLoop loop_;
    testing_support::TempHome home_;
    std::shared_ptr<testing_support::FakeMicrophonePlatform> platform_ =
        std::make_shared<testing_support::FakeMicrophonePlatform>(home_.root() / "dictation");
    std::shared_ptr<FakeAudioSystem> audio_ = std::make_shared<FakeAudioSystem>();
    // The 8 s are the time-out for one opening, the number that comes back in "did not open within
    // 8 s".
    std::shared_ptr<VoiceAudioInput> input_ = VoiceAudioInput::create(platform_, audio_, Seconds(8.0));
    std::shared_ptr<testing_support::FakeClipEncoder> encoder_ = std::make_shared<testing_support::FakeClipEncoder>();
    std::shared_ptr<testing_support::FakeHttpClient> http_ = std::make_shared<testing_support::FakeHttpClient>();
    // Keyed by address, which a later recorder may reuse after an earlier one is gone; make()
    // empties the entry for that reason.
    std::map<const ServerVoiceRecorder*, std::vector<json>> records_;
};

// Holds the permission open to look at the state in between, then grants it and follows the
// capture until it hears speech.
TEST_F(Capture, AStartAsksOpensTheSharedInputAndListensAtItsRate) {
    // Differs from the 48000 of the other tests, so a recorder that kept a fixed rate instead of
    // the engine's would fail here.
    audio_->standing.output = {44100, 1};
    auto recorder = make();
    // An earlier failure and words of this account that the new owner takes over.
    recorder->failureKind = "permission_denied";
    recorder->setState(RecorderState::failed);
    // Both items come from page0, but only the first belongs to the account that is signed in. The
    // start hands that one to page1 and leaves bob's with page0.
    recorder->items.push_back({"OLD", originA, "alice", {"page0", "f", "d"}, 1, 2, "OLD.m4a", "C", std::nullopt});
    recorder->items.push_back({"BOB", originA, "bob", {"page0", "f", "d"}, 1, 2, "BOB.m4a", "C", std::nullopt});
    std::vector<std::string> seen;
    // Hooked up after the failed state was set by hand, so the list holds only the changes the
    // start itself causes.
    recorder->changed = [&] { seen.push_back(std::string(ServerVoiceRecorder::text(recorder->state())) + ": " + recorder->detail); };

    // An empty permission leaves the question pending until answerPermission() is called; true or
    // false would answer it at once.
    platform_->permission.reset();
    auto started = request(recorder);
    loop_.runUntilIdle();
    EXPECT_EQ(recorder->state(), RecorderState::starting);
    EXPECT_EQ(recorder->detail, "Starting microphone\u2026");
    EXPECT_EQ(recorder->failureKind, "");
    EXPECT_EQ(recorder->owner, "page1");
    EXPECT_EQ(recorder->items[0].context.clientId, "page1");
    EXPECT_EQ(recorder->items[1].context.clientId, "page0");
    // The file is read while the permission is still pending, so the new ownership must reach the
    // disk before anything else in the start can fail.
    std::ifstream saved(recorder->directory / "words.json");
    EXPECT_EQ(ServerVoiceRecorder::readOutbox(std::string(std::istreambuf_iterator<char>(saved), {})), recorder->items);
    EXPECT_EQ(audio_->attempts(), 0) << "nothing opens before the permission";

    platform_->answerPermission(true);
    finish(started);
    ASSERT_FALSE(started.failed()) << error(started);
    EXPECT_THAT(seen, ElementsAre("starting: Starting microphone\u2026", "listening: Recording into the selected composer."));
    EXPECT_EQ(recorder->sampleRate, 44100);
    EXPECT_EQ(recorder->accumulator.rate, 44100);
    EXPECT_EQ(recorder->context, chat);
    ASSERT_TRUE(recorder->input);
    EXPECT_TRUE(input_->listeners.contains(*recorder->input));
    // Parsing the id and writing it out again must give the same text, which also fixes the letter
    // case.
    EXPECT_TRUE(base::Uuid::parse(recorder->connection));
    EXPECT_EQ(recorder->connection, base::Uuid::parse(recorder->connection)->text()) << "upper case";
    EXPECT_TRUE(recorder->maintenance.valid());
    EXPECT_TRUE(recorder->resume) << "this platform keeps recording in the background";

    // Three seconds go by so that a lastBuffer equal to the clock can only come from the samples,
    // not from the start. It also stays below the watchdog's 5 s.
    loop_.advance(Seconds(3));
    play(speech());
    EXPECT_TRUE(recorder->accumulator.heard);
    EXPECT_EQ(recorder->lastBuffer, loop_.uptime());

    // A second start of the running microphone is refused and changes nothing.
    const auto generation = recorder->generation;
    // Called directly, not through request(): a queued request from the owning client would only
    // re-aim the running capture and could not show the refusal.
    auto again = recorder->start(chat, {});
    finish(again);
    EXPECT_EQ(error(again), "The microphone is already running.");
    // An unchanged generation means that the running capture's buffers still count.
    EXPECT_EQ(recorder->generation, generation);
    EXPECT_EQ(recorder->state(), RecorderState::listening);
}

TEST_F(Capture, ThePermissionIsRefusedOrNeverAnswered) {
    {
        SCOPED_TRACE("refused");
        platform_->permission = false;
        auto recorder = make();
        auto started = request(recorder);
        finish(started);
        EXPECT_EQ(error(started), "Allow Quillon to use the microphone in your system\u2019s privacy settings.");
        EXPECT_EQ(recorder->state(), RecorderState::failed);
        EXPECT_EQ(recorder->detail, error(started));
        EXPECT_EQ(recorder->failureKind, "permission_denied");
        // The two stop records are written although no microphone was ever opened.
        ASSERT_EQ(records(recorder).size(), 2u);
        EXPECT_EQ(records(recorder)[1]["reason"], "capture_error");
        EXPECT_EQ(audio_->attempts(), 0);
    }
    {
        SCOPED_TRACE("no answer");
        platform_->permission.reset();
        // Another origin keeps this recorder's directory apart from the refused one's.
        auto recorder = make(originB);
        auto started = request(recorder);
        // 29.9 s is still waiting and a further 0.1 s makes the full 30, so both sides of the
        // limit are checked.
        loop_.advance(Seconds(29.9));
        EXPECT_FALSE(started.done());
        EXPECT_EQ(recorder->state(), RecorderState::starting);
        loop_.advance(Seconds(0.1));
        finish(started);
        EXPECT_EQ(error(started), "The microphone permission check timed out after 30 seconds.");
        EXPECT_EQ(recorder->state(), RecorderState::failed);
        // Only a refusal is marked as a denied permission; a question without an answer leaves the
        // kind empty.
        EXPECT_EQ(recorder->failureKind, "");
        // The answer that comes too late changes nothing.
        platform_->answerPermission(true);
        loop_.runUntilIdle();
        EXPECT_EQ(recorder->state(), RecorderState::failed);
        EXPECT_EQ(audio_->attempts(), 0);
        // The late answer must not add a second pair of stop records.
        EXPECT_EQ(records(recorder).size(), 2u);
    }
}

TEST_F(Capture, OpeningFailuresAsAStartSeesThem) {
    {
        SCOPED_TRACE("two failed attempts, then the microphone");
        // Each plan() covers one attempt and is then used up, while standing applies to those
        // without a plan. With two planned failures the third attempt succeeds.
        audio_->plan({.makeError = base::Error("PulseAudio", 3, "Busy.")});
        audio_->plan({.makeError = base::Error("PulseAudio", 3, "Busy.")});
        auto recorder = make();
        const auto began = loop_.uptime();
        auto started = request(recorder);
        runOut([&] { return started.done(); });
        EXPECT_FALSE(started.failed()) << error(started);
        EXPECT_EQ(recorder->state(), RecorderState::listening);
        // Two failures mean two pauses of one second, and neither the attempts themselves nor the
        // final success takes virtual time.
        EXPECT_EQ(loop_.uptime() - began, Seconds(2.0));
        EXPECT_EQ(audio_->attempts(), 3);
        // Ends this capture so that the next block begins with nobody subscribed to the shared
        // input; that block expects the listener list to be empty at its end.
        recorder->finishRecording("", "page_stop");
    }
    {
        SCOPED_TRACE("every attempt fails for 30 s");
        // A standing error meets every attempt, so the start gives up only when its time is over,
        // and it reports the error of the attempts, not a time-out text of its own.
        audio_->standing.makeError = base::Error("PulseAudio", 6, "Connection refused.");
        auto recorder = make();
        auto started = request(recorder);
        runOut([&] { return started.done(); });
        EXPECT_EQ(error(started), "Connection refused.");
        EXPECT_EQ(recorder->state(), RecorderState::failed);
        EXPECT_EQ(recorder->detail, "Connection refused.");
        EXPECT_FALSE(recorder->input);
        EXPECT_TRUE(input_->listeners.empty());
        EXPECT_FALSE(recorder->opening);
        EXPECT_EQ(records(recorder).back()["reason"], "capture_error");
        // Without this reset, any attempt after the planned one in the next block would fail with
        // the old error.
        audio_->standing.makeError.reset();
    }
    {
        SCOPED_TRACE("the open time-out");
        audio_->plan({.held = true});
        auto recorder = make();
        auto started = request(recorder);
        // The audio system has been counting since the first block, so the new attempt is
        // recognised by an increase and not by a fixed number.
        const int before = audio_->attempts();
        // The clock may move only once the attempt is under way. After that, 7.9 s plus 0.1 s meet
        // the 8 s time-out exactly.
        ASSERT_TRUE(loop_.runUntil([&] { return audio_->attempts() > before; }));
        loop_.advance(Seconds(7.9));
        loop_.runUntilIdle();
        EXPECT_FALSE(started.done());
        loop_.advance(Seconds(0.1));
        finish(started);
        EXPECT_EQ(error(started), "The microphone did not open within 8 s.");
        EXPECT_EQ(recorder->state(), RecorderState::failed);
        EXPECT_TRUE(input_->listeners.empty());
        // The engine that opens late is given up.
        audio_->openGate();
        // The start has already failed, so an engine that comes up now has no owner. If it were
        // not stopped, the microphone would stay on with nobody listening.
        ASSERT_TRUE(loop_.runUntil([&] { return !audio_->made().empty() && audio_->made().back()->stopped(); }));
    }
}

// Every stop: a "stopping" record while the microphone is on and a final one after, under one trace.
TEST_F(Capture, EveryStopCauseEndsTheSessionWithItsTwoRecords) {
    // The diagnostic reason is the cause passed in, and "recorded" is what the record shows for
    // it. They differ only for "lunch_break", a cause the recorder does not know and writes as
    // "unknown". The plain reason is the text shown to the user; in this table the rows that have
    // one end as failed and lose the resume mark.
    struct Case {
        std::string diagnosticReason;
        std::string reason;
        std::string recorded;
        RecorderState ends;
        bool resumeAfter;
    };
    const Case cases[] = {
        {"time_limit", "", "time_limit", RecorderState::completed, true},
        {"audio_stalled", "The microphone stopped producing audio. Tap to restart.", "audio_stalled",
         RecorderState::failed, false},
        {"route_moved", "", "route_moved", RecorderState::completed, true},
        {"page_stop", "", "page_stop", RecorderState::completed, true},
        {"device_stop", "", "device_stop", RecorderState::completed, true},
        {"window_stop", "", "window_stop", RecorderState::completed, true},
        {"start_cancelled", "", "start_cancelled", RecorderState::completed, true},
        {"capture_error", "The disk is full.", "capture_error", RecorderState::failed, false},
        {"lunch_break", "", "unknown", RecorderState::completed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.diagnosticReason);
        // Every case uses the same origin and so the same directory; clearing it keeps one case's
        // stored clips out of the next.
        fs::remove_all(home_.root() / "dictation");
        auto recorder = listening();
        // Resume is remembered while listening; only "time_limit" would add it back if it were gone.
        if (c.diagnosticReason == "time_limit") recorder->forgetResume();
        // P1 has no segment yet and counts as pending, while W1 already has one and does not. The
        // count is therefore 1 before the stop and 2 after it, once the speech still in the window
        // has been sealed.
        recorder->items.push_back({"P1", originB, "bob", chat, 1, 2, "P1.m4a", "C", std::nullopt});
        recorder->items.push_back({"W1", originA, "alice", chat, 1, 2, "W1.m4a", "C", std::string("{}")});
        // The waits give the numbers in the records: 2 s and 1.5 s make an age of 3.5 s, reported
        // as 3 whole seconds, and the last audio lies 1500 ms back. The total stays below 5 s, so
        // the watchdog does not step in.
        loop_.advance(Seconds(2));
        play(speech());
        loop_.advance(Seconds(1.5));
        const auto generation = recorder->generation;
        recorder->finishRecording(c.reason, c.diagnosticReason);

        EXPECT_EQ(recorder->state(), c.ends);
        EXPECT_EQ(recorder->detail, c.reason);
        // The new generation is what makes buffers of the ended capture that arrive late count for
        // nothing.
        EXPECT_NE(recorder->generation, generation);
        EXPECT_EQ(recorder->connection, "");
        EXPECT_FALSE(recorder->input);
        EXPECT_FALSE(recorder->maintenance.valid());
        EXPECT_TRUE(input_->listeners.empty());
        EXPECT_EQ(recorder->resume.has_value(), c.resumeAfter);
        EXPECT_EQ(recorder->owner, "page1") << "the owner stays";

        const auto stops = records(recorder);
        ASSERT_EQ(stops.size(), 2u);
        for (const auto& record : stops) {
            // The keys must match exactly, so a field added to the record or dropped from it has
            // to be changed here as well.
            EXPECT_TRUE(base::hasExactKeys(record, {"event", "state", "reason", "capture_stage", "trace_id",
                                                    "microphone_active", "duration_ms", "age_seconds",
                                                    "audio_observed_age_ms", "pending_items", "message"}))
                << record.dump();
            EXPECT_EQ(record["event"], "microphone_coordination");
            EXPECT_EQ(record["reason"], c.recorded);
            EXPECT_EQ(record["capture_stage"], "media_stop");
            EXPECT_EQ(record["duration_ms"], 0);
            EXPECT_EQ(record["age_seconds"], 3);
            EXPECT_EQ(record["audio_observed_age_ms"], 1500);
            EXPECT_EQ(record["message"], "Linux native capture stop: " + c.recorded + ".");
        }
        EXPECT_EQ(stops[0]["state"], "stopping");
        EXPECT_EQ(stops[0]["microphone_active"], true);
        EXPECT_EQ(stops[0]["pending_items"], 1) << "another account's clip counts too";
        EXPECT_EQ(stops[1]["state"], ServerVoiceRecorder::text(c.ends));
        EXPECT_EQ(stops[1]["microphone_active"], false);
        EXPECT_EQ(stops[1]["pending_items"], 2) << "the last speech is being written";
        // One trace id joins the two records of a stop; it is 32 lower-case hexadecimal digits.
        EXPECT_EQ(stops[0]["trace_id"], stops[1]["trace_id"]);
        const auto trace = stops[0]["trace_id"].get<std::string>();
        EXPECT_EQ(trace.size(), 32u);
        EXPECT_EQ(trace.find_first_not_of("0123456789abcdef"), std::string::npos);

        // The write must be over before the next case removes the directory.
        settleClips(*recorder);
        // A second stop finds nothing to stop.
        recorder->finishRecording("", "page_stop");
        EXPECT_EQ(records(recorder).size(), 2u);
        EXPECT_EQ(recorder->state(), c.ends);
    }
    // One engine for each case: no capture was reopened on the way, and none took over the engine
    // of the case before.
    EXPECT_EQ(audio_->made().size(), std::size(cases));
    // An engine may stop a little after the session has ended, so this waits for it instead of
    // checking once.
    for (const auto& engine : audio_->made()) EXPECT_TRUE(loop_.runUntil([&] { return engine->stopped(); }));
}

TEST_F(Capture, StoppingLetsTheUploadsFinishUnderABackgroundTask) {
    auto recorder = listening();
    loop_.runUntilIdle();
    // Listening alone needs no background task; the first one begins with the stop.
    EXPECT_TRUE(platform_->backgroundTasks.empty());
    play(speech());
    recorder->finishRecording("", "page_stop");
    settleClips(*recorder);
    // The list logs begins and ends alike. One entry is a task that is still open, and a second
    // entry with begin false and the same id is its end.
    ASSERT_EQ(platform_->backgroundTasks.size(), 1u);
    EXPECT_TRUE(platform_->backgroundTasks[0].begin);
    ASSERT_EQ(recorder->items.size(), 1u);
    auto sent = http_->next();
    ASSERT_TRUE(sent);
    EXPECT_EQ(platform_->backgroundTasks.size(), 1u) << "open while the clip uploads";
    sent->respond(200, json{{"text", "hi"}, {"segment", {{"id", 1}, {"text", "hi"}}}}.dump(),
                  {{"X-Voice-Principal", "alice"}});
    // The task may end only when the last upload has been answered, since closing it earlier could
    // cut the upload off.
    ASSERT_TRUE(loop_.runUntil([&] { return platform_->backgroundTasks.size() == 2; }));
    EXPECT_FALSE(platform_->backgroundTasks[1].begin);
    EXPECT_EQ(platform_->backgroundTasks[1].id, platform_->backgroundTasks[0].id);
}

// The upload loop ending a session (credit gone, sign-in refused) releases the microphone too.
TEST_F(Capture, AnUploadThatEndsTheSessionReleasesTheMicrophone) {
    for (const int status : {402, 401}) {
        SCOPED_TRACE(status);
        fs::remove_all(home_.root() / "dictation");
        auto recorder = listening();
        play(speech());
        // Sealing by hand sends a clip while the session is still listening, so the reply arrives
        // in the middle of a capture. The window must hold heard speech, or there would be no clip
        // to dereference.
        recorder->enqueue(*recorder->accumulator.seal());
        settleClips(*recorder);
        auto sent = http_->next();
        ASSERT_TRUE(sent);
        sent->respond(status, R"({"error":"No."})");
        loop_.runUntilIdle();
        EXPECT_EQ(recorder->state(), RecorderState::failed);
        // The recorder ends itself here without a finishRecording() from the test, and it has to
        // let go of everything an ordinary stop lets go of.
        EXPECT_FALSE(recorder->input);
        EXPECT_FALSE(recorder->maintenance.valid());
        EXPECT_TRUE(input_->listeners.empty());
        ASSERT_TRUE(loop_.runUntil([&] { return audio_->made().back()->stopped(); }));
    }
}

TEST_F(Capture, AnIdleRecorderStopsNothing) {
    auto recorder = make();
    // Even a stop that carries a message must not turn an idle recorder into a failed one or write
    // records.
    recorder->finishRecording("Gone.", "page_stop");
    EXPECT_EQ(recorder->state(), RecorderState::idle);
    EXPECT_TRUE(records(recorder).empty());
}


// The watchdog looks every 5 s: a reopen after more than 12 s without audio, again only 10 s after
// the last, and the end after more than 300 s.
TEST_F(Capture, TheWatchdogReopensASilentMicrophoneAndGivesUpAfterFiveMinutes) {
    auto recorder = listening();
    // One step is one look of the watchdog. It waits until no reopen is running, so the checks
    // after it see the result and not a state in between.
    const auto step = [&] {
        loop_.advance(Seconds(5));
        ASSERT_TRUE(loop_.runUntil([&] { return !recorder->opening; }));
        loop_.runUntilIdle();
    };
    // Audio that keeps coming keeps the first engine.
    for (int i = 0; i < 4; ++i) {
        // Each quiet buffer arrives right after a look, so the silence seen at the next look is 5
        // s. Silence that is delivered still counts as audio; only missing buffers worry the
        // watchdog.
        step();
        play(std::vector<float>(2400, 0.0001f));
    }
    EXPECT_EQ(audio_->made().size(), 1u);
    // Counted from the last buffer, the looks come at 5, 10 and 15 s. Ten is not more than 12, so
    // the third look is the first to reopen.
    step();
    step();  // 10 s without audio
    EXPECT_EQ(audio_->made().size(), 1u);
    step();  // 15 s
    ASSERT_EQ(audio_->made().size(), 2u);
    EXPECT_TRUE(engine(0)->stopped());
    EXPECT_EQ(recorder->detail, "Recording into the selected composer. Reopened the microphone after 15 s without audio.");
    // The reopen happened at 15 s of silence. The looks at 20 and 25 s are only 5 and 10 s later
    // and do nothing, while the one at 30 s reopens again. The text names 30 s because silence is
    // counted from the last audio, not from the reopen.
    step();
    step();  // 10 s after the reopen: not yet
    EXPECT_EQ(audio_->made().size(), 2u);
    step();
    ASSERT_EQ(audio_->made().size(), 3u);
    EXPECT_EQ(recorder->detail, "Recording into the selected composer. Reopened the microphone after 30 s without audio.");
    // The new engine's audio reaches the capture.
    play(std::vector<float>(2400, 0.0001f), 2);
    // Five seconds or more lie between the reopen and this buffer's check only if the engine
    // stayed silent; the match shows that the third engine is connected to the same capture.
    EXPECT_EQ(recorder->lastBuffer, loop_.uptime());

    // A reopen that fails says so, and listening goes on.
    audio_->plan({.held = true});
    // Marks the last audio; the five minutes are measured from here.
    const auto silentFrom = loop_.uptime();
    // Uses advance() instead of step(), since step() would wait for the held reopen to end and
    // that needs the clock to go on. Three looks make 15 s and bring the fourth attempt.
    for (int i = 0; i < 3; ++i) loop_.advance(Seconds(5));
    ASSERT_TRUE(loop_.runUntil([&] { return audio_->attempts() == 4; }));
    EXPECT_TRUE(recorder->opening);
    // Lets the input's own 8 s time-out end the held reopen. That failure changes only the detail,
    // not the state.
    loop_.advance(Seconds(8));
    ASSERT_TRUE(loop_.runUntil([&] { return !recorder->opening; }));
    EXPECT_EQ(recorder->detail,
              "The microphone stopped. Reopening the microphone failed: The microphone did not open within 8 s.");
    EXPECT_EQ(recorder->state(), RecorderState::listening);
    audio_->openGate();

    while (recorder->state() == RecorderState::listening && loop_.uptime() - silentFrom < Seconds(400)) step();
    EXPECT_EQ(recorder->state(), RecorderState::failed);
    EXPECT_GT(loop_.uptime() - silentFrom, Seconds(300));
    EXPECT_LE(loop_.uptime() - silentFrom, Seconds(305)) << "the first check after 300 s";
    EXPECT_EQ(recorder->detail, "The microphone stopped producing audio. Tap to restart.");
    EXPECT_EQ(records(recorder).back()["reason"], "audio_stalled");
    EXPECT_TRUE(input_->listeners.empty());
}

// The sound server dies under a listening capture: no stream, and no connection until it is back.
class ServerDeath : public Capture {
protected:
    // The error is put in place before the engine is lost, so the reopen that follows at once
    // already finds no server. It acts on the first engine and therefore fits only a capture that
    // has not been reopened.
    void die() {
        audio_->setStanding({.makeError = base::Error("PulseAudio", 6, refused)});
        engine(0)->lose();
        audio_->reportChange(engine(0).get());
        loop_.runUntilIdle();
    }

    // Lets virtual time pass second by second until `done` holds or `limit` has passed; the engine
    // attempts on the way answer before the clock moves on, unless the watchdog is due first.
    void passUntil(const std::function<bool()>& done, Seconds limit) {
        // Unlike runOut(), this does not fail when the limit passes, so callers must check the
        // result themselves. Time moves in whole seconds, and the condition is noticed up to a
        // second after it became true. With a condition that is never true it simply lets time
        // pass.
        const auto end = loop_.uptime() + limit;
        while (!done() && loop_.uptime() < end) {
            ASSERT_TRUE(loop_.runUntil([&] {
                const auto due = loop_.nextDue();
                return done() || !input_->opening.valid() || input_->engine ||
                       (due && *due <= loop_.uptime() + Seconds(1.0));
            }));
            if (!done()) loop_.advance(Seconds(1.0));
        }
    }

    // Shared by the fault and by the expected text, so that the two cannot drift apart.
    static constexpr const char* refused = "Could not connect to the sound server: Connection refused";
};

TEST_F(ServerDeath, TheHeardSpeechIsStoredAndListeningGoesOnOnceTheServerIsBack) {
    auto recorder = listening();
    play(speech());
    ASSERT_TRUE(recorder->accumulator.heard);
    // The start of the time limit checked below. No time has passed since the speech, so it is
    // also the moment of the last audio.
    const auto diedAt = loop_.uptime();
    // From here on the session stays in listening although no engine runs; only the detail tells
    // the page that the microphone is gone.
    die();
    EXPECT_EQ(recorder->state(), RecorderState::listening);
    EXPECT_EQ(recorder->detail, "The microphone stopped. Reopening it\u2026");
    EXPECT_FALSE(recorder->accumulator.heard) << "the window was sealed when the stream ended";
    settleClips(*recorder);
    ASSERT_EQ(recorder->items.size(), 1u) << "the speech heard before the death is a clip";
    EXPECT_TRUE(fs::exists(recorder->directory / recorder->items[0].file));
    auto sent = http_->next();
    ASSERT_TRUE(sent) << "and it uploads while the microphone is gone";
    EXPECT_THAT(sent->request.url, testing::EndsWith("/capture/transcribe"));

    // The watchdog's reopen finds no server either, and the page reads that nothing records: at
    // the latest once the watchdog has seen 12 s without audio (it looks every 5 s) and the
    // reopen's attempts have run for their 30 s.
    const std::string failedText = std::string("The microphone stopped. Reopening the microphone failed: ") + refused;
    // The limit of 120 s is only a guard. The real bound is the check below: 5 s for the look, 12
    // s of silence and 30 s of attempts make 47 s.
    passUntil([&] { return recorder->detail == failedText; }, Seconds(120));
    ASSERT_EQ(recorder->detail, failedText);
    EXPECT_LE(loop_.uptime() - diedAt, Seconds(5 + 12 + 30));
    EXPECT_EQ(recorder->state(), RecorderState::listening);
    EXPECT_EQ(input_->engine, nullptr);
    // Many attempts show that the input keeps trying about once a second within a reopen and does
    // not ask just once per look of the watchdog.
    EXPECT_GT(audio_->attempts(), 10);

    // The server is back: a later reopen opens it, and its audio makes a clip of its own.
    audio_->setStanding({});
    passUntil([&] { return input_->engine != nullptr; }, Seconds(60));
    loop_.runUntilIdle();
    ASSERT_NE(input_->engine, nullptr);
    ASSERT_TRUE(input_->engine->isRunning());
    // Taken from now(), the clock that an item's start is compared with below, not from uptime()
    // as in the other checks.
    const double back = loop_.now().count();
    play(speech());
    EXPECT_EQ(recorder->lastBuffer, loop_.uptime());
    EXPECT_EQ(recorder->state(), RecorderState::listening);
    // The number of seconds depends on which attempt found the server again, so only the form of
    // the text is fixed.
    EXPECT_THAT(recorder->detail, testing::MatchesRegex("Recording into the selected composer\\. Reopened the "
                                                        "microphone after [0-9]+ s without audio\\."));
    recorder->finishRecording("", "page_stop");
    settleClips(*recorder);
    ASSERT_EQ(recorder->items.size(), 2u);
    // The first window was sealed at the death. Had it stayed open, this clip would begin before
    // the gap and join two stretches of sound that do not belong together.
    EXPECT_GE(recorder->items[1].started, back) << "the second clip begins with the new stream, not across the gap";
}

// The clip sealed at the death uploads while the microphone is gone: whatever the voice service
// answers, the page goes on reading that the microphone stopped, not that it records.
struct UploadReply {
    // One answer of the voice service. The flag says whether it brings words, in which case the
    // item gets a segment.
    int status;
    std::string body;
    bool words;
};
// GoogleTest finds this function by the parameter's type and prints the status with it instead of
// the raw bytes of the struct. It has to stay in the same namespace as UploadReply.
void PrintTo(const UploadReply& reply, std::ostream* out) { *out << "HTTP " << reply.status; }

// ServerDeath already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class UploadWhileGone : public ServerDeath, public testing::WithParamInterface<UploadReply> {};

// The reply is handled while the session is listening without an engine, the one situation in
// which a text about recording would be wrong.
TEST_P(UploadWhileGone, LeavesThePageReadingThatTheMicrophoneStopped) {
    auto recorder = listening();
    play(speech());
    die();
    settleClips(*recorder);
    auto sent = http_->next();
    ASSERT_TRUE(sent);
    sent->respond(GetParam().status, GetParam().body, {{"X-Voice-Principal", "alice"}});
    // Runs the reply without moving the clock, so the watchdog cannot change the detail before it
    // is checked.
    loop_.runUntilIdle();
    EXPECT_EQ(recorder->detail, "The microphone stopped. Reopening it\u2026");
    EXPECT_EQ(recorder->state(), RecorderState::listening);
    ASSERT_EQ(recorder->items.size(), 1u) << "the clip and its words stay";
    EXPECT_EQ(recorder->items[0].segment.has_value(), GetParam().words);
    // The capture ends, and the reopen still trying gives up at its next attempt.
    const auto reopening = input_->opening;
    ASSERT_TRUE(reopening.valid());
    recorder->finishRecording("", "page_stop");
    runOut([&] { return reopening.done(); });
}

// The generator's text becomes part of each test's name, so it must be different for each reply
// and contain no blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(Replies, UploadWhileGone,
                         testing::Values(UploadReply{200, R"({"text":"hi","segment":{"id":1,"text":"hi"}})", true},
                                         UploadReply{503, R"({"error":"Busy."})", false}),
                         [](const auto& info) { return info.param.words ? "Words" : "Busy"; });

TEST_F(ServerDeath, WhenTheServerNeverReturnsTheCaptureEndsAndReleasesTheMicrophone) {
    auto recorder = listening();
    play(speech());
    const auto silentFrom = loop_.uptime();
    die();
    // The limit lies well past the 300 s at which the watchdog gives up, so a capture that never
    // ends shows up in the next check.
    passUntil([&] { return recorder->state() != RecorderState::listening; }, Seconds(400));
    EXPECT_EQ(recorder->state(), RecorderState::failed);
    EXPECT_EQ(recorder->detail, "The microphone stopped producing audio. Tap to restart.");
    EXPECT_GT(loop_.uptime() - silentFrom, Seconds(300));
    // A look can be held up by a reopen whose attempts run for 30 s, so the end may come later
    // than the 305 s allowed when reopens answer at once.
    EXPECT_LE(loop_.uptime() - silentFrom, Seconds(340)) << "the first check after 300 s that no reopen held up";
    const auto stops = records(recorder);
    ASSERT_EQ(stops.size(), 2u);
    EXPECT_EQ(stops[0]["state"], "stopping");
    EXPECT_EQ(stops[1]["state"], "failed");
    EXPECT_EQ(stops[1]["reason"], "audio_stalled");
    EXPECT_EQ(stops[0]["trace_id"], stops[1]["trace_id"]);
    settleClips(*recorder);
    // The window was emptied when it was sealed at the death, so the final stop finds nothing to
    // store again.
    EXPECT_EQ(recorder->items.size(), 1u) << "the speech was stored once, when the stream ended";

    // The microphone is released: no listener, no engine, no opening, no audio session, no more attempts.
    EXPECT_TRUE(input_->listeners.empty());
    EXPECT_EQ(input_->engine, nullptr);
    EXPECT_FALSE(input_->opening.valid());
    EXPECT_GE(platform_->deactivations, 1);
    // Three seconds let an attempt that was already on its way finish. After that the count must
    // stand still for a whole minute; comparing at once could mistake that last attempt for a new
    // one.
    passUntil([] { return false; }, Seconds(3));
    const int attempts = audio_->attempts();
    passUntil([] { return false; }, Seconds(60));
    EXPECT_EQ(audio_->attempts(), attempts);
}

TEST_F(Capture, WithAnIdleLimitACaptureWithoutWordsTurnsOff) {
    // Two minutes without words, a separate rule from the watchdog's rule about missing audio.
    platform_->limit = Seconds(120);
    auto recorder = listening();
    // A listening session already remembers its resume. Removing it first shows that the stop by
    // time limit sets it again.
    recorder->forgetResume();
    // Twenty-four looks of 5 s make exactly 120 s, which is not yet over the limit; the next look,
    // at 125 s, is. The quiet buffers keep the watchdog content, so only the missing words can end
    // the capture.
    for (int i = 0; i < 24; ++i) {
        loop_.advance(Seconds(5));
        play(std::vector<float>(2400, 0.0001f));
    }
    EXPECT_EQ(recorder->state(), RecorderState::listening) << "120 s is not more than the limit";
    loop_.advance(Seconds(5));
    EXPECT_EQ(recorder->state(), RecorderState::completed);
    EXPECT_EQ(recorder->detail, "No words for 2 minutes, so the microphone turned off. Tap it to continue.");
    EXPECT_EQ(records(recorder).back()["reason"], "time_limit");
    EXPECT_TRUE(recorder->resume) << "the page may take it up again";
}

// Buffers count only for the listener and the capture they were made for.
TEST_F(Capture, BuffersOfAnEndedCaptureOrAnOldListenerChangeNothing) {
    auto recorder = listening();
    // A copy of the callback outlives its entry in the list, as a buffer does that was already on
    // its way when the capture ended.
    const auto old = input_->listeners.at(*recorder->input);
    recorder->finishRecording("", "page_stop");
    // Moves the clock so that a buffer wrongly accepted would show as a changed lastBuffer.
    loop_.advance(Seconds(1));
    const auto stoppedAt = recorder->lastBuffer;
    old(speech(), 48000);
    EXPECT_EQ(recorder->lastBuffer, stoppedAt);
    EXPECT_FALSE(recorder->accumulator.heard);

    // The next capture's generation is new and so is its listener; the old one still feeds nothing.
    auto restarted = request(recorder);
    finish(restarted);
    ASSERT_EQ(recorder->state(), RecorderState::listening);
    // The restart may have set lastBuffer itself, so time has to pass before comparing it with the
    // clock means anything.
    loop_.advance(Seconds(1));
    old(speech(), 48000);
    EXPECT_NE(recorder->lastBuffer, loop_.uptime());
    EXPECT_FALSE(recorder->accumulator.heard);
    // The same samples through the current listener do count, which shows that the earlier silence
    // was due to the old listener and not to the samples.
    input_->listeners.at(*recorder->input)(speech(), 48000);
    EXPECT_EQ(recorder->lastBuffer, loop_.uptime());
    EXPECT_TRUE(recorder->accumulator.heard);
}

TEST_F(Capture, ARateChangeSealsTheWindowSoNoClipMixesRates) {
    auto recorder = listening();
    play(speech());
    ASSERT_TRUE(recorder->accumulator.heard);
    const auto listener = input_->listeners.at(*recorder->input);
    // Goes straight to the listener with another rate than the 48000 of the open window. The old
    // window has to be sealed first, since one clip carries only one rate.
    listener(std::vector<float>(2400, 0.05f), 44100);
    EXPECT_EQ(recorder->sampleRate, 44100);
    EXPECT_EQ(recorder->accumulator.rate, 44100);
    EXPECT_EQ(recorder->accumulator.samples.size(), 2400u) << "the window begins with the new rate's buffer";
    settleClips(*recorder);
    ASSERT_EQ(recorder->items.size(), 1u);
    // The fake encoder writes the number of samples and the rate as text. All 16800 samples from
    // before the change are there at their old rate, and none of the 2400 new ones.
    std::ifstream clip(recorder->directory / recorder->items[0].file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(clip), {}), "aac:16800@48000");
}

// Recorded sentences played through the fake engine from a file: one clip each.
TEST_F(Capture, SpeechFromAFileBecomesOneClipPerStretchOfSound) {
    // One second of quiet, then three times one second of sound and three of quiet, 13 s in all at
    // 48000 samples a second. The pauses are long enough to end a clip each time.
    std::vector<float> stream(48000, 0.0001f);
    for (int i = 0; i < 3; ++i) {
        stream.insert(stream.end(), 48000, 0.05f);
        stream.insert(stream.end(), 3 * 48000, 0.0001f);
    }
    const auto file = home_.root() / "speech.f32";
    testing_support::writeRawSamples(file, stream);
    auto recorder = listening();
    // The engine's thread hands the buffers over faster than real time; the main loop keeps up.
    engine()->playFile(file);
    loop_.runUntilIdle();
    recorder->finishRecording("", "page_stop");
    settleClips(*recorder);
    // Three and not four: the quiet left in the window after the last sentence makes no clip when
    // the capture stops.
    EXPECT_EQ(recorder->items.size(), 3u);
}

// Follows four requests through the queue: the first client's, another client's, the same client's
// with a new destination, and one that is no longer valid.
TEST_F(Capture, StartsRunOneAfterAnotherAndTheSameClientOnlyReaims) {
    platform_->permission.reset();
    auto recorder = make();
    auto first = request(recorder);
    const Context other{"page2", "composer", "chat:9"};
    // Queued while the first still waits for its permission, so no second question may be asked
    // yet.
    auto second = request(recorder, other);
    loop_.runUntilIdle();
    EXPECT_EQ(platform_->pendingPermissions.size(), 1u) << "the second waits for the first";
    platform_->answerPermission(true);
    finish(first);
    EXPECT_FALSE(first.failed()) << error(first);
    // Keeps the id by value, since the recorder's own field is replaced when the second client
    // takes over.
    const auto firstInput = *recorder->input;
    // The second start ends the first capture and asks again, so a new pending question is the
    // sign that its turn has come.
    ASSERT_TRUE(loop_.runUntil([&] { return !platform_->pendingPermissions.empty(); }));
    // The first client's capture ended for the move before the second asked again.
    ASSERT_EQ(records(recorder).size(), 2u);
    EXPECT_EQ(records(recorder)[0]["reason"], "route_moved");
    EXPECT_EQ(recorder->state(), RecorderState::starting);
    platform_->answerPermission(true);
    finish(second);
    EXPECT_FALSE(second.failed()) << error(second);
    EXPECT_EQ(recorder->owner, "page2");
    EXPECT_EQ(recorder->context, other);
    // The second client gets a subscription of its own, and the first one's must be gone, which
    // leaves one listener.
    EXPECT_NE(*recorder->input, firstInput);
    EXPECT_EQ(input_->listeners.size(), 1u);

    // The owner asking again with another destination keeps the capture and changes where words go.
    const Context aimed{"page2", "composer", "chat:10"};
    const auto generation = recorder->generation;
    // The client is already the owner, so its request neither asks for the permission nor stops
    // anything. Only the context changes, and buffers under the old generation still count.
    auto third = request(recorder, aimed);
    finish(third);
    EXPECT_FALSE(third.failed());
    EXPECT_EQ(recorder->context, aimed);
    EXPECT_EQ(recorder->generation, generation);
    EXPECT_EQ(records(recorder).size(), 2u);
    EXPECT_TRUE(platform_->pendingPermissions.empty());

    // A request that is no longer valid when its turn comes does nothing.
    auto stale = request(recorder, chat, [] { return false; });
    finish(stale);
    EXPECT_FALSE(stale.failed());
    EXPECT_EQ(recorder->owner, "page2");
}

// What happens while a start waits for the permission or for the microphone.
TEST_F(Capture, WhileAStartWaitsTheWorldMayChange) {
    // Each case holds the start at one of its two waits, changes something meanwhile and then lets
    // the wait go on. An empty error means that the start ended quietly, and the causes are the
    // reasons of its two stop records.
    struct Case {
        const char* name;
        bool holdPermission;  // else the opening is held
        std::function<void(ServerVoiceRecorder&, bool& valid)> meanwhile;
        RecorderState ends;
        std::string error;
        std::vector<std::string> causes;
    };
    const Case cases[] = {
        {"stop during the permission", true, [](ServerVoiceRecorder& r, bool&) { r.finishRecording("", "page_stop"); },
         RecorderState::completed, "", {"page_stop", "page_stop"}},
        {"page gone during the permission", true, [](ServerVoiceRecorder&, bool& valid) { valid = false; },
         RecorderState::completed, "", {"start_cancelled", "start_cancelled"}},
        {"background during the permission", true,
         [this](ServerVoiceRecorder&, bool&) { platform_->inForeground = false; }, RecorderState::failed,
         "Recording cancelled before the microphone opened.", {"capture_error", "capture_error"}},
        {"stop during the opening", false, [](ServerVoiceRecorder& r, bool&) { r.finishRecording("", "window_stop"); },
         RecorderState::completed, "", {"window_stop", "window_stop"}},
        {"page gone during the opening", false, [](ServerVoiceRecorder&, bool& valid) { valid = false; },
         RecorderState::completed, "", {"start_cancelled", "start_cancelled"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::ManualLoop* loop = &loop_;
        // One of the cases puts the app in the background, so each case has to bring it back
        // first.
        platform_->inForeground = true;
        platform_->permission.reset();
        // A new audio system starts its attempts and engines at zero, which the checks below count
        // on. The input is bound to it when created and therefore has to be renewed as well,
        // before make() passes it on.
        audio_ = std::make_shared<FakeAudioSystem>();
        input_ = VoiceAudioInput::create(platform_, audio_, Seconds(8.0));
        if (!c.holdPermission) audio_->standing.held = true;
        auto recorder = make();
        // The start calls back to this flag for as long as it runs, so the flag must live until
        // the start has finished.
        bool valid = true;
        auto started = request(recorder, chat, [&valid] { return valid; });
        loop->runUntilIdle();
        if (!c.holdPermission) {
            // To reach the second wait the permission is granted first; the first attempt then
            // shows that the opening has begun and is being held.
            platform_->answerPermission(true);
            ASSERT_TRUE(loop->runUntil([&] { return audio_->attempts() == 1; }));
        }
        c.meanwhile(*recorder, valid);
        // The wait is released only after the change, so the start meets the new situation when it
        // wakes up.
        if (c.holdPermission) {
            platform_->answerPermission(true);
        } else {
            audio_->openGate();
        }
        finish(started);
        loop->runUntilIdle();
        EXPECT_EQ(error(started), c.error);
        EXPECT_EQ(recorder->state(), c.ends);
        EXPECT_FALSE(recorder->input);
        EXPECT_TRUE(input_->listeners.empty());
        EXPECT_FALSE(recorder->maintenance.valid());
        std::vector<std::string> causes;
        for (const auto& record : records(recorder)) causes.push_back(record["reason"]);
        // Exactly one pair: where the stop came from outside, the start that wakes up later must
        // not report an end of its own.
        EXPECT_EQ(causes, c.causes);
        // An engine that came up for nobody is given up again.
        for (const auto& engine : audio_->made()) EXPECT_TRUE(loop->runUntil([&] { return engine->stopped(); }));
        records_.clear();
    }
}

// A start that a stop and a newer start overtook while it waited ends quietly and leaves the newer
// capture alone.
TEST_F(Capture, ANewerStartWinsOverTheOneItOvertook) {
    // Tries both waits, since the overtaken start has to notice the change after each of them.
    for (const bool duringOpening : {false, true}) {
        SCOPED_TRACE(duringOpening ? "during the opening" : "during the permission");
        audio_ = std::make_shared<FakeAudioSystem>();
        input_ = VoiceAudioInput::create(platform_, audio_, Seconds(8.0));
        audio_->standing.held = duringOpening;
        // For the opening case the permission is granted at once, so the start gets as far as the
        // held gate; otherwise the question itself stays open.
        platform_->permission = duringOpening ? std::optional<bool>(true) : std::nullopt;
        auto recorder = make();
        // Both starts call start() directly. Through request() the newer one would wait for the
        // older to end and could not overtake it.
        auto older = recorder->start(chat, {});
        if (duringOpening) {
            ASSERT_TRUE(loop_.runUntil([&] { return audio_->attempts() == 1; }));
        }
        recorder->finishRecording("", "page_stop");
        const Context other{"page2", "composer", "chat:9"};
        auto newer = recorder->start(other, {});
        loop_.runUntilIdle();
        // Whatever either start was waiting for is released together, so the older one wakes while
        // the newer one is under way or already listening.
        platform_->answerPermission(true);
        audio_->openGate();
        finish(older);
        finish(newer);
        EXPECT_FALSE(older.failed()) << error(older);
        EXPECT_FALSE(newer.failed()) << error(newer);
        EXPECT_EQ(recorder->state(), RecorderState::listening);
        EXPECT_EQ(recorder->context, other);
        ASSERT_TRUE(recorder->input);
        // If the older start had subscribed or left its subscription behind, there would be two
        // listeners, and the microphone would stay open after the stop.
        EXPECT_THAT(input_->listeners, testing::SizeIs(1));
        EXPECT_TRUE(input_->listeners.contains(*recorder->input));
        EXPECT_EQ(records(recorder).size(), 2u) << "only the stop's";
        play(speech());
        EXPECT_TRUE(recorder->accumulator.heard);
        recorder->finishRecording("", "page_stop");
        settleClips(*recorder);
    }
}

TEST_F(Capture, ADictationMovesToAnotherRecorderWithoutClosingTheMicrophone) {
    auto source = listening(originA);
    auto destination = make(originB);
    play(speech());
    const auto engineBefore = engine();
    const Context there{"page3", "editor", "doc:1"};
    // The move is made by the destination and is complete when the call returns; the checks below
    // need no turn of the loop.
    destination->route(there, *source);

    EXPECT_EQ(source->state(), RecorderState::completed);
    EXPECT_FALSE(source->input);
    // A stop for "route_moved" through finishRecording() keeps the resume mark, but a real move
    // drops it, since the dictation now continues elsewhere.
    EXPECT_FALSE(source->resume);
    EXPECT_FALSE(source->accumulator.heard) << "the source starts an empty window";
    ASSERT_EQ(records(source).size(), 2u);
    EXPECT_EQ(records(source)[1]["reason"], "route_moved");
    EXPECT_EQ(destination->state(), RecorderState::listening);
    EXPECT_EQ(destination->owner, "page3");
    EXPECT_EQ(destination->context, there);
    EXPECT_TRUE(destination->accumulator.heard) << "the speech heard so far moved along";
    ASSERT_TRUE(destination->input);
    EXPECT_THAT(input_->listeners, testing::SizeIs(1));
    EXPECT_TRUE(input_->listeners.contains(*destination->input));
    // Only the source reports an end; the destination merely goes on with the session.
    EXPECT_TRUE(records(destination).empty());
    // Runs what the move may have left on the loop, so that a close that was only queued would
    // show as a stopped engine.
    loop_.runUntilIdle();
    EXPECT_EQ(audio_->made().size(), 1u);
    EXPECT_FALSE(engineBefore->stopped()) << "the input stayed open";

    // The next audio and the speech's end land at the destination.
    play(std::vector<float>(2400, 0.05f));
    destination->finishRecording("", "page_stop");
    settleClips(*destination);
    ASSERT_EQ(destination->items.size(), 1u);
    // The clip contains speech heard while the source still owned the session, yet it is stored
    // and addressed entirely as the destination's.
    EXPECT_EQ(destination->items[0].origin, originB);
    EXPECT_EQ(destination->items[0].context, there);
    EXPECT_TRUE(source->items.empty());
}

TEST_F(Capture, ADictationMovesWithinItsRecorderOnlyWhenSomethingChanges) {
    auto recorder = listening();
    recorder->items.push_back({"MINE", originA, "alice", chat, 1, 2, "MINE.m4a", "C", std::nullopt});
    const auto generation = recorder->generation;
    const auto id = *recorder->input;
    // The same client and the same context: the call has to leave everything as it was.
    recorder->route(chat, *recorder);
    EXPECT_EQ(recorder->generation, generation);
    // The item was put into the list by hand, so a file could only come from the move itself.
    EXPECT_FALSE(fs::exists(recorder->directory / "words.json")) << "nothing to write";

    const Context field{"page1", "composer", "chat:8"};
    // Only the destination differs. The subscription and the generation stay, so no buffer is
    // lost, and since this is no stop there are no records.
    recorder->route(field, *recorder);
    EXPECT_EQ(recorder->state(), RecorderState::listening);
    EXPECT_EQ(recorder->context, field);
    EXPECT_EQ(*recorder->input, id);
    EXPECT_EQ(recorder->generation, generation);
    EXPECT_TRUE(records(recorder).empty());

    // A new client takes the owner's records along, on disk first.
    const Context other{"page9", "composer", "chat:8"};
    // A different client makes it a change of ownership: the account's items move to page9 and the
    // outbox is written.
    recorder->route(other, *recorder);
    EXPECT_EQ(recorder->items[0].context.clientId, "page9");
    std::ifstream saved(recorder->directory / "words.json");
    EXPECT_EQ(ServerVoiceRecorder::readOutbox(std::string(std::istreambuf_iterator<char>(saved), {})), recorder->items);
}

TEST_F(Capture, OnlyAListeningDictationMoves) {
    // Holds the source in its starting state, the one from which a move must be refused.
    platform_->permission.reset();
    auto source = make(originA);
    auto destination = make(originB);
    auto started = request(source);
    loop_.runUntilIdle();
    try {
        destination->route(chat, *source);
        ADD_FAILURE() << "moved a starting dictation";
    } catch (const base::Error& e) {
        EXPECT_EQ(e.message(), "The microphone is not ready to move. Dictation stayed in its previous session.");
    }
    // The refusal must come before anything is changed: the source is still starting, the
    // destination is untouched, and the source's start can finish as if nobody had asked.
    EXPECT_EQ(source->state(), RecorderState::starting);
    EXPECT_EQ(destination->state(), RecorderState::idle);
    platform_->answerPermission(true);
    finish(started);
    EXPECT_EQ(source->state(), RecorderState::listening);
}

// A destination with a capture of its own ends it first, so its speech is kept and its
// subscription does not keep the microphone open forever.
TEST_F(Capture, ADestinationThatListensItselfEndsItsOwnCaptureFirst) {
    auto source = listening(originA);
    // Both recorders subscribe to the same input, so the samples played next reach both windows.
    auto destination = listening(originB, {"page5", "composer", "chat:1"});
    play(speech());
    destination->route({"page6", "composer", "chat:2"}, *source);
    ASSERT_EQ(records(destination).size(), 2u);
    EXPECT_EQ(records(destination)[0]["reason"], "route_moved");
    EXPECT_EQ(destination->state(), RecorderState::listening);
    // The destination takes over the source's session and gives up its own subscription. A
    // leftover one would belong to nobody and could not be ended.
    EXPECT_EQ(input_->listeners.size(), 1u);
    settleClips(*destination);
    ASSERT_EQ(destination->items.size(), 1u) << "its own speech was stored";
    // Sealed before the move took effect, the clip still carries page5 and not the page6 of the
    // new context.
    EXPECT_EQ(destination->items[0].context.clientId, "page5");
}

TEST_F(Capture, APreparedMoveChecksTheMessage) {
    auto recorder = make();
    // The destination it gives, or its failure as "message (code)".
    const auto prepare = [&](const json& message, const char* origin = originA) -> std::string {
        auto task = recorder->prepareRoute(message, testing_support::url(origin));
        if (!loop_.runUntil([&] { return task.done(); })) return "hangs";
        try {
            return task.get().encode().dump();
        } catch (const base::Error& e) {
            return e.message() + " (" + std::to_string(e.code()) + ")";
        }
    };
    // The client is named twice, at the top and in the context, and the two have to agree. The
    // cases below each spoil one thing in a copy of this message.
    const json good = {{"authorization", "token-1"},
                       {"client", "page1"},
                       {"action", "route"},
                       {"context", {{"clientId", "page1"}, {"focusId", "composer"}, {"destination", "chat:7"}}}};
    EXPECT_EQ(prepare(good), chat.encode().dump());

    struct Case {
        const char* name;
        std::function<void(json&)> change;
        const char* origin;
    };
    const std::string longest(160, 'a');
    // The client with a blank is changed in both places, so the blank is the only thing wrong with
    // it and not a mismatch. The row with the other origin leaves the message as it is and changes
    // only where it comes from.
    const Case invalid[] = {
        {"no authorization", [](json& m) { m.erase("authorization"); }, originA},
        {"client not text", [](json& m) { m["client"] = 5; }, originA},
        {"client with a blank", [](json& m) { m["client"] = "page 1"; m["context"]["clientId"] = "page 1"; }, originA},
        {"another origin", [](json&) {}, originB},
        {"context of another client", [](json& m) { m["context"]["clientId"] = "page2"; }, originA},
        {"context missing a key", [](json& m) { m["context"].erase("focusId"); }, originA},
        {"empty destination", [](json& m) { m["context"]["destination"] = ""; }, originA},
        {"161 characters", [&](json& m) { m["context"]["destination"] = longest + "a"; }, originA},
        {"a blank", [](json& m) { m["context"]["focusId"] = "com poser"; }, originA},
        {"context not an object", [](json& m) { m["context"] = "chat:7"; }, originA},
    };
    for (const auto& c : invalid) {
        SCOPED_TRACE(c.name);
        auto message = good;
        c.change(message);
        EXPECT_EQ(prepare(message, c.origin), "Invalid dictation destination. (1)");
    }
    auto edge = good;
    // Exactly 160 characters are accepted, the other side of the limit from the 161 refused above.
    edge["context"]["destination"] = longest;
    EXPECT_EQ(json::parse(prepare(edge))["destination"], longest);

    // A blocked account may only start, which lifts the block itself.
    recorder->uploadBlock = ServerVoiceRecorder::UploadBlock{"alice"};
    EXPECT_EQ(prepare(good), "OpenAI credit is empty. Audio is saved. Top up, then tap the mic. (402)");
    auto start = good;
    start["action"] = "start";
    EXPECT_EQ(prepare(start), chat.encode().dump());

    // A recorder whose stored data is unusable says why.
    recorder->storageError = base::Error("File", 259, "The file is corrupt.");
    recorder->detail = "Saved dictation could not be opened: The file is corrupt.";
    // The text is the recorder's own detail, and the code is the general 1, not the 259 of the
    // stored error.
    EXPECT_EQ(prepare(good), "Saved dictation could not be opened: The file is corrupt. (1)");
}

TEST_F(Capture, WaitingForTheForegroundEndsWhenItComesOrAfterTheLimit) {
    auto recorder = make();
    platform_->inForeground = false;
    // The limit is not an error: after 1.9 s the wait is still on, and at 2.1 s it is over
    // although the app is still in the background.
    auto waited = recorder->waitForForeground(Seconds(2));
    loop_.advance(Seconds(1.9));
    EXPECT_FALSE(waited.done());
    loop_.advance(Seconds(0.2));
    loop_.runUntilIdle();
    EXPECT_TRUE(waited.done());

    auto woken = recorder->waitForForeground(Seconds(2));
    // The app returns at 0.45 s, and the wait has to be over by 0.55 s, long before its limit of 2
    // s.
    loop_.advance(Seconds(0.45));
    platform_->inForeground = true;
    loop_.advance(Seconds(0.1));
    loop_.runUntilIdle();
    EXPECT_TRUE(woken.done());

    platform_->inForeground = false;
    auto cancelled = recorder->waitForForeground(Seconds(2));
    // A cancelled wait ends without the clock moving, so whoever cancels it does not have to sit
    // out the limit.
    cancelled.cancel();
    loop_.runUntilIdle();
    EXPECT_TRUE(cancelled.done());
}

}  // namespace
