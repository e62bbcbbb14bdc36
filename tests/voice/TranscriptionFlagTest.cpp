/*
 * Exercises the recorder's ring of recent microphone samples, kept at 16 kHz, and the flag that
 * sends those samples with JSON evidence about the capture. Blocks enter through keepReviewAudio
 * and are read back through recentReview; a flag packs them as a WAV file, saves everything to
 * disk and then posts it. The saved file goes once the service answers with a flag object and a
 * text url; until then the same account's next flag resends it. The tests advance the loop's clock
 * by hand, which decides when a gap restarts the ring and when its audio is too old to send.
 */
#include <cmath>
#include <cstring>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BuildSettings.h"
#include "UploadFixture.h"
#include "base/AtomicFile.h"

namespace {

using namespace upload_testing;
using testing_support::url;
using SavedFlag = ServerVoiceRecorder::SavedFlag;

// The failure shown when the service answers 200 but the body lacks a flag object or a text url.
// An error status carries the service's own words instead.
constexpr const char* retryText = "The flag save returned no result. Tap Flag to retry.";

// Reads four bytes from the highest address down, so the bytes 80 3E 00 00 give 0x3E80, which is
// 16000. The cast to unsigned char matters: where char is signed, a byte of 0x80 or more would
// otherwise extend its sign over the bits above it. The caller must make sure that at + 3 lies
// inside the string.
std::uint32_t little32(const std::string& bytes, size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

class ReviewRing : public Uploads {};

// Resampling picks existing samples and does not average them, so a ramp whose values equal their
// own indexes shows exactly which input sample landed in each slot.
TEST_F(ReviewRing, BlocksAreTakenAtSixteenKilohertz) {
    struct Case {
        double rate;
        size_t samples;
        size_t kept;
    };
    // The count kept is samples × 16,000 / rate: 4,800 at 48 kHz give 1,600, and 480 at 8 kHz give
    // 960, each sample taken twice. The last case works out at a sixth of a sample, yet one is
    // kept, so a tiny block still leaves a trace.
    const std::vector<Case> cases = {{48000, 4800, 1600}, {16000, 4800, 4800}, {44100, 4410, 1600}, {8000, 480, 960},
                                     {96000, 1, 1}};
    auto recorder = make();
    for (const auto& c : cases) {
        std::vector<float> ramp(c.samples);
        // The added half puts each value midway between two integers once it is scaled by 32,767,
        // so truncation gives exactly i and float rounding cannot tip it to a neighbour.
        for (size_t i = 0; i < c.samples; ++i) ramp[i] = (static_cast<float>(i) + 0.5f) / 32767.0f;
        loop_.advance(base::Seconds(1));  // each block starts the ring over
        recorder->keepReviewAudio(ramp, c.rate);
        // Stops at a wrong count, because the loop below indexes kept up to c.kept.
        ASSERT_EQ(recorder->reviewCount, c.kept) << c.rate;
        EXPECT_EQ(recorder->reviewPosition, c.kept) << c.rate;
        const auto kept = recorder->recentReview(c.kept);
        for (size_t k = 0; k < c.kept; ++k) {
            // The sample at the truncated position k × rate / 16,000, never beyond the last.
            const auto index = std::min(c.samples - 1, static_cast<size_t>(static_cast<double>(k) * c.rate / 16000));
            ASSERT_EQ(kept[k], static_cast<std::int16_t>(index)) << c.rate << " at " << k;
        }
    }
}

// Values are limited to ±1, scaled by 32,767 and cut toward zero: 0.5 gives 16383.5 and so 16383,
// and 0.99999 gives 32766. The negative end is therefore -32767 and not -32768. NaN becomes
// silence and the infinities become the limits, since converting them to an integer directly is
// undefined in C++.
TEST_F(ReviewRing, SamplesBecomeSixteenBitValues) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> in = {1.0f, 1.5f, -1.5f, -1.0f, 0.5f, -0.5f, 0.99999f, std::nanf(""), inf, -inf, 0.0f};
    const std::vector<std::int16_t> out = {32767, 32767, -32767, -32767, 16383, -16383, 32766, 0, 32767, -32767, 0};
    auto recorder = make();
    recorder->keepReviewAudio(in, 16000);
    EXPECT_EQ(recorder->recentReview(in.size()), out);
}

TEST_F(ReviewRing, AGapOfMoreThanHalfASecondStartsItOverAndItWrapsAtTwoMinutes) {
    auto recorder = make();
    // At 16 kHz this is 0.1 s of sound, so each block that joins the ring adds 1,600 to the count.
    const std::vector<float> block(1600, 0.25f);
    recorder->connection = "CONN-1";
    recorder->keepReviewAudio(block, 16000);
    loop_.advance(base::Seconds(0.4));
    recorder->keepReviewAudio(block, 16000);
    EXPECT_EQ(recorder->reviewCount, 3200u);
    // By now 0.85 s have passed since the first block, yet the ring goes on: the gap is measured
    // from the latest block, not from the start of the ring.
    loop_.advance(base::Seconds(0.45));
    recorder->keepReviewAudio(block, 16000);
    EXPECT_EQ(recorder->reviewCount, 4800u);
    // This gap is over the half second, so the 4,800 samples held are dropped and only the new
    // block counts.
    loop_.advance(base::Seconds(0.6));
    recorder->keepReviewAudio(block, 16000);
    EXPECT_EQ(recorder->reviewCount, 1600u);
    EXPECT_EQ(recorder->reviewPosition, 1600u);

    // An empty block still dates the ring and names the capture it came from.
    loop_.advance(base::Seconds(0.2));
    recorder->connection = "CONN-2";
    recorder->keepReviewAudio({}, 48000);
    EXPECT_EQ(recorder->reviewEnded, loop_.now().count());
    EXPECT_EQ(recorder->reviewConnection, "CONN-2");
    EXPECT_EQ(recorder->reviewCount, 1600u);

    // Two minutes fill it; more overwrite the oldest samples.
    std::vector<float> rest(ServerVoiceRecorder::reviewSize - 1600, -0.25f);
    // No time passes before this block, so it joins the 1,600 samples already held and fills the
    // ring exactly. The write position wraps to 0, which is also where the oldest sample lies.
    recorder->keepReviewAudio(rest, 16000);
    EXPECT_EQ(recorder->reviewPosition, 0u);
    EXPECT_EQ(recorder->reviewCount, ServerVoiceRecorder::reviewSize);
    const std::vector<float> newest = {0.5f, 0.75f, 1.0f};
    recorder->keepReviewAudio(newest, 16000);
    EXPECT_EQ(recorder->reviewPosition, 3u);
    EXPECT_EQ(recorder->reviewCount, ServerVoiceRecorder::reviewSize);
    // recentReview returns the samples in the order they were heard, even across the wrap. The
    // three newest replaced slots 0 to 2, so reading starts at slot 3, a 0.25 from the first block
    // (8191), and ends with the three new values.
    auto all = recorder->recentReview(ServerVoiceRecorder::reviewSize);
    EXPECT_EQ(all.front(), 8191) << "the oldest left is the first block's fourth sample";
    EXPECT_EQ(std::vector<std::int16_t>(all.end() - 4, all.end()), (std::vector<std::int16_t>{-8191, 16383, 24575, 32767}));
}

// Common ground for the flag tests: a recorder with something to report, a way to ask for a flag
// as a page does, and readers for what was sent and what was saved.
class TranscriptionFlags : public Uploads {
protected:
    // A recorder that has listened to one second of a ramp at 48 kHz.
    std::shared_ptr<ServerVoiceRecorder> heard() {
        // Each step feeds a field of the evidence: the connection, the capture state, the clip
        // list, the gate and the audio. The quiet block gives the accumulator a noise floor, which
        // one test dereferences, without counting as speech. The 48,000 ramp samples become 16,000
        // in the ring.
        auto recorder = make();
        recorder->connection = "CONN-9";
        recorder->setState(RecorderState::listening);
        recorder->logClip("C1", {{"stage", "saved"}});
        recorder->accumulator.append(std::vector<float>(2400, 0.001f));
        std::vector<float> ramp(48000);
        for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % 3000) / 3000.0f;
        recorder->keepReviewAudio(ramp, 48000);
        return recorder;
    }

