/*
 * Checks the diagnostic records that one clip's upload leaves behind, on a clock that moves only
 * when a test advances it. Each trace hands its JSON records to a callback, and the fixture
 * collects them for comparison. A trace reports once when built and again when the request starts;
 * finish then adds the result, drawn from the phase times held in metrics, the response headers
 * and the error. Tests drive a trace in that order, or leave out the request start to see which
 * fields are then missing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ManualLoop.h"
#include "voice/ServerVoiceRecorder.h"
#include "voice/VoiceUploadTrace.h"

namespace {

using nlohmann::json;
using platform::HttpErrorKind;
using voice::VoiceUploadTrace;

class UploadTrace : public testing::Test {
protected:
    // endedAgo is how many seconds before now the clip ended: 2.5 gives a clip_wait of 2500 ms,
    // and a negative value puts the end in the future. The callback writes into this fixture, so a
    // trace must not outlive it.
    std::unique_ptr<VoiceUploadTrace> make(double endedAgo = 2.5, std::int64_t attempt = 3) {
        return std::make_unique<VoiceUploadTrace>("CLIP-1", loop_.now().count() - endedAgo, attempt,
                                                  [this](const json& r) { records_.push_back(r); });
    }

    // The times are offsets within one hop, so a phase is the difference of two: upload is 0.080 -
    // 0.050, or 30 ms. A reused hop still carries lookup and connect times, which the trace has to
    // leave out.
    static platform::HttpTimings hop(bool reused, double tls, const std::string& protocol) {
        platform::HttpTimings t;
        t.nameLookup = base::Seconds(0.004);
        t.connect = base::Seconds(0.010);
        t.tlsHandshake = base::Seconds(tls);
        t.requestStart = base::Seconds(0.050);
        t.requestEnd = base::Seconds(0.080);
        t.firstByte = base::Seconds(0.200);
        t.total = base::Seconds(0.2505);
        t.httpVersion = protocol;
        t.reusedConnection = reused;
        return t;
    }

    testing_support::ManualLoop loop_;
    std::vector<json> records_;
};

TEST_F(UploadTrace, ReportsTheStartTheRequestAndTheEndWithEveryPhase) {
    auto trace = make();
    EXPECT_THAT(trace->id, testing::MatchesRegex("[0-9a-f]{32}"));
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0], (json{{"event", "voice_upload"}, {"trace_id", trace->id}, {"capture_id", "CLIP-1"},
                                 {"attempt", 3}, {"state", "starting"}, {"capture_stage", "audio_read"},
                                 {"timings", {{"clip_wait", 2500}}}, {"duration_ms", 0}}));
    loop_.advance(base::Seconds(0.0123));
    trace->requestStarted();
    ASSERT_EQ(records_.size(), 2u);
    EXPECT_EQ(records_[1]["capture_stage"], "upload");
    EXPECT_EQ(records_[1]["timings"], (json{{"clip_wait", 2500}, {"prepare", 12}}));
    loop_.advance(base::Seconds(0.1));
    // Half a body does not end the phase; body_sent is taken when sent reaches total, 200 ms after
    // the request started.
    trace->metrics.bodyProgress(10, 20);
    loop_.advance(base::Seconds(0.1));
    trace->metrics.bodyProgress(20, 20);
    // A redirect: two hops, the second on a reused connection.
    trace->metrics.collect({hop(false, 0.0305, "h2"), hop(true, 0, "spdy/3")});
    loop_.advance(base::Seconds(0.05));

    platform::HttpResponse response;
    response.status = 200;
    response.headers = {{"Server-Timing", "voice_body;dur=12.5, voice_upstream; desc=x; dur=7, other;dur=3"},
                        {"X-Request-ID", "0123456789abcdef0123456789abcdef"}};
    trace->finish(&response, nullptr);
    // Finishing again must add no record, so the count below stays at three.
    trace->finish(&response, nullptr);
    ASSERT_EQ(records_.size(), 3u);
    const auto& last = records_[2];
    EXPECT_EQ(last["state"], "completed");
    EXPECT_EQ(last["capture_stage"], "upload");
    EXPECT_EQ(last["http_status"], 200);
    EXPECT_EQ(last["request_id"], "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(last["network_protocol"], "h2");
    EXPECT_EQ(last["connection_reused"], true);
    EXPECT_FALSE(last.contains("reason"));
    // Counted from construction: 12.3 + 100 + 100 + 50 ms. The request phase leaves out the first
    // 12.3 and gives 250.
    EXPECT_EQ(last["duration_ms"], 262);
    // Hops are added in whole milliseconds: 50.5 ms of download counts as 50 in each, so the sum
    // is 100, not 101. The reused hop adds nothing to dns, connect or tls. The connect phase runs
    // from the end of the lookup to the end of the handshake (30.5 - 4), so it includes tls. A
    // server phase of 12.5 rounds up to 13, and the name "other" is dropped.
    EXPECT_EQ(last["timings"], (json{{"clip_wait", 2500}, {"prepare", 12}, {"request", 250}, {"body_sent", 200},
                                     {"dns", 4}, {"connect", 26}, {"tls", 20}, {"upload", 60}, {"first_byte", 240},
                                     {"download", 100}, {"voice_body", 13}, {"voice_upstream", 7}}));
}

TEST_F(UploadTrace, FailuresNameTheirKind) {
    struct Case {
        base::Error error;
        bool started;
        // Empty where error_code must be absent: the file error's own 260 is not reported.
        std::optional<int> code;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {platform::makeHttpError(HttpErrorKind::timedOut, "t"), true, -1001, "deadline"},
        {platform::makeHttpError(HttpErrorKind::cancelled, "c"), true, -999, "interruption"},
        {platform::makeHttpError(HttpErrorKind::connectionLost, "l"), true, -1005, "network"},
        {voice::ServerVoiceRecorder::failure("busy", 503), true, 503, "network"},
        {base::Error("File", 260, "missing"), false, std::nullopt, "network"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.message());
        records_.clear();
        auto trace = make();
        if (c.started) trace->requestStarted();
        trace->finish(nullptr, &c.error);
        const auto& last = records_.back();
        EXPECT_EQ(last["state"], "failed");
        EXPECT_EQ(last["capture_stage"], c.started ? "upload" : "audio_read");
        EXPECT_EQ(last["reason"], c.reason);
        EXPECT_EQ(last.contains("error_code"), c.code.has_value());
        if (c.code) {
            EXPECT_EQ(last["error_code"], *c.code);
        }
        EXPECT_EQ(last["timings"].contains("request"), c.started);
        // No response was passed to finish, so even the 503 appears only as error_code.
        EXPECT_FALSE(last.contains("http_status"));
    }
}

TEST_F(UploadTrace, TakesOnlyWellFormedServerPhasesAndRequestIds) {
    std::map<std::string, std::int64_t> timings;
    // Entries are dropped for an unlisted name, a missing, non-numeric or negative duration, one
    // of a full day (86400000 ms), or no name at all. Of the two voice_upstream entries the second
    // stands, just under the day limit, and they are not summed.
    VoiceUploadTrace::readServerTiming(
        "other;dur=3, voice_body, voice_identity;dur=abc, voice_authentication;dur=-1, response_finalize;dur=86400000,"
        "dur=5, voice_upstream;dur=2.5, voice_upstream;dur=86399999.4,,",
        timings);
    EXPECT_EQ(timings, (std::map<std::string, std::int64_t>{{"voice_upstream", 86399999}}));
    VoiceUploadTrace::readServerTiming("voice_body;dur=0.5;desc=x", timings);
    // Half a millisecond rounds up. Had the phase been missed, the lookup would insert 0 and fail
    // here.
    EXPECT_EQ(timings["voice_body"], 1);

    // A request id must be exactly 32 lowercase hex digits; these are uppercase, one digit short
    // and one too long.
    for (const char* id : {"0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef0123456789abcde",
                           "0123456789abcdef0123456789abcdef0"}) {
        records_.clear();
        auto trace = make();
        platform::HttpResponse response;
        response.status = 503;
        response.headers = {{"X-Request-ID", id}};
        auto error = voice::ServerVoiceRecorder::failure("busy", 503);
        trace->finish(&response, &error);
        EXPECT_FALSE(records_.back().contains("request_id")) << id;
        EXPECT_EQ(records_.back()["http_status"], 503);
        EXPECT_FALSE(records_.back()["timings"].contains("request"));
    }
}

TEST_F(UploadTrace, AClipFromTheFutureWaitedNothingAndABodyOnlyCountsOnceStarted) {
    // The clip ends 60 s after now, and the negative wait is reported as 0.
    auto trace = make(-60);
    EXPECT_EQ(records_[0]["timings"]["clip_wait"], 0);
    trace->metrics.bodyProgress(5, 5);
    trace->metrics.collect({});
    EXPECT_FALSE(trace->metrics.value().timings.contains("body_sent"));
    trace->requestStarted();
    // Zero of zero bytes is complete by comparison, yet an empty body must not count as sent.
    trace->metrics.bodyProgress(0, 0);
    EXPECT_FALSE(trace->metrics.value().timings.contains("body_sent"));
}

}  // namespace
