/*
 * Checks how ServerVoiceRecorder sends the clips in its outbox to the voice service, and what each
 * kind of answer does to the clip, its audio file, the stored index, the clip log and the
 * recorder's state. The tests put clips into the outbox, call startUploads, take the waiting
 * request from the scripted client, answer or fail it, and look at what is left behind. Tasks make
 * progress when the fixture's manual loop runs, so a test must run it between an answer and its
 * checks. Retry waits are measured by advancing that loop's clock just short of the expected
 * moment and then up to it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "UploadFixture.h"
#include "platform/Crypto.h"

namespace {

using namespace upload_testing;
using platform::HttpErrorKind;
using testing::HasSubstr;
using testing::StartsWith;

class UploadLoop : public Uploads {};

// Of the five clips only a and b qualify: one of the others belongs to another account, one to
// another origin, and one already has words. So exactly two requests are expected, a before b,
// although three clips lie between them.
TEST_F(UploadLoop, SendsThePendingClipsOfThisAccountInOrderOneAtATime) {
    auto recorder = make();
    auto a = addClip(*recorder);
    auto other = addClip(*recorder, "x", ".m4a", "bob");
    auto elsewhere = addClip(*recorder, "x", ".m4a", "alice", "https://other.example");
    auto done = addClip(*recorder);
    recorder->items.back().segment = R"({"id":9,"text":"old"})";
    auto b = addClip(*recorder, "wave-bytes", ".wav");
    recorder->startUploads();
    recorder->startUploads();  // no second loop

    auto first = nextRequest();
    ASSERT_TRUE(first);
    // Both calls to startUploads have had their chance to run by now, so a second loop would show
    // up here as a second waiting request.
    EXPECT_EQ(http_->pendingCount(), 1u);
    const auto& request = first->request;
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, "https://voice.example/api/voice/feed/capture/transcribe");
    EXPECT_EQ(request.headers.get("Authorization"), "Bearer token-1");
    EXPECT_EQ(request.headers.get("Origin"), "https://voice.example");
    EXPECT_EQ(request.headers.getAll("Content-Type").size(), 1u);
    const auto type = request.headers.get("Content-Type").value_or("");
    ASSERT_THAT(type, StartsWith("multipart/form-data; boundary="));
    // 30 is the length of the prefix asserted just above. That check has to be an ASSERT and come
    // first, since substr throws when the start lies beyond the end of the string.
    const auto boundary = type.substr(30);
    // Parsing and printing the boundary again must give the same text, so it has to be a UUID in
    // the very spelling that base::Uuid itself produces.
    EXPECT_TRUE(base::Uuid::parse(boundary) && boundary == base::Uuid::parse(boundary)->text()) << boundary;
    EXPECT_EQ(request.headers.get("X-Voice-Connection"), "CONN-1");
    EXPECT_EQ(request.headers.get("X-Voice-Client"), "page1");
    EXPECT_EQ(request.headers.get("X-Voice-Focus"), "composer");
    // The item holds seconds and the header whole milliseconds: 1700000000.25 s becomes
    // 1700000000250. The fractions .25 and .75 are exact in binary, so no rounding blurs the
    // comparison.
    EXPECT_EQ(request.headers.get("X-Voice-Capture-Started-Ms"), "1700000000250");
    EXPECT_EQ(request.headers.get("X-Voice-Capture-Ended-Ms"), "1700000003750");
    EXPECT_EQ(request.headers.get("X-Voice-Clip"), a.id);
    EXPECT_EQ(request.headers.get("X-Voice-Device"), "Linux");
    EXPECT_FALSE(request.headers.contains("X-Voice-Destination"));
    // The part's file name and type follow from the clip's extension: .m4a gives voice.m4a and
    // audio/mp4, and the .wav clip further down gives voice.wav and audio/wav. The name the clip
    // has in the folder is not sent.
    EXPECT_EQ(request.body, "--" + boundary +
                                "\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"voice.m4a\"\r\n"
                                "Content-Type: audio/mp4\r\n\r\nclip-audio\r\n--" + boundary + "--\r\n");
    EXPECT_EQ(request.idleTimeout, base::Seconds(15));
    EXPECT_EQ(stage(*recorder, a.id), "sending");

    answerWords("first words");
    EXPECT_EQ(find(*recorder, a.id)->segment, R"({"id":1,"text":"first words"})");
    EXPECT_FALSE(fs::exists(folder_ / a.file));
    EXPECT_EQ(stage(*recorder, a.id), "words");
    EXPECT_EQ(base::stringAt(*clipLog(*recorder, a.id), "text"), "first words");
    // The index holds the segment's JSON text as base64, so searching words.json for the plain
    // words would find nothing.
    EXPECT_THAT(read("words.json"), HasSubstr(platform::encodeBase64(R"({"id":1,"text":"first words"})")));

    auto second = nextRequest();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->request.headers.get("X-Voice-Clip"), b.id);
    EXPECT_THAT(second->request.body, HasSubstr("filename=\"voice.wav\"\r\nContent-Type: audio/wav\r\n\r\nwave-bytes"));
    answerWords();
    EXPECT_EQ(nextRequest(), nullptr);
    EXPECT_FALSE(uploading(*recorder));
    EXPECT_EQ(http_->exchanges.size(), 2u);
    // Clips that don't match the current account or origin are passed over, not given up: they
    // stay pending.
    EXPECT_TRUE(find(*recorder, other.id)->pending());
    EXPECT_TRUE(find(*recorder, elsewhere.id)->pending());
    EXPECT_TRUE(fs::exists(folder_ / other.file));
    EXPECT_EQ(find(*recorder, done.id)->segment, R"({"id":9,"text":"old"})");
}

// The loop looks for the next pending clip after each reply instead of working through a list made
// at its start. That is why a clip added in the middle of a request needs no new loop.
TEST_F(UploadLoop, AClipEnqueuedDuringARequestGoesOutWithTheSameLoop) {
    auto recorder = make();
    addClip(*recorder);
    recorder->startUploads();
    // Looking at the request leaves it waiting, so answerWords below still answers this one.
    ASSERT_TRUE(nextRequest());
    // Keeps a handle on the first loop's task. Since it is still not done when the later clip's
    // request waits, the same loop must have sent both clips.
    auto loop = recorder->upload;
    auto later = addClip(*recorder);
    recorder->startUploads();
    answerWords();
    auto next = nextRequest();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->request.headers.get("X-Voice-Clip"), later.id);
    EXPECT_FALSE(loop.done());
}

// One scripted reply and what it should leave behind: the clip's last stage in the log, whether
// its item stays in the outbox, and the error text logged.
struct ReplyCase {
    const char* name;
    int status;
    std::string body;
    const char* stage;
    bool kept;  // with words
    // Empty when the case has no error text to compare.
    const char* error;
};

// In all nine cases the reply is final and the clip's audio goes; only words with a usable segment
// keep the item. A 200 needs a text, and a text that isn't empty needs a segment with a numeric
// id. A plain 500 or 404 is not resent, and its error is the server's own text if the body has
// one, else a sentence with the status.
TEST_F(UploadLoop, EachReplyEndsTheClipAsItsKindSays) {
    const std::vector<ReplyCase> cases = {
        {"words", 200, R"({"text":"hi","segment":{"id":3,"text":"hi","extra":[1]}})", "words", true, ""},
        {"nothing heard", 200, R"({"text":""})", "empty", false, ""},
        {"words without segment", 200, R"({"text":"hi"})", "failed", false,
         "Transcription returned words without a saved segment."},
        {"text id", 200, R"({"text":"hi","segment":{"id":"3","text":"hi"}})", "failed", false,
         "Transcription returned words without a saved segment."},
        {"segment without text", 200, R"({"segment":{"id":3,"text":"hi"}})", "failed", false,
         "Transcription returned an invalid response."},
        {"not json", 200, "<html>", "failed", false, "Transcription returned an invalid response."},
        {"array", 200, "[1]", "failed", false, "Transcription returned an invalid response."},
        {"server text", 500, R"({"error":"boom"})", "failed", false, "boom"},
        {"plain 404", 404, "<html>", "failed", false, "Voice service returned HTTP 404."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The records and the client belong to the fixture and outlive each case's recorder, so
        // what the previous case left is dropped first.
        records_.clear();
        http_->exchanges.clear();
        auto recorder = make();
        auto clip = addClip(*recorder);
        auto next = addClip(*recorder);
        recorder->startUploads();
        auto e = nextRequest();
        ASSERT_TRUE(e);
        e->respond(c.status, c.body, principalHeader());
        loop_.runUntilIdle();
        EXPECT_EQ(stage(*recorder, clip.id), c.stage);
        if (*c.error) {
            EXPECT_EQ(base::stringAt(*clipLog(*recorder, clip.id), "error"), c.error);
        }
        const Item* item = find(*recorder, clip.id);
        EXPECT_EQ(item != nullptr, c.kept);
        if (item) {
            // The whole segment is kept, unknown fields included. nlohmann::json sorts object
            // keys, so a reply with id, text, extra is stored as extra, id, text.
            EXPECT_EQ(item->segment, R"({"extra":[1],"id":3,"text":"hi"})");
        }
        EXPECT_FALSE(fs::exists(folder_ / clip.file));
        EXPECT_EQ(read("words.json").find(clip.id) != std::string::npos, c.kept);
        // The loop goes on with the next clip at once.
        auto following = http_->next();
        ASSERT_TRUE(following);
        EXPECT_EQ(following->request.headers.get("X-Voice-Clip"), next.id);
        following->respond(200, words("x"), principalHeader());
        loop_.runUntilIdle();
        recorder->items.clear();
    }
}

// The wait doubles from 6 s and is capped at 30 s: 6, 12, 24, then 30 in place of 48. Five
// refusals are followed by words, which ends the clip and resets the count.
TEST_F(UploadLoop, TransientFailuresWaitLongerEachTimeAndResetAfterAReply) {
    auto recorder = make();
    auto clip = addClip(*recorder);
    recorder->state();
    // The detail text for listening is the base sentence; the retry notice is added behind it and
    // must be gone after the answer.
    recorder->setState(RecorderState::listening);
    recorder->startUploads();
    const std::vector<double> waits = {6, 12, 24, 30, 30};
    for (double wait : waits) {
        auto e = nextRequest();
        ASSERT_TRUE(e);
        // The reply carries no principal header, yet this is a retry and not a changed account:
        // the 503 decides first.
        e->respond(503, R"({"error":"busy"})", {});
        loop_.runUntilIdle();
        EXPECT_EQ(stage(*recorder, clip.id), "retrying");
        EXPECT_EQ(recorder->detail, "Recording into the selected composer. Voice service error 503; words are saved on "
                                    "this Linux and resend.");
        // For the first wait this goes to 5.99 s, where nothing may be sent, and the next step to
        // 6 s, where the request must be there.
        loop_.advance(base::Seconds(wait - 0.01));
        EXPECT_EQ(http_->next(), nullptr) << "resent before " << wait << " s";
        loop_.advance(base::Seconds(0.01));
    }
    answerWords();
    EXPECT_EQ(recorder->detail, "Recording into the selected composer.");
    // Each send of the clip leaves one final trace record, so five refusals and one success number
    // the attempts 1 to 6.
    std::vector<std::int64_t> attempts;
    for (const auto& r : finals()) attempts.push_back(r["attempt"].get<std::int64_t>());
    EXPECT_EQ(attempts, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));

    // The count starts again: the next clip's first failure waits 6 s.
    addClip(*recorder);
    // The first loop ended once nothing was pending, so the new clip needs a new start.
    recorder->startUploads();
    nextRequest()->respond(503, "", {});
    loop_.advance(base::Seconds(6));
    EXPECT_TRUE(nextRequest());
}

// Each status gets a new recorder, so its failure is a first one and waits 6 s, checked at 5.9 s
// and again 0.1 s later.
TEST_F(UploadLoop, EveryPassingServerStateIsRetriedWithTheSameWait) {
    for (int status : {408, 429, 502, 503, 504}) {
        SCOPED_TRACE(status);
        auto recorder = make();
        auto clip = addClip(*recorder);
        recorder->startUploads();
        nextRequest()->respond(status, "", {});
        loop_.advance(base::Seconds(5.9));
        EXPECT_EQ(http_->next(), nullptr);
        loop_.advance(base::Seconds(0.1));
        ASSERT_TRUE(nextRequest());
        answerWords();
        EXPECT_FALSE(find(*recorder, clip.id)->pending());
        recorder->items.clear();
    }
}

// The first broken connection is resent without a wait but still counts as a failure. The second
// therefore waits 12 s, not 6, and the third 24 s.
TEST_F(UploadLoop, ABrokenConnectionIsResentAtOnceThenBacksOff) {
    auto recorder = make();
    auto clip = addClip(*recorder);
    recorder->setState(RecorderState::listening);
    recorder->startUploads();
    // No answer within 15 s, whatever the client's own limits.
    ASSERT_TRUE(nextRequest());
    loop_.advance(base::Seconds(15));
    EXPECT_EQ(recorder->detail, "Recording into the selected composer. Voice service didn't answer within 15 s; words "
                                "are saved on this Linux and resend.");
    EXPECT_EQ(http_->connectionResets, 1);
    auto second = nextRequest();
    ASSERT_TRUE(second) << "the first time-out is resent at once";
    second->fail(HttpErrorKind::connectionLost, "The network connection was lost.");
    loop_.runUntilIdle();
    EXPECT_EQ(recorder->detail, "Recording into the selected composer. No network connection; words are saved on this "
                                "Linux and resend.");
    loop_.advance(base::Seconds(11.9));
    EXPECT_EQ(http_->next(), nullptr);
    loop_.advance(base::Seconds(0.1));
    auto third = nextRequest();
    ASSERT_TRUE(third);
    third->fail(HttpErrorKind::cannotConnect, "Could not connect to the server.");
    loop_.advance(base::Seconds(23.9));
    EXPECT_EQ(http_->next(), nullptr);
    loop_.advance(base::Seconds(0.1));
    ASSERT_TRUE(nextRequest());
    // One reset for each of the three breaks: the time-out, the lost connection and the failed
    // connect.
    EXPECT_EQ(http_->connectionResets, 3);
    answerWords();
    EXPECT_FALSE(find(*recorder, clip.id)->pending());
}

TEST_F(UploadLoop, ANetworkChangeCancelsTheRequestAtOnceAndResendsTheClip) {
    auto recorder = make();
    auto clip = addClip(*recorder);
    recorder->setState(RecorderState::listening);
    recorder->startUploads();
    auto first = nextRequest();
    ASSERT_TRUE(first);
    monitor_->setPath(path("eth0"));
    loop_.runUntilIdle();
    EXPECT_TRUE(first->cancelled());
    EXPECT_EQ(recorder->detail, "Recording into the selected composer. Network changed; resending words.");
    EXPECT_FALSE(recorder->rerouted);
    auto resent = http_->next();
    ASSERT_TRUE(resent);
    EXPECT_FALSE(resent->cancelled());
    EXPECT_EQ(resent->request.headers.get("X-Voice-Clip"), clip.id);
    // A late answer to the cancelled request changes nothing.
    first->respond(200, words("late"), principalHeader());
    loop_.runUntilIdle();
    EXPECT_TRUE(find(*recorder, clip.id)->pending());
    answerWords("on time");
    EXPECT_EQ(find(*recorder, clip.id)->segment, R"({"id":1,"text":"on time"})");
    // The cancelled attempt and the answered one each leave a final record; the late answer adds
    // no third.
    EXPECT_EQ(finals().size(), 2u);
    EXPECT_EQ(finals()[0]["reason"], "interruption");
    EXPECT_EQ(finals()[1]["attempt"], 2);
    // Unlike a time-out or a lost connection, a cancelled request does not reset the client's
    // connections.
    EXPECT_EQ(http_->connectionResets, 0);
}

// A 200 counts only if it names the account: with the principal header missing or empty, its words
// are not taken. Such a reply, a 401 and a 403 all end the loop before the second clip is sent,
// fail the session, and keep both clips for a later start.
TEST_F(UploadLoop, AChangedAccountStopsTheSessionAndKeepsTheClip) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        platform::HttpHeaders headers;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no principal", 200, words("x"), {}, ServerVoiceRecorder::accountChangedText},
        {"empty principal", 200, words("x"), principalHeader(""), ServerVoiceRecorder::accountChangedText},
        {"refused sign-in", 401, R"({"error":"Your voice sign-in expired."})", {}, "Your voice sign-in expired."},
        {"forbidden", 403, "", {}, "Voice service returned HTTP 403."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto recorder = make();
        recorder->context = ServerVoiceRecorder::Context{"page1", "composer", "chat:7"};
        recorder->connection = "CONN-1";
        recorder->setState(RecorderState::listening);
        // Stands in for a running capture. The sleep is far longer than the test's clock moves, so
        // the task can disappear only because the session was stopped. The lambda captures
        // nothing, so the coroutine doesn't depend on the closure, which is gone after this
        // statement.
        recorder->maintenance = [] () -> base::Task<void> { co_await base::sleep(base::Seconds(100)); }();
        auto clip = addClip(*recorder);
        auto second = addClip(*recorder);
        recorder->startUploads();
        nextRequest()->respond(c.status, c.body, c.headers);
        loop_.runUntilIdle();
        EXPECT_EQ(recorder->state(), RecorderState::failed);
        EXPECT_EQ(recorder->detail, c.message);
        EXPECT_FALSE(recorder->failureId.empty());
        EXPECT_EQ(stage(*recorder, clip.id), "failed");
        EXPECT_EQ(base::stringAt(*clipLog(*recorder, clip.id), "error"), c.message);
        EXPECT_FALSE(uploading(*recorder));
        EXPECT_FALSE(recorder->maintenance.valid()) << "the microphone stops";
        EXPECT_TRUE(find(*recorder, clip.id) && find(*recorder, second.id));
        EXPECT_TRUE(fs::exists(folder_ / clip.file));
        EXPECT_EQ(http_->next(), nullptr);
        // The next start of uploads tries again.
        recorder->startUploads();
        ASSERT_TRUE(nextRequest());
        // One answer for each of the two clips kept: the restarted loop sends the second after the
        // first is answered.
        answerWords();
        answerWords();
        recorder->items.clear();
    }
}

// A 402 means exhausted credit whatever its body says, a 400 only through its reason. The logged
// error is the recorder's own text, not the server's "x". The block is written to disk with the
// account's name, and the clip stays in the outbox.
TEST_F(UploadLoop, AnExhaustedCreditBlocksThisAccountUntilCleared) {
    for (auto [status, body] : {std::pair{402, std::string(R"({"error":"x"})")},
                                std::pair{400, std::string(R"({"reason":"provider_credit_exhausted"})")}}) {
        SCOPED_TRACE(status);
        // Both cases use the same folder, so the first one's outbox and block must not be there
        // for the second.
        fs::remove_all(folder_);
        auto recorder = make();
        auto clip = addClip(*recorder);
        recorder->startUploads();
        nextRequest()->respond(status, body, {});
        loop_.runUntilIdle();
        EXPECT_EQ(stage(*recorder, clip.id), "failed");
        EXPECT_EQ(base::stringAt(*clipLog(*recorder, clip.id), "error"), ServerVoiceRecorder::creditText);
        EXPECT_EQ(recorder->state(), RecorderState::failed);
        EXPECT_EQ(recorder->failureKind, "provider_credit_exhausted");
        EXPECT_EQ(read("upload-block.json"), R"({"principal":"alice"})");
        EXPECT_TRUE(find(*recorder, clip.id));
        EXPECT_FALSE(uploading(*recorder));
        recorder->startUploads();
        EXPECT_EQ(nextRequest(), nullptr);
        // Another account may upload; this one again once the block is lifted.
        recorder->principal = "bob";
        recorder->startUploads();
        loop_.runUntilIdle();
        // Bob has no clip to send, so the sign of a started loop is its task, not a request.
        EXPECT_TRUE(recorder->upload.valid());
        recorder->principal = "alice";
        recorder->clearUploadBlock();
        EXPECT_FALSE(fs::exists(folder_ / "upload-block.json"));
        recorder->startUploads();
        ASSERT_TRUE(nextRequest());
        answerWords();
        EXPECT_FALSE(find(*recorder, clip.id)->pending());
    }
}

// If the index can't be written, the words exist in memory alone. The audio is therefore not
// deleted, the loop ends before the next clip, and startUploads sends nothing while the storage
// error stands.
TEST_F(UploadLoop, WordsThatCannotBeSavedKeepTheClipItsWordsAndItsAudio) {
    auto recorder = make();
    auto clip = addClip(*recorder);
    auto next = addClip(*recorder);
    recorder->startUploads();
    // The index is blocked only now, with the request under way, because addClip had to save it
    // and a storage error beforehand would have kept the loop from starting.
    ASSERT_TRUE(nextRequest());
    // Something in the way of the index: the save cannot replace it.
    fs::remove(folder_ / "words.json");
    // A directory with something in it can be neither deleted by a plain remove nor replaced by
    // renaming a file onto it, so saving fails while the rest of the folder stays writable.
    fs::create_directories(folder_ / "words.json" / "inside");
    answerWords("kept words");
    const Item* item = find(*recorder, clip.id);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->segment, R"({"id":1,"text":"kept words"})");
    EXPECT_TRUE(fs::exists(folder_ / clip.file));
    EXPECT_TRUE(recorder->storageError);
    EXPECT_EQ(stage(*recorder, clip.id), "words");
    EXPECT_FALSE(uploading(*recorder));
    EXPECT_TRUE(find(*recorder, next.id)->pending());
    recorder->startUploads();
    EXPECT_EQ(nextRequest(), nullptr);
    // The page still gets the words.
    recorder->owner = "page1";
    // One item and not two: the clip that still waits for its words is not in the snapshot.
    EXPECT_EQ(recorder->snapshot("page1")["items"].size(), 1u);
}

// Audio is deleted only after an index without the clip has been saved. In the other order, a
// failed save could leave an index that names a file no longer there. The deletion is made up for
// by the next save that succeeds.
TEST_F(UploadLoop, NothingHeardThatCannotBeSavedKeepsTheAudio) {
    auto recorder = make();
    auto clip = addClip(*recorder);
    recorder->startUploads();
    ASSERT_TRUE(nextRequest());
    fs::remove(folder_ / "words.json");
    fs::create_directories(folder_ / "words.json" / "inside");
    http_->next()->respond(200, R"({"text":""})", principalHeader());
    loop_.runUntilIdle();
    EXPECT_TRUE(fs::exists(folder_ / clip.file));
    EXPECT_TRUE(recorder->storageError);
    EXPECT_FALSE(uploading(*recorder));
    // Once the index no longer names the clip, its audio goes.
    fs::remove_all(folder_ / "words.json");
    EXPECT_TRUE(recorder->saveAgain());
    EXPECT_FALSE(fs::exists(folder_ / clip.file));
    EXPECT_EQ(read("words.json"), "[]");
}

// A clip whose file can't be read never becomes a request. It leaves the outbox with the file
// error in its log, and the loop goes on to the next clip.
TEST_F(UploadLoop, AMissingClipFileIsGivenUpWithTheFileError) {
    auto recorder = make();
    auto clip = addClip(*recorder);
    auto next = addClip(*recorder);
    fs::remove(folder_ / clip.file);
    recorder->startUploads();
    auto e = nextRequest();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->request.headers.get("X-Voice-Clip"), next.id);
    EXPECT_EQ(stage(*recorder, clip.id), "failed");
    EXPECT_THAT(base::stringAt(*clipLog(*recorder, clip.id), "error").value_or(""), HasSubstr("no such file"));
    EXPECT_FALSE(find(*recorder, clip.id));
    ASSERT_FALSE(finals().empty());
    // A copy, because finals() returns a temporary vector that is gone after this statement. The
    // capture stage marks the failed read; as no request was made, there is no status, error code
    // or request time to record.
    const auto record = finals()[0];
    EXPECT_EQ(record["state"], "failed");
    EXPECT_EQ(record["capture_stage"], "audio_read");
    EXPECT_EQ(record["reason"], "network");
    EXPECT_FALSE(record.contains("error_code"));
    EXPECT_FALSE(record.contains("http_status"));
    EXPECT_FALSE(record["timings"].contains("request"));
}

// The two cases end differently: without an origin a loop starts and is done at once, while a
// storage error keeps it from being created, which leaves the task invalid.
TEST_F(UploadLoop, StartsNothingWithoutAnOriginOrWithUnusableStoredData) {
    auto noOrigin = make(std::nullopt);
    // Account and item origin are as in the other tests, so the recorder's missing origin is what
    // holds this clip back.
    noOrigin->items.push_back(Item{"A", originText, "alice", {"p", "f", "d"}, 1, 2, "a.m4a", {}, {}});
    noOrigin->startUploads();
    loop_.runUntilIdle();
    EXPECT_TRUE(noOrigin->upload.done());
    EXPECT_TRUE(http_->exchanges.empty());

    auto broken = make();
    addClip(*broken);
    broken->storageError = base::Error("System", 5, "I/O error");
    broken->startUploads();
    loop_.runUntilIdle();
    EXPECT_FALSE(broken->upload.valid());
    EXPECT_TRUE(http_->exchanges.empty());
}

}  // namespace