    // Goes through handle, with an authorization that the tests see saved as the account alice.
    // The session can be varied to tell a newly built flag from one that is sent again.
    base::Task<json> flag(ServerVoiceRecorder& recorder, const std::string& session = "S-1") {
        return recorder.handle({{"action", "flag"}, {"authorization", "token-1"}, {"client", "page1"}, {"session_id", session}},
                               url(originText), true, [] { return true; });
    }

    // The parts of a flag request's multipart body, checked against its exact framing.
    struct Sent {
        // Kept as raw text beside the parsed form, so that tests can compare a resent flag byte
        // for byte; parsing would hide a change in key order or spacing.
        std::string evidenceBytes;
        json evidence;
        std::string audio;
    };
    // Cuts the body at its fixed framing instead of searching loosely for the parts, so a missing
    // line break or a changed header fails the test.
    Sent parts(const Exchange& e) {
        const auto type = e.request.headers.get("Content-Type").value_or("");
        const std::string prefix = "multipart/form-data; boundary=";
        EXPECT_TRUE(type.starts_with(prefix)) << type;
        const auto boundary = type.substr(prefix.size());
        // Parsing alone would accept other spellings of a UUID; comparing with text() also demands
        // the form that Uuid itself writes.
        EXPECT_TRUE(base::Uuid::parse(boundary) && base::Uuid::parse(boundary)->text() == boundary) << boundary;
        const auto& body = e.request.body;
        const auto head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"evidence\"\r\n\r\n";
        const auto audioHead = "\r\n--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"recent.wav\"\r\n"
                               "Content-Type: audio/wav\r\n\r\n";
        const auto tail = "\r\n--" + boundary + "--\r\n";
        Sent sent;
        EXPECT_TRUE(body.starts_with(head) && body.ends_with(tail));
        // EXPECT_TRUE does not leave the function, and the sizes subtracted below would wrap
        // around on a body that is too short, so a bad frame returns empty parts here.
        if (!body.starts_with(head) || !body.ends_with(tail)) return sent;
        const auto inner = body.substr(head.size(), body.size() - head.size() - tail.size());
        // A flag without sound has no audio part. The search then yields npos, substr takes the
        // whole inner text as evidence, and audio stays empty.
        const auto split = inner.find(audioHead);
        sent.evidenceBytes = inner.substr(0, split);
        if (split != std::string::npos) sent.audio = inner.substr(split + audioHead.size());
        sent.evidence = json::parse(sent.evidenceBytes);
        return sent;
    }

