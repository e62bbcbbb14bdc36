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

class RunRecord : public testing::Test {
protected:
    std::unique_ptr<NativeDiagnostics> make(std::function<std::optional<base::Url>()> paired = {}) {
        return std::make_unique<NativeDiagnostics>(defaults_, "1.4.0", [this] { return loop_.now(); },
                                                   std::move(paired));
    }
    json queue() const { return defaults_.array(NativeDiagnostics::queueKey).value_or(json::array()); }
    json record() const { return defaults_.object(NativeDiagnostics::runKey).value_or(json()); }

    ManualLoop loop_;
    TempHome home_;
    base::Defaults defaults_{home_.configHome() / "Quillon" / "defaults.json"};
};

TEST_F(RunRecord, AnUncleanRunIsReportedOncePerOriginAndReplacedByAnUncleanEmptyRecord) {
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
    EXPECT_EQ(events[0]["event"]["id"], "OLD-RUN");
    EXPECT_EQ(events[0]["event"]["run_id"], "OLD-RUN");
    EXPECT_EQ(events[0]["event"]["client_version"], "1.3.9");
    EXPECT_EQ(events[0]["event"]["microphone_active"], false);
    EXPECT_EQ(events[1]["event"]["microphone_active"], true);

    EXPECT_EQ(record(), (json{{"id", diagnostics->runID()},
                              {"version", "1.4.0"},
                              {"clean", false},
                              {"origins", json::array()},
                              {"capture", json::object()}}));

    // A second start in the same run changes nothing, not even the record.
    defaults_.remove(NativeDiagnostics::runKey);
    diagnostics->start();
    EXPECT_FALSE(defaults_.value(NativeDiagnostics::runKey));
    EXPECT_EQ(queue().size(), 2u);
}

TEST_F(RunRecord, RecordsThatDoNotProveAnUncleanExitReportNothing) {
    const json records[] = {
        {{"id", "R"}, {"clean", true}, {"origins", {"https://a.example"}}},
        {{"id", "R"}, {"origins", {"https://a.example"}}},
        {{"clean", false}, {"origins", {"https://a.example"}}},
        {{"id", "R"}, {"clean", false}, {"origins", {"https://a.example", 7}}},
        "not a record",
    };
    for (const auto& stored : records) {
        defaults_.set(NativeDiagnostics::runKey, stored);
        make()->start();
        EXPECT_TRUE(queue().empty()) << stored.dump();
    }
}

TEST_F(RunRecord, OnlyTheFirstTwentyOriginsAreReported) {
    json origins = json::array();
    for (int i = 0; i < 25; ++i) origins.push_back("https://s" + std::to_string(i) + ".example");
    defaults_.set(NativeDiagnostics::runKey, {{"id", "R"}, {"clean", false}, {"origins", origins}});
    make()->start();
    auto events = queue();
    ASSERT_EQ(events.size(), 20u);
    EXPECT_EQ(events[19]["origin"], "https://s19.example");
}

TEST_F(RunRecord, SeenOriginsAndTheCleanExitReachTheRecord) {
    auto diagnostics = make();
    diagnostics->saw(url("https://a.example"), std::nullopt);
    diagnostics->saw(url("https://b.example"), true);
    EXPECT_TRUE(diagnostics->started());
    EXPECT_EQ(record()["clean"], false);
    EXPECT_EQ(record()["origins"], (json{"https://a.example", "https://b.example"}));
    EXPECT_EQ(record()["capture"], (json{{"https://b.example", true}}));
    diagnostics->persist(true);
    EXPECT_EQ(record()["clean"], true);

    // The next run finds a clean record and reports nothing.
    make()->start();
    EXPECT_TRUE(queue().empty());
}

TEST_F(RunRecord, SamplingStartsOnlyWhileAPerformanceOriginExists) {
    std::optional<base::Url> paired;
    auto diagnostics = make([&] { return paired; });
    diagnostics->start();
    EXPECT_FALSE(diagnostics->performance().timer.active());
    paired = url("https://commands.example");
    diagnostics->saw(url("https://a.example"), std::nullopt);
    EXPECT_TRUE(diagnostics->performance().timer.active());
}

TEST_F(RunRecord, AFullQueueDropsItsOldestEntriesAndSaysHowMany) {
    json stored = json::array();
    for (int i = 0; i < 200; ++i) stored.push_back({{"origin", "https://a.example"}, {"event", {{"n", i}}}});
    defaults_.set(NativeDiagnostics::queueKey, stored);
    auto diagnostics = make();
    diagnostics->enqueue({{"n", "new"}}, "https://b.example");
    auto events = queue();
    ASSERT_EQ(events.size(), 200u);
    EXPECT_EQ(events[0]["event"]["n"], 2);
    EXPECT_EQ(events[198]["event"]["n"], "new");
    EXPECT_EQ(events[199]["origin"], "https://b.example");
    EXPECT_EQ(events[199]["event"]["event"], "evidence_dropped");
    EXPECT_EQ(events[199]["event"]["count"], 2);
}

}  // namespace

namespace {

class EventQueue : public RunRecord {};

TEST_F(EventQueue, SnapshotGivesTheOldestHundredOfAnOriginUntilAcknowledged) {
    json stored = json::array();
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
    EXPECT_EQ(completions, 1);
    ASSERT_TRUE(loop_.runUntil([&] { return completions == 2; }));

    loop_.advance(NativeDiagnostics::scanInterval - base::Seconds(1));
    diagnostics->collectCrashes(url("https://a.example"), [&] { ++completions; });  // not due: at once
    EXPECT_EQ(completions, 3);
    loop_.advance(base::Seconds(1));
    diagnostics->collectCrashes(url("https://a.example"), [&] { ++completions; });
    EXPECT_EQ(completions, 3);
    ASSERT_TRUE(loop_.runUntil([&] { return completions == 4; }));
}

}  // namespace
