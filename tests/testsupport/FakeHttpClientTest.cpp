/*
 * Checks that the fake HTTP client behaves as code written for the real one expects. Requests are
 * either held as exchanges until the test answers them or answered at once by a handler, and
 * results are read after the loop has run. Timeouts follow the loop's manual clock, so no test
 * waits in real time.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/FakeHttpClient.h"
#include "support/ManualLoop.h"
#include "support/TempHome.h"

using namespace std::chrono_literals;
using platform::HttpErrorKind;

namespace testing_support {
namespace {

// Turns the outcome of a finished task into a value to compare: nullopt means it succeeded. An
// exception that is not a base::Error passes through.
std::optional<HttpErrorKind> errorKind(const base::Task<platform::HttpResponse>& task) {
    try {
        task.get();
    } catch (const base::Error& error) {
        return platform::httpErrorKind(error);
    }
    return std::nullopt;
}

class FakeHttpClientTest : public testing::Test {
protected:
    ManualLoop loop;
    FakeHttpClient http;
};

TEST_F(FakeHttpClientTest, RecordsRequestsUntilTheTestAnswersThem) {
    platform::HttpRequest request;
    request.url = "https://127.0.0.1/a";
    auto first = http.send(request);
    // Changing the request after sending must not touch the first exchange, which still shows /a
    // below.
    request.url = "https://127.0.0.1/b";
    auto second = http.send(request);
    ASSERT_EQ(http.pendingCount(), 2u);
    EXPECT_EQ(http.next()->request.url, "https://127.0.0.1/a");

    // `next` gives the oldest exchange still waiting, so the second call reaches the second
    // request, and a later one returns nullptr.
    http.next()->respond(204, "", {{"X-Voice-Principal", "p"}});
    http.next()->fail(HttpErrorKind::connectionLost);
    loop.runUntilIdle();
    ASSERT_TRUE(first.done() && second.done());
    EXPECT_EQ(first.get().status, 204);
    EXPECT_EQ(first.get().headers.get("x-voice-principal"), "p");
    EXPECT_EQ(first.get().effectiveUrl, "https://127.0.0.1/a");
    EXPECT_EQ(errorKind(second), HttpErrorKind::connectionLost);
    EXPECT_EQ(http.next(), nullptr);
}

TEST_F(FakeHttpClientTest, TimesOutOnTheLoopClockAndNotesCancellation) {
    platform::HttpRequest request;
    request.totalTimeout = 15s;
    auto slow = http.send(request);
    auto cancelled = http.send(request);
    cancelled.cancel();
    // The limit is 15 s: still open at 14.9 s, timed out at 15.1 s.
    loop.advance(14.9s);
    EXPECT_FALSE(slow.done());
    loop.advance(0.2s);
    ASSERT_TRUE(slow.done());
    EXPECT_EQ(errorKind(slow), HttpErrorKind::timedOut);
    EXPECT_TRUE(http.exchanges[1]->cancelled());
    // Cancelling shows as base::Cancelled, not as an HTTP error.
    EXPECT_THROW(cancelled.get(), base::Cancelled);
}

TEST_F(FakeHttpClientTest, AnswersLikeTheRealClientDeliversBodies) {
    TempHome home;
    http.handler = [](const platform::HttpRequest& request) -> std::optional<platform::HttpResponse> {
        // An error thrown by the handler has to arrive through the task, as a failed connection
        // would.
        if (request.headers.contains("X-Refuse")) throw platform::makeHttpError(HttpErrorKind::cannotConnect, "no");
        platform::HttpResponse response;
        response.status = 200;
        response.body = "0123456789";
        return response;
    };
    platform::HttpRequest capped;
    // One byte less than the ten the handler returns.
    capped.maxBodyBytes = 9;
    platform::HttpRequest toFile;
    toFile.destination = home.root() / "body";
    std::string chunks;
    toFile.onChunk = [&](std::string_view chunk) { chunks += chunk; };
    platform::HttpRequest refused;
    refused.headers.set("X-Refuse", "1");
    platform::HttpRequest split;
    // A line break inside a header value makes the request invalid.
    split.headers.set("X-Bad", "a\r\nb");

    auto tooLarge = http.send(capped);
    auto saved = http.send(toFile);
    auto notConnected = http.send(refused);
    auto invalid = http.send(split);
    loop.runUntilIdle();
    EXPECT_EQ(errorKind(tooLarge), HttpErrorKind::tooLarge);
    // With a destination set, the bytes go to the file and to onChunk, and the response body stays
    // empty.
    EXPECT_TRUE(saved.get().body.empty());
    std::stringstream onDisk;
    onDisk << std::ifstream(home.root() / "body").rdbuf();
    EXPECT_EQ(onDisk.str(), "0123456789");
    EXPECT_EQ(chunks, "0123456789");
    EXPECT_EQ(errorKind(notConnected), HttpErrorKind::cannotConnect);
    EXPECT_EQ(errorKind(invalid), HttpErrorKind::other);
}

}  // namespace
}  // namespace testing_support