    // Empty when the file is missing, is not JSON or does not decode as a flag, so a test can
    // compare the result directly with an expected SavedFlag.
    std::optional<SavedFlag> saved() const {
        auto text = base::readFile(folder_ / ServerVoiceRecorder::flagFile);
        auto value = text ? base::parseJson(*text) : std::nullopt;
        return value ? SavedFlag::decode(*value) : std::nullopt;
    }

    // Headers that name the default account as the one the service answered for; a reply for
    // another account passes its name to principalHeader.
    static platform::HttpHeaders confirmed() { return principalHeader(); }
};

TEST_F(TranscriptionFlags, ANewFlagSendsTheRecentAudioAndIsKeptUntilTheServiceHasIt) {
    auto recorder = heard();
    // Taken when the ring got its last block. The clock then moves on two seconds, so a flag that
    // dated its audio by the moment of asking would fail the checks of started and ended.
    const double ended = loop_.now().count();
    loop_.advance(base::Seconds(2));
    auto task = flag(*recorder);
    auto e = nextRequest();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->request.method, "POST");
    EXPECT_EQ(e->request.url, "https://voice.example/api/voice/feed/capture/flags");
    EXPECT_EQ(e->request.headers.get("Authorization"), "Bearer token-1");
    EXPECT_EQ(e->request.idleTimeout, base::Seconds(25));
    EXPECT_TRUE(recorder->flagTask.valid() && !recorder->flagTask.done());

    auto sent = parts(*e);
    const auto& evidence = sent.evidence;
    // Comparing the full set of keys also catches a field added to the evidence, which the single
    // checks below would let pass.
    std::set<std::string> keys;
    for (const auto& [key, value] : evidence.items()) keys.insert(key);
    EXPECT_EQ(keys, (std::set<std::string>{"id", "started", "ended", "connection_id", "device", "capture_state",
                                           "buffer_status", "session_id", "build", "clips", "gate", "audio"}));
    const auto id = evidence["id"].get<std::string>();
    EXPECT_EQ(base::Uuid::parse(id)->text(), id);
    EXPECT_DOUBLE_EQ(evidence["ended"].get<double>(), ended);
    EXPECT_DOUBLE_EQ(evidence["started"].get<double>(), ended - 1);
    EXPECT_EQ(evidence["connection_id"], "CONN-9");
    EXPECT_EQ(evidence["device"], "Linux");
    EXPECT_EQ(evidence["capture_state"], "listening");
    EXPECT_EQ(evidence["buffer_status"], "saved");
    EXPECT_EQ(evidence["session_id"], "S-1");
    EXPECT_EQ(evidence["build"], std::string(build::appVersion));
    EXPECT_EQ(evidence["clips"], (json::array({{{"id", "C1"}, {"stage", "saved"}}})));
    EXPECT_EQ(evidence["gate"], (json{{"noise_floor", *recorder->accumulator.floor},
                                      {"level_min", 0.0025},
                                      {"ratio", 4.0},
                                      {"onset_frames", 5},
                                      {"heard_speech", false}}));
    ASSERT_EQ(evidence["audio"].size(), 1u);
    EXPECT_EQ(evidence["audio"][0], (json{{"started", evidence["started"]}, {"ended", evidence["ended"]},
                                          {"sample_rate", 16000}, {"gate", "before_speech_gate"}}));

    // One second of the ring as a WAV file at 16 kHz.
    const auto& wav = sent.audio;
    // A 44-byte header and 16,000 samples of two bytes each. The RIFF size at byte 4 leaves out
    // the first eight bytes, 32,044 - 8 = 32,036; byte 24 holds the sample rate and byte 40 the
    // length of the sample data.
    ASSERT_EQ(wav.size(), 32044u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(little32(wav, 4), 32036u);
    EXPECT_EQ(little32(wav, 24), 16000u);
    EXPECT_EQ(little32(wav, 40), 32000u);
    const auto ring = recorder->recentReview(16000);
    EXPECT_EQ(std::memcmp(wav.data() + 44, ring.data(), 32000), 0);

    // Saved before it is sent, for the account that flagged it.
    EXPECT_EQ(saved(), (SavedFlag{id, "alice", sent.evidenceBytes, wav}));
    e->respond(200, R"({"flag":{},"url":"x","extra":1})", confirmed());
    EXPECT_EQ(failureText(task), "");
    EXPECT_EQ(task.get(), (json{{"flag", json::object()}, {"url", "x"}, {"extra", 1}})) << "no snapshot";
    EXPECT_FALSE(fs::exists(folder_ / ServerVoiceRecorder::flagFile));
    EXPECT_FALSE(recorder->flagTask.valid());
    EXPECT_EQ(recorder->reviewCount, 16000u) << "a flag does not use the ring up";
}

