/*
 * Checks what one voice recorder reports to different clients, and which clips it acknowledges,
 * flushes or drains. Most tests build a recorder through the fixture, set its fields directly, and
 * compare the returned JSON, id lists or future with exact expectations. What a client sees
 * depends on the recorder's owner and on each item's client, origin and principal, so the tests
 * vary these one at a time. Time comes from the fixture's loop, which has to be advanced or run
 * before ages change or a drain can finish.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "UploadFixture.h"

namespace {

using namespace upload_testing;
using testing_support::url;

class StatusSnapshot : public Uploads {
protected:
    // Collects the field names into an ordered set, so comparing with a literal set fails on a
    // missing field and equally on an unexpected one, whatever their order in the JSON.
    static std::set<std::string> keys(const json& object) {
        std::set<std::string> out;
        for (const auto& [key, value] : object.items()) out.insert(key);
        return out;
    }
};

// Five items are queued, yet each client gets exactly one back. For page1 the pending clip, the
// non-object words, page2's item and bob's item all drop out, which leaves `mine`.
TEST_F(StatusSnapshot, TheOwnerGetsTheFullFormAndOthersTheShortOneWithTheirOwnWords) {
    auto recorder = make();
    recorder->owner = "page1";
    recorder->setState(RecorderState::listening);
    recorder->detail = "Recording into the selected composer.";
    auto mine = transcribed(*recorder, "page1");
    auto theirs = transcribed(*recorder, "page2");
    addClip(*recorder);  // pending, of page1
    transcribed(*recorder, "page1", "[1,2]");  // no object: left out
    auto bobs = transcribed(*recorder, "page1");
    // Only the principal changes here; the item was still made for page1, so its absence from the
    // reply shows that a matching client id alone is not enough. `back()` works because the helper
    // has just appended the item.
    recorder->items.back().principal = "bob";
    recorder->logClip("C1", {{"stage", "saved"}});

    auto full = recorder->snapshot("page1");
    EXPECT_EQ(keys(full), (std::set<std::string>{"state", "message", "items", "progress", "review_buffer",
                                                  "failure_id", "failure_kind", "resume"}));
    EXPECT_EQ(full["state"], "listening");
    EXPECT_EQ(full["message"], "Recording into the selected composer.");
    EXPECT_EQ(full["failure_id"], "");
    EXPECT_EQ(full["review_buffer"], true);
    EXPECT_EQ(full["resume"], false);
    ASSERT_EQ(full["items"].size(), 1u);
    EXPECT_EQ(full["items"][0], (json{{"id", mine.id},
                                      {"ended", mine.ended},
                                      {"segment", {{"id", 1}, {"text", "hi"}}},
                                      {"context", {{"clientId", "page1"}, {"focusId", "composer"}, {"destination", "chat:7"}}}}));
    const auto& progress = full["progress"];
    EXPECT_EQ(keys(progress), (std::set<std::string>{"observed_age_ms", "pending_items", "delivery_stage", "clips"}));
    // The one pending item is the clip added without words. Items that already have words are not
    // counted, even those left out of the list.
    EXPECT_EQ(progress["pending_items"], 1);
    EXPECT_EQ(progress["delivery_stage"], "waiting");
    EXPECT_EQ(progress["clips"], (json::array({{{"id", "C1"}, {"stage", "saved"}}})));

    auto other = recorder->snapshot("page2");
    // Comparing the whole object also proves that failure_id and failure_kind are absent, and that
    // a client that isn't the owner reads idle with an empty message while the recorder is in fact
    // listening.
    EXPECT_EQ(other, (json{{"state", "idle"},
                           {"message", ""},
                           {"items", json::array({{{"id", theirs.id},
                                                   {"ended", theirs.ended},
                                                   {"segment", {{"id", 1}, {"text", "hi"}}},
                                                   {"context", {{"clientId", "page2"}, {"focusId", "composer"}, {"destination", "chat:7"}}}}})},
                           {"progress", json::object()},
                           {"review_buffer", true},
                           {"resume", false}}));
    (void)bobs;
}

TEST_F(StatusSnapshot, AFailedRecorderWithoutAnOwnerShowsEveryClientItsFailure) {
    auto recorder = make();
    recorder->detail = "Saved dictation could not be opened: x";
    recorder->setState(RecorderState::failed);
    recorder->failureKind = "permission_denied";
    for (const char* client : {"page1", "page2"}) {
        auto reply = recorder->snapshot(client);
        EXPECT_EQ(reply["state"], "failed") << client;
        EXPECT_EQ(reply["failure_id"], recorder->failureId);
        EXPECT_EQ(reply["failure_kind"], "permission_denied");
    }
    // Once an owner is set, the failure becomes that client's alone: page2 falls back to idle,
    // while page1 still reads the message.
    recorder->owner = "page1";
    EXPECT_EQ(recorder->snapshot("page2")["state"], "idle");
    EXPECT_EQ(recorder->snapshot("page1")["message"], "Saved dictation could not be opened: x");
    // Without an origin nothing is visible.
    auto noOrigin = make(std::nullopt);
    noOrigin->owner = "page1";
    noOrigin->items = recorder->items;
    EXPECT_TRUE(noOrigin->snapshot("page1")["items"].empty());
}

TEST_F(StatusSnapshot, ProgressShowsAgesClipsBeingWrittenAndTheSpeechUnderWay) {
    auto recorder = make();
    recorder->owner = "page1";
    recorder->context = ServerVoiceRecorder::Context{"page1", "composer", "chat:7"};
    recorder->connection = "CONN-1";
    recorder->setState(RecorderState::listening);
    // Places the last buffer 0.25 s in the past. The 0.5 s advance below adds to it, giving the
    // 750 ms expected for observed_age_ms.
    recorder->lastBuffer = loop_.uptime() - base::Seconds(0.25);
    // Until the accumulator has heard sound there is no time to measure from, so the field is left
    // out rather than sent as zero.
    EXPECT_FALSE(recorder->snapshot("page1")["progress"].contains("sound_age_ms"));
    std::vector<float> quiet(2400, 0.0001f), loud(2400, 0.05f);
    recorder->accumulator.append(quiet);
    // At 48000 samples per second each block is 50 ms, so this is 300 ms of loud sound after 50 ms
    // of quiet, enough for `heard` to become true.
    for (int i = 0; i < 6; ++i) recorder->accumulator.append(loud);
    ASSERT_TRUE(recorder->accumulator.heard);
    loop_.advance(base::Seconds(0.5));
    auto progress = recorder->snapshot("page1")["progress"];
    EXPECT_DOUBLE_EQ(progress["observed_age_ms"].get<double>(), 750);
    EXPECT_NEAR(progress["sound_age_ms"].get<double>(), 500, 1);
    ASSERT_EQ(progress["clips"].size(), 1u);
    const auto live = progress["clips"][0];
    EXPECT_EQ(keys(live), (std::set<std::string>{"id", "started", "stage"}));
    EXPECT_EQ(live["id"], "live");
    EXPECT_EQ(live["stage"], "recording");
    // `speechStart` is a sample offset into the window, so dividing by the 48000 rate turns it
    // into seconds to add to the window's start time.
    EXPECT_DOUBLE_EQ(live["started"].get<double>(),
                     recorder->accumulator.started + static_cast<double>(*recorder->accumulator.speechStart) / 48000);
    // A clip still being written counts as pending; a future buffer time reads as no age.
    recorder->enqueue(*recorder->accumulator.seal());
    recorder->lastBuffer = loop_.uptime() + base::Seconds(5);
    progress = recorder->snapshot("page1")["progress"];
    EXPECT_EQ(progress["pending_items"], 1);
    EXPECT_EQ(progress["observed_age_ms"], 0.0);
    EXPECT_EQ(progress["clips"].size(), 0u) << "no speech in the new window";
    // Runs the loop until the queued write has finished, so that the test doesn't end with it
    // still under way.
    ASSERT_TRUE(loop_.runUntil([&] { return recorder->clipsWritten().done(); }));
}

TEST_F(StatusSnapshot, AcknowledgementsAndFlushesChooseOnlyWhatTheyMay) {
    auto recorder = make();
    auto mine = transcribed(*recorder, "page1");
    auto pending = addClip(*recorder);
    auto theirs = transcribed(*recorder, "page2");
    auto elsewhere = transcribed(*recorder, "page1");
    recorder->items.back().origin = "https://other.example";
    auto bobs = transcribed(*recorder, "page1");
    recorder->items.back().principal = "bob";
    const std::vector<std::string> all = {mine.id, pending.id, theirs.id, elsewhere.id, bobs.id, "UNKNOWN"};
    // Of six ids only `mine` qualifies: the others are still pending, belong to another client,
    // origin or principal, or are unknown. An unknown id is skipped without an error.
    EXPECT_EQ(recorder->acknowledged(all, "page1", url(originText)), (std::vector<std::string>{mine.id}));
    // Flushing takes no client, so it also picks page2's item and the pending clip, in queue
    // order. A different origin or principal still excludes an item.
    EXPECT_EQ(recorder->flushed(url(originText)), (std::vector<std::string>{mine.id, pending.id, theirs.id}));
}

TEST_F(StatusSnapshot, ADrainWaitsForItsClipsAndGivesUpAfterEightSeconds) {
    auto recorder = make();
    auto done = transcribed(*recorder, "page1");
    // One id already has its words and the other matches no item; neither gives the drain anything
    // to wait for, so it succeeds.
    auto drained = recorder->drain({done.id, "GONE"});
    loop_.runUntilIdle();
    EXPECT_TRUE(drained.done());
    EXPECT_FALSE(drained.failed());
    // Drops the earlier exchanges so that the `next()` check below can only be met by a request
    // made for the new clip.
    http_->exchanges.clear();

    // A clip that gets its words in time.
    auto clip = addClip(*recorder);
    drained = recorder->drain({clip.id});
    loop_.runUntilIdle();
    ASSERT_TRUE(http_->next()) << "the drain starts the uploads";
    loop_.advance(base::Seconds(3));
    answerWords();
    loop_.advance(base::Seconds(0.1));
    EXPECT_TRUE(drained.done());
    EXPECT_FALSE(drained.failed());

    // A clip the service never answers: at most 8 s.
    auto stuck = addClip(*recorder);
    // Every request now fails with a connection error, so the clip can't get its words and only
    // the time limit can end the drain.
    http_->handler = [](const platform::HttpRequest&) -> std::optional<platform::HttpResponse> {
        throw platform::makeHttpError(platform::HttpErrorKind::cannotConnect, "Could not connect to the server.");
    };
    drained = recorder->drain({stuck.id});
    // Pins the limit from both sides: at exactly 8 s the drain is still waiting, and at 8.1 s it
    // has ended.
    loop_.advance(base::Seconds(8));
    EXPECT_FALSE(drained.done());
    loop_.advance(base::Seconds(0.1));
    ASSERT_TRUE(drained.done());
    try {
        // `get()` rethrows the stored error, so `FAIL()` is reached only if the drain had
        // succeeded.
        drained.get();
        FAIL();
    } catch (const base::Error& error) {
        EXPECT_EQ(error.message(), "Words are still sending.");
    }

    // A recorder that fails meanwhile gives its message.
    drained = recorder->drain({stuck.id});
    // The failure arrives 1 s into a new drain, and the drain has ended by 1.1 s, far short of the
    // 8 s limit, so the recorder's state must have ended it.
    loop_.advance(base::Seconds(1));
    recorder->detail = "The microphone stopped.";
    recorder->setState(RecorderState::failed);
    loop_.advance(base::Seconds(0.1));
    ASSERT_TRUE(drained.done());
    EXPECT_THROW(drained.get(), base::Error);
}

}  // namespace
