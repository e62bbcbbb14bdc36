/*
 * Tests how NativeDiagnostics keeps its state in a defaults file: one object describing the
 * current run, and one array of entries that each pair an origin with an event. The tests plant
 * JSON under those two keys, drive the object, then read the keys or a snapshot back. Starting
 * turns the record left by an unclean run into queue entries and writes a new record, which page
 * messages and the clean exit then update. Since runs are linked through the file, a second object
 * or store over it plays the next launch, and one fixture forks a real process to be that earlier
 * run.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/Defaults.h"
#include "diagnostics/NativeDiagnostics.h"
#include "support/ManualLoop.h"
#include "support/TempHome.h"
#include "support/TestUrl.h"

namespace {

using diagnostics::NativeDiagnostics;
using nlohmann::json;
using testing_support::ManualLoop;
using testing_support::TempHome;

using testing_support::url;

// Objects from make() share the fixture's store, so calling it twice in one test gives two
// successive runs over the same data.
class RunRecord : public testing::Test {
protected:
    std::unique_ptr<NativeDiagnostics> make(std::function<std::optional<base::Url>()> paired = {}) {
        return std::make_unique<NativeDiagnostics>(defaults_, "1.4.0", [this] { return loop_.now(); },
                                                   std::move(paired));
    }
    // A missing or non-array value reads as an empty array, so size() and empty() can be checked
    // directly. This is the raw queue across origins, unlike snapshot(), which gives one origin's
    // events.
    json queue() const { return defaults_.array(NativeDiagnostics::queueKey).value_or(json::array()); }
    json record() const { return defaults_.object(NativeDiagnostics::runKey).value_or(json()); }

    ManualLoop loop_;
    // Must stay above defaults_, whose initializer asks it for the config directory: members are
    // built in declaration order.
    TempHome home_;
    base::Defaults defaults_{home_.configHome() / "Quillon" / "defaults.json"};
};

TEST_F(RunRecord, AnUncleanRunIsReportedOncePerOriginAndReplacedByAnUncleanEmptyRecord) {
    // The two origins differ in their capture entry: b.example has true, a.example has none. The
    // missing entry must read as false in the reported event, not suppress it.
    defaults_.set(NativeDiagnostics::runKey, {{"id", "OLD-RUN"},
                                              {"version", "1.3.9"},
                                              {"clean", false},
                                              {"origins", {"https://a.example", "https://b.example"}},
                                              {"capture", {{"https://b.example", true}}}});
    auto diagnostics = make();
    diagnostics->start();

    auto events = queue();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["origin"], "https://a.example");
    EXPECT_EQ(events[0]["event"]["event"], "native_unclean_exit");
    // The event takes the old run's ID as its own ID instead of a fresh one, and the version comes
    // from the old record, not from the 1.4.0 that is now running.
    EXPECT_EQ(events[0]["event"]["id"], "OLD-RUN");
    EXPECT_EQ(events[0]["event"]["run_id"], "OLD-RUN");
    EXPECT_EQ(events[0]["event"]["client_version"], "1.3.9");
    EXPECT_EQ(events[0]["event"]["microphone_active"], false);
    EXPECT_EQ(events[1]["event"]["microphone_active"], true);

    // The new record says unclean from the first moment, so a run that ends without persist(true)
    // needs no further write to count as a crash. Its origins are empty, and since reports are
    // made per origin, it yields none until a page is seen.
    EXPECT_EQ(record(), (json{{"id", diagnostics->runID()},
                              {"version", "1.4.0"},
                              {"clean", false},
                              {"origins", json::array()},
                              {"capture", json::object()}}));

    // A second start in the same run changes nothing, not even the record.
    defaults_.remove(NativeDiagnostics::runKey);
    diagnostics->start();
    // The key was removed just before, so a write by the second start would show here as a value.
    EXPECT_FALSE(defaults_.value(NativeDiagnostics::runKey));
    EXPECT_EQ(queue().size(), 2u);
}

TEST_F(RunRecord, RecordsThatDoNotProveAnUncleanExitReportNothing) {
    // In order: a clean run, no clean flag, no ID, an origin that is not a string, and a value
    // that is no object. The fourth shows that one bad origin voids the whole record, although
    // a.example beside it is well formed.
    const json records[] = {
        {{"id", "R"}, {"clean", true}, {"origins", {"https://a.example"}}},
        {{"id", "R"}, {"origins", {"https://a.example"}}},
        {{"clean", false}, {"origins", {"https://a.example"}}},
        {{"id", "R"}, {"clean", false}, {"origins", {"https://a.example", 7}}},
        "not a record",
    };
    for (const auto& stored : records) {
        // Overwrites the record that the previous round's start left behind. The queue needs no
        // reset, because each round must leave it empty.
        defaults_.set(NativeDiagnostics::runKey, stored);
        make()->start();
        EXPECT_TRUE(queue().empty()) << stored.dump();
    }
}

TEST_F(RunRecord, OnlyTheFirstTwentyOriginsAreReported) {
    json origins = json::array();
    // Builds s0 to s24. With the cap at 20, s0 to s19 are reported in stored order and s20 to s24
    // are passed over, so index 19 holds s19.
    for (int i = 0; i < 25; ++i) origins.push_back("https://s" + std::to_string(i) + ".example");
    defaults_.set(NativeDiagnostics::runKey, {{"id", "R"}, {"clean", false}, {"origins", origins}});
    make()->start();
    auto events = queue();
    ASSERT_EQ(events.size(), 20u);
    EXPECT_EQ(events[19]["origin"], "https://s19.example");
}

TEST_F(RunRecord, SeenOriginsAndTheCleanExitReachTheRecord) {
    auto diagnostics = make();
    // No explicit start() here: the first saw() starts the store itself. A capture state of
    // nullopt records the origin but adds no capture entry, which is why only b.example appears
    // under "capture" below.
    diagnostics->saw(url("https://a.example"), std::nullopt);
    diagnostics->saw(url("https://b.example"), true);
    EXPECT_TRUE(diagnostics->started());
    EXPECT_EQ(record()["clean"], false);
    EXPECT_EQ(record()["origins"], (json{"https://a.example", "https://b.example"}));
    EXPECT_EQ(record()["capture"], (json{{"https://b.example", true}}));
    // Flips the flag that makes the next start silent; the origins may stay in the record, as a
    // clean record reports nothing whatever it names.
    diagnostics->persist(true);
    EXPECT_EQ(record()["clean"], true);

    // The next run finds a clean record and reports nothing.
    make()->start();
    EXPECT_TRUE(queue().empty());
}

// The start holds its writes until its first frame; a run that crashes before that must still leave
// the record of the pages it showed, or the next launch reports nothing.
TEST_F(RunRecord, ARecordNamingPagesIsOnDiskWhileTheStartHoldsItsWrites) {
    defaults_.holdWrites();
    auto diagnostics = make();
    diagnostics->start();
    diagnostics->saw(url("https://a.example"), true);

    // A separate store over the same file sees only what has reached the disk. Reading through
    // defaults_ would also show values still held back and prove nothing.
    base::Defaults afterACrash(defaults_.file());
    const auto stored = afterACrash.object(NativeDiagnostics::runKey).value_or(json());
    EXPECT_EQ(stored["clean"], false);
    EXPECT_EQ(stored["origins"], (json{"https://a.example"}));
    // One origin was shown, so the simulated next launch must queue exactly one event from the
    // record on disk.
    NativeDiagnostics next(afterACrash, "1.4.0", [this] { return loop_.now(); }, {});
    next.start();
    EXPECT_EQ(afterACrash.array(NativeDiagnostics::queueKey).value_or(json::array()).size(), 1u);
}

TEST_F(RunRecord, SamplingStartsOnlyWhileAPerformanceOriginExists) {
    std::optional<base::Url> paired;
    // The lambda captures `paired` by reference, so the object finds the changed value the next
    // time it asks. The origin is looked up again on a page message, not fixed at construction or
    // at start.
    auto diagnostics = make([&] { return paired; });
    diagnostics->start();
    EXPECT_FALSE(diagnostics->performance().timer.active());
    paired = url("https://commands.example");
    // The page's own origin is not the performance origin; any page message is an occasion to look
    // the latter up again and start the timer.
    diagnostics->saw(url("https://a.example"), std::nullopt);
    EXPECT_TRUE(diagnostics->performance().timer.active());
}

TEST_F(RunRecord, AFullQueueDropsItsOldestEntriesAndSaysHowMany) {
    json stored = json::array();
    // Fills the queue to its limit of 200. The entries carry the current time so that the age
    // check at enqueue leaves them alone and only the size limit acts.
    for (int i = 0; i < 200; ++i) {
        stored.push_back({{"origin", "https://a.example"}, {"event", {{"n", i}, {"observed_at", loop_.now().count()}}}});
    }
    defaults_.set(NativeDiagnostics::queueKey, stored);
    auto diagnostics = make();
    diagnostics->enqueue({{"n", "new"}}, "https://b.example");
    auto events = queue();
    ASSERT_EQ(events.size(), 200u);
    // The new event and the marker about dropped entries both need a slot: 200 + 2 = 202, so n = 0
    // and n = 1 go and n = 2 becomes the oldest. The marker's count of 2 thus includes the entry
    // that made way for the marker itself.
    EXPECT_EQ(events[0]["event"]["n"], 2);
    EXPECT_EQ(events[198]["event"]["n"], "new");
    // The marker goes to the origin of the event being queued, although the dropped entries
    // belonged to a.example.
    EXPECT_EQ(events[199]["origin"], "https://b.example");
    EXPECT_EQ(events[199]["event"]["event"], "evidence_dropped");
    EXPECT_EQ(events[199]["event"]["count"], 2);
}

}  // namespace

namespace {

// Same fixture under another suite name.
class EventQueue : public RunRecord {};

TEST_F(EventQueue, SnapshotGivesTheOldestHundredOfAnOriginUntilAcknowledged) {
    json stored = json::array();
    // Gives 150 events for a.example with 15 for b.example scattered among them (i = 0, 10, ...
    // 140), so taking the first hundred of the raw array would give the wrong set. None has a
    // time: neither snapshot() nor acknowledge() applies the age check.
    for (int i = 0; i < 150; ++i) {
        stored.push_back({{"origin", "https://a.example"}, {"event", {{"id", "A" + std::to_string(i)}}}});
        if (i % 10 == 0) stored.push_back({{"origin", "https://b.example"}, {"event", {{"id", "B" + std::to_string(i)}}}});
    }
    defaults_.set(NativeDiagnostics::queueKey, stored);
    auto diagnostics = make();

    auto events = diagnostics->snapshot(url("https://a.example"));
    ASSERT_EQ(events.size(), 100u);
    EXPECT_EQ(events[0]["id"], "A0");
    EXPECT_EQ(events[99]["id"], "A99");
    // Reading does not consume: the same hundred come back until they are acknowledged.
    EXPECT_EQ(diagnostics->snapshot(url("https://a.example")), events);

    // An id of another origin's event, and ids that match nothing, remove nothing of theirs.
    diagnostics->acknowledge({"A0", "A1", "B0", "nothing"}, url("https://a.example"));
    events = diagnostics->snapshot(url("https://a.example"));
    EXPECT_EQ(events[0]["id"], "A2");
    EXPECT_EQ(events[99]["id"], "A101");
    EXPECT_EQ(diagnostics->snapshot(url("https://b.example"))[0]["id"], "B0");
}

TEST_F(EventQueue, CrashScansRunAtMostEvery30SecondsAndAlwaysComplete) {
    auto diagnostics = make();
    int completions = 0;
    diagnostics->collectCrashes(url("https://a.example"), [&] { ++completions; });
    diagnostics->collectCrashes(url("https://a.example"), [&] { ++completions; });  // one is running
    // The single completion so far is the second call's, made at once because a scan was already
    // running. The first call's arrives through the loop when its scan ends.
    EXPECT_EQ(completions, 1);
    ASSERT_TRUE(loop_.runUntil([&] { return completions == 2; }));

    // One second short of the interval the call completes without a scan. The further second
    // reaches the interval exactly, and that already makes a scan due: its completion is again
    // deferred, so the count stays at 3 until the loop runs.
    loop_.advance(NativeDiagnostics::scanInterval - base::Seconds(1));
    diagnostics->collectCrashes(url("https://a.example"), [&] { ++completions; });  // not due: at once
    EXPECT_EQ(completions, 3);
    loop_.advance(base::Seconds(1));
    diagnostics->collectCrashes(url("https://a.example"), [&] { ++completions; });
    EXPECT_EQ(completions, 3);
    ASSERT_TRUE(loop_.runUntil([&] { return completions == 4; }));
}

}  // namespace

namespace {

// Uses a real process, since an object destroyed inside the test would run its destructor and
// could not show what a SIGKILL leaves on disk.
class RunInAChild : public RunRecord {
protected:
    // Runs `run` in a child process over the same defaults file; it writes a byte when ready and,
    // unless `run` ends the process, waits there to be killed. Gives how the child ended.
    int inChild(const std::function<void(NativeDiagnostics&)>& run, bool kill) {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(ready[0]);
            // A store opened in the child, so its writes go through the file and not through the
            // copy of defaults_ that fork duplicated.
            base::Defaults own(defaults_.file());
            NativeDiagnostics diagnostics(own, "1.3.0", [] { return base::Seconds(1'750'000'000); }, {});
            run(diagnostics);
            const char byte = 'r';
            // _exit ends the child without returning into the test runner's copy and without
            // running inherited exit handlers. Status 3 marks a failed ready byte, so it cannot be
            // taken for a clean end.
            if (write(ready[1], &byte, 1) != 1) _exit(3);
            if (!kill) _exit(0);
            for (;;) pause();
        }
        // Closed before reading: while the parent holds a write end, a child that dies early would
        // leave read() blocked instead of giving end of file.
        close(ready[1]);
        char byte = 0;
        EXPECT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        // The `::` is needed because the bool parameter hides the system call of the same name.
        // Since the ready byte has arrived, `run` has already returned when the signal is sent.
        if (kill) ::kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        // The raw wait status, to be taken apart with WIFSIGNALED, WIFEXITED and their companions.
        return status;
    }

    // The queue as the next launch finds it, through a fresh defaults store.
    json nextLaunchQueue() {
        base::Defaults next(defaults_.file());
        NativeDiagnostics diagnostics(next, "1.4.0", [this] { return loop_.now(); }, {});
        // Starting also replaces the stored record, so a second call does not report the same run
        // again.
        diagnostics.start();
        return next.array(NativeDiagnostics::queueKey).value_or(json::array());
    }
};

TEST_F(RunInAChild, AKilledRunIsReportedAtTheNextLaunchAndACleanOneIsNot) {
    const int killed = inChild(
        [](NativeDiagnostics& d) {
            d.saw(url("https://a.example"), true);
            d.saw(url("https://b.example"), std::nullopt);
        },
        true);
    ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL);
    auto events = nextLaunchQueue();
    ASSERT_EQ(events.size(), 2u);
    // Keyed by origin, so the checks do not depend on the order of the two entries.
    std::map<std::string, json> byOrigin;
    for (const auto& entry : events) byOrigin[entry["origin"]] = entry["event"];
    EXPECT_EQ(byOrigin["https://a.example"]["event"], "native_unclean_exit");
    EXPECT_EQ(byOrigin["https://a.example"]["client_version"], "1.3.0");
    EXPECT_EQ(byOrigin["https://a.example"]["microphone_active"], true);
    EXPECT_EQ(byOrigin["https://b.example"]["microphone_active"], false);
    // The IDs compared come from different origins: both events must carry the ID of the one
    // killed run.
    EXPECT_EQ(byOrigin["https://a.example"]["id"], byOrigin["https://b.example"]["run_id"]);

    // Clears the first half's events. The record left by nextLaunchQueue() can stay, as it names
    // no origins and the child's own start therefore reports nothing from it.
    base::Defaults(defaults_.file()).remove(NativeDiagnostics::queueKey);
    const int clean = inChild(
        [](NativeDiagnostics& d) {
            d.saw(url("https://a.example"), true);
            d.persist(true);
        },
        false);
    ASSERT_TRUE(WIFEXITED(clean) && WEXITSTATUS(clean) == 0);
    EXPECT_TRUE(nextLaunchQueue().empty());
}

TEST_F(EventQueue, EventsOlderThanFourteenDaysOrWithoutATimeAreDroppedAtTheNextEnqueue) {
    const double now = loop_.now().count();
    // The limit is 14 × 86,400 = 1,209,600 seconds. An event exactly that old stays and one half a
    // second older goes. A missing time, a time that is text and an entry without an event are
    // dropped as well, which leaves "limit", "recent" and the new event.
    const json stored = json::array({
        {{"origin", "https://a.example"}, {"event", {{"id", "limit"}, {"observed_at", now - 1'209'600}}}},
        {{"origin", "https://a.example"}, {"event", {{"id", "older"}, {"observed_at", now - 1'209'600.5}}}},
        {{"origin", "https://a.example"}, {"event", {{"id", "no time"}}}},
        {{"origin", "https://a.example"}, {"event", {{"id", "text time"}, {"observed_at", "now"}}}},
        {{"origin", "https://a.example"}},
        {{"origin", "https://a.example"}, {"event", {{"id", "recent"}, {"observed_at", now - 5}}}},
    });
    defaults_.set(NativeDiagnostics::queueKey, stored);
    auto diagnostics = make();
    diagnostics->enqueue(diagnostics->make("new"), "https://a.example");
    auto events = diagnostics->snapshot(url("https://a.example"));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["id"], "limit");
    EXPECT_EQ(events[1]["id"], "recent");
    EXPECT_EQ(events[2]["event"], "new");
}

TEST_F(EventQueue, OnlyTheThreeNewestDeviceStatesOfTheOriginStayBesideANewOne) {
    auto diagnostics = make();
    auto entry = [&](const std::string& origin, const std::string& name, const std::string& id) {
        // make() supplies the observation time, without which the age check at enqueue would drop
        // these planted entries. The ID is then overwritten so that the test can name them.
        auto event = diagnostics->make(name);
        event["id"] = id;
        return json{{"origin", origin}, {"event", event}};
    };
    json stored = json::array();
    for (int i = 0; i < 5; ++i) stored.push_back(entry("https://a.example", "device_state", "A" + std::to_string(i)));
    stored.push_back(entry("https://b.example", "device_state", "B0"));
    stored.push_back(entry("https://a.example", "web_process_terminated", "other"));
    defaults_.set(NativeDiagnostics::queueKey, stored);

    // Another event does not prune.
    diagnostics->enqueue(diagnostics->make("native_scan"), "https://a.example");
    // Five device states, "other" and the scan event make seven: the limit on device states is
    // applied only when another one arrives.
    EXPECT_EQ(diagnostics->snapshot(url("https://a.example")).size(), 7u);

    // Only the event is taken from the helper's result; its empty origin is discarded. The fourth
    // and fifth newest, A1 and A0, must go, while A2 to A4 stay beside A5, and "other" keeps its
    // place between them.
    diagnostics->enqueue(entry("", "device_state", "A5")["event"], "https://a.example");
    std::vector<std::string> ids;
    for (const auto& event : diagnostics->snapshot(url("https://a.example"))) {
        if (event["event"] != "native_scan") ids.push_back(event["id"]);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"A2", "A3", "A4", "other", "A5"}));
    EXPECT_EQ(diagnostics->snapshot(url("https://b.example")).size(), 1u);
}

TEST_F(EventQueue, StoredValuesOfTheWrongShapeReadAsEmptyAndAreReplaced) {
    // The first case holds a well-formed entry next to the number 7. The whole array reads as
    // empty, so that entry is not rescued, and the next enqueue overwrites the value instead of
    // appending to it.
    const json queues[] = {
        json::array({{{"origin", "https://a.example"}, {"event", {{"id", "kept?"}}}}, 7}),
        json("a text"),
        json::object({{"origin", "https://a.example"}}),
    };
    for (const auto& stored : queues) {
        SCOPED_TRACE(stored.dump());
        defaults_.set(NativeDiagnostics::queueKey, stored);
        auto diagnostics = make();
        EXPECT_TRUE(diagnostics->snapshot(url("https://a.example")).empty());
        diagnostics->enqueue(diagnostics->make("new"), "https://a.example");
        ASSERT_EQ(queue().size(), 1u);
        EXPECT_EQ(queue()[0]["event"]["event"], "new");
    }
}

TEST_F(EventQueue, MicrophoneCoordinationIsQueuedOnlyForKnownActionsSourcesAndStates) {
    struct Case {
        std::string action, source, state;
        std::int64_t duration;
        bool queued;
    };
    // The fourth row fails on its source and the fifth on its action, their other values being
    // accepted in the first row. A refused combination is dropped silently, without an error or a
    // substitute event.
    const Case cases[] = {
        {"stop", "content", "completed", 120, true},
        {"route_take", "super_voice", "starting", -5, true},
        {"flag", "window_changed", "failed", 0, true},
        {"stop", "menu", "completed", 0, false},
        {"pause", "content", "completed", 0, false},
        {"start", "content", "done", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action + " " + c.source + " " + c.state);
        // Emptied for each case, so that events[0] below is the event of this case.
        defaults_.remove(NativeDiagnostics::queueKey);
        auto diagnostics = make();
        diagnostics->recordMicrophone(c.action, c.source, c.state, "TRACE", true, c.duration, url("https://a.example"));
        auto events = diagnostics->snapshot(url("https://a.example"));
        ASSERT_EQ(events.size(), c.queued ? 1u : 0u);
        if (!c.queued) continue;
        const auto& event = events[0];
        EXPECT_EQ(event["event"], "microphone_coordination");
        EXPECT_EQ(event["state"], c.state);
        EXPECT_EQ(event["reason"], "microphone");
        EXPECT_EQ(event["capture_stage"], "recording");
        EXPECT_EQ(event["trace_id"], "TRACE");
        // A negative duration is raised to zero, not refused: the second case passes -5 and
        // expects 0.
        EXPECT_EQ(event["duration_ms"], std::max<std::int64_t>(c.duration, 0));
        EXPECT_EQ(event["microphone_active"], true);
        EXPECT_EQ(event["recorder_build"], "linux-native/1.4.0");
        EXPECT_EQ(event["message"], "Linux microphone " + c.action + " from " + c.source + ".");
        EXPECT_EQ(event["source"], "native");
        EXPECT_EQ(event["run_id"], diagnostics->runID());
    }
}

TEST_F(EventQueue, AVoiceRecordsOwnKeysStandOverTheBase) {
    auto diagnostics = make();
    // This record brings its own observation time, 12.5, which replaces the current one. It is
    // queued, and the age check made by the second call then removes it, so its absence below is
    // the evidence that the caller's key won.
    diagnostics->recordVoice({{"event", "capture_stop"}, {"id", "MINE"}, {"observed_at", 12.5}, {"bytes", 3}},
                             url("https://a.example"));
    diagnostics->recordVoice({{"bytes", 4}}, url("https://a.example"));
    auto events = diagnostics->snapshot(url("https://a.example"));
    ASSERT_EQ(events.size(), 1u) << "the record observed 12.5 s after 1970 is long past";
    // The second record names no event, so it shows the default that the first one replaced.
    EXPECT_EQ(events[0]["event"], "voice_upload");
    EXPECT_EQ(events[0]["bytes"], 4);
    EXPECT_EQ(events[0]["client_version"], "1.4.0");
    EXPECT_EQ(events[0]["os_version"].get<std::string>().find_first_not_of("0123456789."), std::string::npos);
    EXPECT_FALSE(diagnostics->started()) << "a voice record does not start the store";
}

TEST_F(EventQueue, AWebProcessTerminationCarriesTheLastCaptureStateAndEndsIt) {
    auto diagnostics = make();
    diagnostics->saw(url("https://a.example"), true);
    // The first call reads the capture state left by saw() and then sets it to false, which the
    // second call sees. A duration of 2.5 s becomes 2500 ms and brings the reason "deadline";
    // without one, both keys are left out.
    diagnostics->webProcessTerminated(url("https://a.example"), false, base::Seconds(2.5));
    diagnostics->webProcessTerminated(url("https://a.example"), false, std::nullopt);
    auto events = diagnostics->snapshot(url("https://a.example"));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["event"], "web_process_terminated");
    EXPECT_EQ(events[0]["microphone_active"], true);
    EXPECT_EQ(events[0]["reason"], "deadline");
    EXPECT_EQ(events[0]["duration_ms"], 2500);
    EXPECT_EQ(events[1]["microphone_active"], false) << "the first termination ended the capture";
    EXPECT_FALSE(events[1].contains("reason"));
    EXPECT_FALSE(events[1].contains("duration_ms"));
    // The ended capture is stored as false, not erased, so a later crash report also finds the
    // updated state.
    EXPECT_EQ(record()["capture"], (json{{"https://a.example", false}}));
}

TEST_F(EventQueue, PerformanceRowsGoToThePerformanceOriginAndWithoutOneStopTheSampler) {
    std::optional<base::Url> paired = url("https://commands.example");
    auto diagnostics = make([&] { return paired; });
    diagnostics->start();
    ASSERT_TRUE(diagnostics->performance().timer.active());

    diagnostics->recordPerformance({{"event", "process_sample"}, {"id", "ROW"}, {"sample_id", "S"}});
    // A row without an event name becomes a device_state, while the row above keeps its own name
    // and ID.
    diagnostics->recordPerformance({{"cpu", 1}});
    auto events = diagnostics->snapshot(url("https://commands.example"));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["event"], "process_sample");
    EXPECT_EQ(events[0]["id"], "ROW");
    EXPECT_EQ(events[1]["event"], "device_state");

    paired.reset();
    // With no origin to receive it, the row is discarded, as the unchanged queue size shows, and
    // the timer stops.
    diagnostics->recordPerformance({{"event", "device_state"}});
    EXPECT_FALSE(diagnostics->performance().timer.active());
    EXPECT_EQ(queue().size(), 2u);

    // A later page message that finds the origin again restarts it.
    paired = url("https://commands.example");
    diagnostics->saw(url("https://a.example"), std::nullopt);
    EXPECT_TRUE(diagnostics->performance().timer.active());
}

}  // namespace