// Each round uses another session and a changed ring, so equal bytes can only come from the saved
// flag and not from evidence built anew.
TEST_F(TranscriptionFlags, AFlagTheServiceDidNotConfirmIsSentAgainUnchanged) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no url", 200, R"({"flag":{}})", retryText},
        {"no flag", 200, R"({"url":"x"})", retryText},
        {"flag not an object", 200, R"({"flag":"x","url":"x"})", retryText},
        {"url not text", 200, R"({"flag":{},"url":5})", retryText},
        {"not JSON", 200, "ok", retryText},
        {"service error", 500, R"({"error":"Flags are down."})", "Flags are down."},
    };
    auto recorder = heard();
    std::optional<Sent> first;
    for (const auto& c : cases) {
        auto task = flag(*recorder, c.name);
        auto e = nextRequest();
        ASSERT_TRUE(e) << c.name;
        auto sent = parts(*e);
        if (!first) first = sent;
        // The same flag each time: its id, its evidence and its audio, whatever was heard since.
        EXPECT_EQ(sent.evidenceBytes, first->evidenceBytes) << c.name;
        EXPECT_EQ(sent.audio, first->audio) << c.name;
        e->respond(c.status, c.body, confirmed());
        EXPECT_EQ(failureText(task), c.expected) << c.name;
        EXPECT_TRUE(fs::exists(folder_ / ServerVoiceRecorder::flagFile)) << c.name;
        loop_.advance(base::Seconds(1));
        // More than half a second has passed, so this block replaces the ring's content with 160
        // new samples. A flag built from the ring would now carry other audio.
        recorder->keepReviewAudio(std::vector<float>(480, 0.5f), 48000);
    }
    auto task = flag(*recorder);
    auto e = nextRequest();
    ASSERT_TRUE(e);
    EXPECT_EQ(parts(*e).evidence["id"], first->evidence["id"]);
    e->respond(200, R"({"flag":{},"url":"https://voice.example/flags/1"})", confirmed());
    EXPECT_EQ(failureText(task), "");
    EXPECT_FALSE(fs::exists(folder_ / ServerVoiceRecorder::flagFile));
}

