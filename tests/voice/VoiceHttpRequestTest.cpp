/*
 * Checks one HTTP request that has a hard time limit of its own, with a fake client that records
 * the exchanges and a virtual clock. A test starts a request, lets the recorded exchange answer,
 * fail or stay silent, runs the loop so the outcome reaches the task, and reads the result. The
 * first end a request comes to is final: replies, cancels and the limit change nothing after it.
 */
#include <gtest/gtest.h>

#include "support/FakeHttpClient.h"
#include "support/ManualLoop.h"
#include "voice/VoiceHttpRequest.h"

namespace {

using platform::HttpErrorKind;
using voice::VoiceHttpRequest;

class VoiceRequest : public testing::Test {
protected:
    std::shared_ptr<VoiceHttpRequest> start(base::Seconds limit) {
        platform::HttpRequest request;
        request.url = "https://voice.example/api/voice/feed/preference";
        // Both are longer than the 15 s limit the tests pass, so an end at 15 s can only come from
        // that limit.
        request.totalTimeout = base::Seconds(45);
        request.idleTimeout = base::Seconds(40);
        return VoiceHttpRequest::start(http_, std::move(request), limit);
    }

    // Gives the kind of the error that ended the task, or nullopt when it has a response, whatever
    // the status.
    static std::optional<HttpErrorKind> failure(const base::Task<platform::HttpResponse>& task) {
        try {
            task.get();
        } catch (const base::Error& error) {
            return platform::httpErrorKind(error);
        }
        return std::nullopt;
    }

    testing_support::ManualLoop loop_;
    testing_support::FakeHttpClient http_;
};

TEST_F(VoiceRequest, TheHardLimitEndsARequestWhoseOwnLimitsAreLonger) {
    auto request = start(base::Seconds(15));
    auto result = request->result();
    loop_.advance(base::Seconds(14.9));
    EXPECT_FALSE(result.done());
    loop_.advance(base::Seconds(0.1));
    loop_.runUntilIdle();
    ASSERT_TRUE(result.done());
    EXPECT_EQ(failure(result), HttpErrorKind::timedOut);
    EXPECT_TRUE(http_.exchanges[0]->cancelled()) << "the transfer is aborted";
    // A reply after the limit is dropped.
    http_.exchanges[0]->respond(200, "late");
    loop_.runUntilIdle();
    EXPECT_EQ(failure(result), HttpErrorKind::timedOut);
}

TEST_F(VoiceRequest, AnyStatusIsAResultAndTheLimitIsThenDisarmed) {
    auto request = start(base::Seconds(15));
    http_.exchanges[0]->respond(503, "busy");
    loop_.runUntilIdle();
    ASSERT_TRUE(request->result().done());
    EXPECT_EQ(request->result().get().status, 503);
    EXPECT_EQ(request->result().get().body, "busy");
    // Goes past the 15 s limit; the response has to stand.
    loop_.advance(base::Seconds(20));
    EXPECT_EQ(request->result().get().status, 503);
}

TEST_F(VoiceRequest, CancellingEndsItAtOnceAndNothingLaterCountsForIt) {
    auto request = start(base::Seconds(15));
    request->cancel();
    EXPECT_TRUE(request->finished()) << "ended before the loop runs again";
    EXPECT_TRUE(http_.exchanges[0]->cancelled());
    http_.exchanges[0]->respond(200, "words");
    loop_.advance(base::Seconds(30));
    EXPECT_EQ(failure(request->result()), HttpErrorKind::cancelled);

    // The next request is a request of its own: a second cancel of the first one cannot reach it.
    auto next = start(base::Seconds(15));
    request->cancel();
    http_.exchanges[1]->respond(200, "next words");
    loop_.runUntilIdle();
    EXPECT_EQ(next->result().get().body, "next words");
}

TEST_F(VoiceRequest, CancellingTheAwaitingTaskAbortsTheTransfer) {
    auto request = start(base::Seconds(15));
    // The request is passed as a parameter because a coroutine keeps its parameters in its own
    // frame, while captures would live in the lambda object, which is gone after this statement.
    auto waiting = [](std::shared_ptr<VoiceHttpRequest> r) -> base::Task<int> {
        auto response = co_await r->result();
        co_return response.status;
    }(request);
    // Lets the coroutine reach its wait before it is cancelled.
    loop_.runUntilIdle();
    waiting.cancel();
    request->result().cancel();
    loop_.runUntilIdle();
    EXPECT_TRUE(waiting.done());
    EXPECT_THROW(waiting.get(), base::Cancelled);
    EXPECT_TRUE(http_.exchanges[0]->cancelled());
}

TEST_F(VoiceRequest, ATransportErrorPassesUnchanged) {
    auto request = start(base::Seconds(15));
    http_.exchanges[0]->fail(HttpErrorKind::connectionLost, "The network connection was lost.");
    loop_.runUntilIdle();
    EXPECT_EQ(failure(request->result()), HttpErrorKind::connectionLost);
}

}  // namespace