// The three files fail in different ways: a valid flag of another account, text that is not JSON,
// and JSON without evidence and audio. None may block the new flag or lend it its id.
TEST_F(TranscriptionFlags, ASavedFlagOfAnotherAccountOrUnreadableIsReplaced) {
    auto recorder = heard();
    for (const std::string& stored : {SavedFlag{"OLD", "bob", "{}", ""}.encode().dump(), std::string("not json"),
                                     json{{"id", "OLD"}, {"principal", "alice"}}.dump()}) {
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before the flag looks for it.
        std::ofstream(folder_ / ServerVoiceRecorder::flagFile) << stored;
        auto task = flag(*recorder);
        auto e = nextRequest();
        ASSERT_TRUE(e) << stored;
        EXPECT_NE(parts(*e).evidence["id"], "OLD") << stored;
        EXPECT_EQ(saved()->principal, "alice");
        e->respond(200, R"({"flag":{},"url":"x"})", confirmed());
        EXPECT_EQ(failureText(task), "");
    }
    // A file that cannot be written stops the flag before anything is sent.
    fs::create_directories(folder_ / ServerVoiceRecorder::flagFile / "in-the-way");
    const auto sentBefore = http_->exchanges.size();
    EXPECT_FALSE(failureText(flag(*recorder)).empty());
    EXPECT_EQ(http_->exchanges.size(), sentBefore);
}

TEST_F(TranscriptionFlags, AnOldOrEmptyRingSendsNoAudio) {
    auto recorder = heard();
    loop_.advance(base::Seconds(121));
    auto fresh = make();
    // A ring that is 121 s old and one that never heard anything must look the same to the
    // service: no audio part, and a start and end that both equal the present.
    for (auto* r : {recorder.get(), fresh.get()}) {
        auto task = flag(*r);
        auto e = nextRequest();
        ASSERT_TRUE(e);
        auto sent = parts(*e);
        EXPECT_EQ(sent.audio, "");
        EXPECT_EQ(e->request.body.find("recent.wav"), std::string::npos);
        EXPECT_EQ(sent.evidence["buffer_status"], "empty");
        EXPECT_EQ(sent.evidence["audio"], json::array());
        EXPECT_DOUBLE_EQ(sent.evidence["started"].get<double>(), loop_.now().count());
        EXPECT_DOUBLE_EQ(sent.evidence["ended"].get<double>(), loop_.now().count());
        EXPECT_EQ(saved()->audio, "");
        e->respond(200, R"({"flag":{},"url":"x"})", confirmed());
        EXPECT_EQ(failureText(task), "");
    }
    // Just under two minutes the ring still counts.
    recorder->keepReviewAudio(std::vector<float>(16, 0.5f), 16000);
    loop_.advance(base::Seconds(119.9));
    auto task = flag(*recorder);
    auto e = nextRequest();
    ASSERT_TRUE(e);
    EXPECT_EQ(parts(*e).audio.size(), 44u + 32u);
    e->respond(200, R"({"flag":{},"url":"x"})", confirmed());
    EXPECT_EQ(failureText(task), "");
}

// Two requests through handle and one direct call to flag wait on the same upload, and all three
// get its result, be it a success or the service's error.
TEST_F(TranscriptionFlags, FlagsAskedWhileOneIsSentShareItsOutcome) {
    auto recorder = heard();
    for (int status : {200, 503}) {
        auto first = flag(*recorder);
        ASSERT_TRUE(nextRequest());
        auto second = flag(*recorder);
        auto third = recorder->flag({});
        loop_.runUntilIdle();
        EXPECT_EQ(http_->pendingCount(), 1u) << "nothing new is sent";
        // The account cannot change meanwhile.
        auto other = recorder->handle({{"action", "read"}, {"authorization", "token-bob"}, {"client", "page2"}},
                                      url(originText), true, {});
        loop_.runUntilIdle();
        auto check = http_->exchanges.back();
        ASSERT_TRUE(check->request.url.ends_with("/preference"));
        check->respond(200, "{}", principalHeader("bob"));
        EXPECT_EQ(failureText(other), ServerVoiceRecorder::accountChangedText);

        http_->next()->respond(status, status == 200 ? R"({"flag":{},"url":"x"})" : R"({"error":"Busy."})", confirmed());
        const std::string expected = status == 200 ? "" : "Busy.";
        EXPECT_EQ(failureText(first), expected);
        EXPECT_EQ(failureText(second), expected);
        EXPECT_EQ(failureText(third), expected);
        if (status == 200) {
            EXPECT_EQ(second.get(), first.get());
        }
        EXPECT_FALSE(recorder->flagTask.valid());
    }

    // A flag asked for just after one ended, before that one's waiter went on, is not forgotten.
    auto first = recorder->flag({});
    ASSERT_TRUE(nextRequest());
    base::Task<json> next;
    // Looks at flagTask on each turn of the loop to catch the short moment when it is done but not
    // yet cleared, and starts the next flag right there. If the first flag's waiter then cleared
    // flagTask without checking which task it holds, the running second flag would be lost from
    // it.
    std::function<void()> poll = [&] {
        if (recorder->flagTask.done()) {
            next = recorder->flag({});
        } else {
            loop_.post(poll);
        }
    };
    // Posted before the answer is given, so the poll is already in the queue when the first flag
    // finishes. It posts itself again until then, and runUntilIdle can end only after it has
    // stopped.
    loop_.post(poll);
    http_->next()->respond(200, R"({"flag":{},"url":"x"})", confirmed());
    loop_.runUntilIdle();
    ASSERT_TRUE(first.done() && next.valid());
    EXPECT_TRUE(recorder->flagTask.valid() && !recorder->flagTask.done()) << "the second flag still counts as running";
    ASSERT_TRUE(nextRequest());
    http_->next()->respond(200, R"({"flag":{},"url":"x"})", confirmed());
    EXPECT_EQ(failureText(next), "");
    EXPECT_FALSE(recorder->flagTask.valid());
}

}  // namespace
