/*
 * Checks how a recorder talks to the voice service over a scripted HTTP client: the request it
 * builds, the errors it makes of failed replies, and how the account named in a reply changes the
 * recorder and its saved records. A test starts a call, lets the loop run until the request waits,
 * answers it by hand, and runs the loop again to collect a reply or an error. Requests stay listed
 * in http_->exchanges, so their count shows whether a call sent anything. Several tests keep one
 * recorder through successive steps, where each step relies on the state the previous one left.
 * The UploadFailures tests need no recorder and call static functions directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "UploadFixture.h"
#include "voice/VoiceUploadTrace.h"

namespace {

using namespace upload_testing;
using platform::HttpErrorKind;
using testing_support::url;

// Adds to the upload fixture a way to run one call from start to end with a scripted answer.
class VoiceClient : public Uploads {
protected:
    // Runs a call to its end; gives the reply or the error it failed with.
    struct Outcome {
        // When run returns, either this or the error is set, never both. An exception that is not
        // a base::Error is not caught there and fails the test.
        std::optional<ServerVoiceRecorder::Reply> reply;
        std::optional<base::Error> error;
    };

    // Takes a callable that makes the task, not the task itself, so the call begins inside run. At
    // most one request is answered; a call that sends a second one would not be done at the check
    // below.
    template <class Start>
    Outcome run(Start start, const std::function<void(Exchange&)>& answer) {
        auto task = start();
        loop_.runUntilIdle();
        // A call that fails before sending, or has nothing to ask, leaves no exchange. The answer
        // is then skipped, which lets the same helper test calls that send nothing.
        if (auto e = http_->next()) answer(*e);
        loop_.runUntilIdle();
        Outcome out;
        // Checked before get(), so that a call still waiting is reported as such.
        EXPECT_TRUE(task.done());
        try {
            out.reply = task.get();
        } catch (const base::Error& error) {
            out.error = error;
        }
        return out;
    }

    // Sends the fixed token "page-token", which is not the recorder's own. Without `at` the
    // request goes to the recorder's own origin, and this difference in tokens decides whether a
    // new account may be adopted.
    Outcome preference(ServerVoiceRecorder& recorder, const std::function<void(Exchange&)>& answer,
                       std::optional<base::Url> at = std::nullopt) {
        return run([&] { return recorder.call("preference", "GET", std::nullopt, {}, base::Seconds(10), at, "page-token"); },
                   answer);
    }
};

TEST_F(VoiceClient, BuildsTheRequestOnTheBasesSchemeHostAndPort) {
    struct Case {
        const char* base;
        const char* url;
        const char* origin;
    };
    const std::vector<Case> cases = {
        {"https://voice.example", "https://voice.example/api/voice/feed/preference", "https://voice.example"},
        {"https://voice.example:8443/some/path/?q=1#x", "https://voice.example:8443/api/voice/feed/preference",
         "https://voice.example:8443/some/path/?q=1#x"},
        {"https://voice.example/", "https://voice.example/api/voice/feed/preference", "https://voice.example"},
    };
    auto recorder = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        // Each case looks at exchanges[0], so the request of the case before has to go.
        http_->exchanges.clear();
        preference(*recorder, [](Exchange& e) { e.respond(200, "{}", principalHeader()); }, url(c.base));
        ASSERT_EQ(http_->exchanges.size(), 1u);
        const auto& request = http_->exchanges[0]->request;
        EXPECT_EQ(request.url, c.url);
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.headers.get("Origin"), c.origin);
        EXPECT_EQ(request.headers.get("Authorization"), "Bearer page-token");
        EXPECT_EQ(request.headers.get("Content-Type"), "application/json");
        // The header belongs to traced uploads, and this call passes no trace.
        EXPECT_FALSE(request.headers.contains("traceparent"));
        // The idle limit is the 10 seconds given by the caller, while the 45 seconds in total are
        // not among the call's arguments.
        EXPECT_EQ(request.idleTimeout, base::Seconds(10));
        EXPECT_EQ(request.totalTimeout, base::Seconds(45));
        EXPECT_EQ(request.maxBodyBytes, ServerVoiceRecorder::replyLimit);
    }
}

// These calls fail inside the recorder, before the HTTP client sees them: one has neither an
// origin of its own nor an `at`, the others name a URL whose scheme is not https.
TEST_F(VoiceClient, RefusesWhatCannotBeSentBeforeSendingIt) {
    auto noOrigin = make(std::nullopt);
    auto send = [&](ServerVoiceRecorder& r, std::optional<base::Url> at) {
        // run calls the answer only if a request is waiting, so reaching this lambda means that
        // something was sent.
        return run([&] { return r.call("preference", "GET", std::nullopt, {}, base::Seconds(10), at); },
                   [](Exchange&) { FAIL() << "nothing may be sent"; });
    };
    auto out = send(*noOrigin, std::nullopt);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), "Select a stack before recording.");
    EXPECT_EQ(out.error->domain(), "TernHollowVoice");
    EXPECT_EQ(out.error->code(), 1);
    // The recorder still has no origin, so the different error shows that `at` was used and then
    // rejected.
    for (const char* base : {"http://voice.example", "file:///tmp/x"}) {
        out = send(*noOrigin, url(base));
        ASSERT_TRUE(out.error) << base;
        EXPECT_EQ(out.error->message(), "Invalid voice URL.") << base;
    }
    EXPECT_TRUE(http_->exchanges.empty());
}

// Running out of credit is recognized by status 402 or by provider_credit_exhausted in either
// `code` or `reason`, and comes out as code 402 whatever the status was. Other failures keep their
// status as the code.
TEST_F(VoiceClient, FailedRepliesGiveTheServicesTextAndTheCreditCode) {
    struct Case {
        int status;
        std::string body;
        std::string message;
        int code;
    };
    // The text comes from `error` only if that is a string: "busy" is passed on, while the number
    // 7, an HTML page and an empty body fall back to the HTTP status. A 301 counts as a failure as
    // well.
    const std::vector<Case> cases = {
        {402, R"({"error":"x"})", ServerVoiceRecorder::creditText, 402},
        {500, R"({"code":"provider_credit_exhausted"})", ServerVoiceRecorder::creditText, 402},
        {400, R"({"reason":"provider_credit_exhausted","error":"x"})", ServerVoiceRecorder::creditText, 402},
        {503, R"({"error":"busy"})", "busy", 503},
        {404, "<html>not here</html>", "Voice service returned HTTP 404.", 404},
        {500, R"({"error":7})", "Voice service returned HTTP 500.", 500},
        {301, "", "Voice service returned HTTP 301.", 301},
    };
    auto recorder = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto out = preference(*recorder, [&](Exchange& e) { e.respond(c.status, c.body, principalHeader()); });
        ASSERT_TRUE(out.error);
        EXPECT_EQ(out.error->domain(), "TernHollowVoice");
        EXPECT_EQ(out.error->message(), c.message);
        EXPECT_EQ(out.error->code(), c.code);
    }
}

// The caller gets the transport's own kind and text, since ClassifyByKindAndGiveThePagesText
// decides by the kind whether a failure is transient. Only failures of the connection itself also
// reset the connections.
TEST_F(VoiceClient, TransportErrorsPassUnchangedAndBrokenConnectionsStartAfresh) {
    struct Case {
        HttpErrorKind kind;
        int resets;
    };
    // A cancelled request, a TLS failure and an oversized reply say nothing about a dead
    // connection, so those expect 0 resets.
    const std::vector<Case> cases = {{HttpErrorKind::timedOut, 1},    {HttpErrorKind::connectionLost, 1},
                                     {HttpErrorKind::cannotConnect, 1}, {HttpErrorKind::cannotFindHost, 1},
                                     {HttpErrorKind::cancelled, 0},
                                     {HttpErrorKind::tlsFailure, 0},    {HttpErrorKind::tooLarge, 0}};
    auto recorder = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        // The recorder and client are shared by the cases, so the counter must start from 0 for
        // each.
        http_->connectionResets = 0;
        auto out = preference(*recorder, [&](Exchange& e) { e.fail(c.kind, "transport text"); });
        ASSERT_TRUE(out.error);
        EXPECT_EQ(platform::httpErrorKind(*out.error), c.kind);
        EXPECT_EQ(out.error->message(), "transport text");
        EXPECT_EQ(http_->connectionResets, c.resets);
    }
}

// The steps share one recorder, whose account goes from alice to alice2 and is then cleared. They
// tell apart requests naming `at`, requests with another token, and requests with the recorder's
// own token; only the last kind renames anything.
TEST_F(VoiceClient, ASuccessMustNameTheAccountAndAChangedOneIsAdoptedOnlyForTheSameToken) {
    auto recorder = make();
    // Without the header, or with an empty one, even a preference fails.
    for (auto headers : {platform::HttpHeaders{}, principalHeader("")}) {
        auto out = preference(*recorder, [&](Exchange& e) { e.respond(200, "{}", headers); }, url(originText));
        ASSERT_TRUE(out.error);
        EXPECT_EQ(out.error->message(), ServerVoiceRecorder::accountChangedText);
    }
    // A body that is no object reads as an empty one.
    auto out = preference(*recorder, [](Exchange& e) { e.respond(200, "[1,2]", {{"x-voice-principal", "carol"}}); },
                          url(originText));
    ASSERT_TRUE(out.reply);
    EXPECT_EQ(out.reply->body, json::object());
    EXPECT_EQ(out.reply->principal, "carol");
    EXPECT_EQ(recorder->principal, "alice") << "a request naming `at` adopts nothing";

    // Another token for the recorder's own origin must name the recorder's account.
    out = preference(*recorder, [](Exchange& e) { e.respond(200, "{}", principalHeader("carol")); });
    // The request went out with "page-token", so carol may be that token's rightful account but
    // not the recorder's.
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), ServerVoiceRecorder::accountChangedText);
    EXPECT_EQ(recorder->principal, "alice");

    // The recorder's own token now speaks for "alice2": the records follow it.
    auto mine = addClip(*recorder);
    // A clip of another account in the same recorder, to show that a rename follows the old name
    // and not the whole list.
    auto bobs = addClip(*recorder, "x", ".m4a", "bob");
    recorder->remember({originText, "alice"});
    recorder->uploadBlock = ServerVoiceRecorder::UploadBlock{"alice"};
    // Passes neither `at` nor a token, so the recorder's own origin and token are used.
    auto own = [&] { return recorder->call("preference", "GET", std::nullopt, {}, base::Seconds(10)); };
    out = run(own, [](Exchange& e) { e.respond(200, "{}", principalHeader("alice2")); });
    ASSERT_TRUE(out.reply);
    EXPECT_EQ(recorder->principal, "alice2");
    EXPECT_EQ(find(*recorder, mine.id)->principal, "alice2");
    EXPECT_EQ(find(*recorder, bobs.id)->principal, "bob");
    // The new name must reach the files as well, or the records would belong to the old account
    // once they are read back.
    EXPECT_THAT(read("words.json"), testing::HasSubstr("alice2"));
    EXPECT_EQ(read("resume.json"), R"({"origin":"https://voice.example","principal":"alice2"})");
    EXPECT_EQ(read("upload-block.json"), R"({"principal":"alice2"})");

    // The token was replaced while the request ran: nothing is renamed and the call fails.
    auto task = own();
    // The request has to be out under the old token before the token changes.
    loop_.runUntilIdle();
    recorder->token = "token-2";
    // The reply speaks for a token the recorder no longer holds, so the name in it must not reach
    // the recorder or its clips.
    http_->next()->respond(200, "{}", principalHeader("mallory"));
    loop_.runUntilIdle();
    EXPECT_THROW(task.get(), base::Error);
    EXPECT_EQ(recorder->principal, "alice2");
    EXPECT_EQ(find(*recorder, mine.id)->principal, "alice2");

    // A recorder without a principal accepts any account without renaming.
    recorder->principal.clear();
    out = run(own, [](Exchange& e) { e.respond(200, "{}", principalHeader("dave")); });
    ASSERT_TRUE(out.reply);
    // An ordinary call does not fill in a missing account; authorize does that, as the next tests
    // show.
    EXPECT_EQ(recorder->principal, "");
}

// The clip keeps its account because a recorder without an origin has none to match the clip's
// against. The resume and the upload block are renamed by account alone.
TEST_F(VoiceClient, RenamingWithoutAnOriginStillCarriesTheResumeAndTheBlock) {
    auto recorder = make(std::nullopt);
    recorder->items.push_back(Item{"A", originText, "alice", {"p", "f", "d"}, 1, 2, "a.m4a", {}, {}});
    recorder->remember({originText, "alice"});
    recorder->uploadBlock = ServerVoiceRecorder::UploadBlock{"alice"};
    recorder->rename("zed");
    EXPECT_EQ(recorder->items[0].principal, "alice");
    EXPECT_EQ(recorder->resume->principal, "zed");
    EXPECT_EQ(read("upload-block.json"), R"({"principal":"zed"})");
}

// The state carries over from step to step: the account, the token and the number of requests so
// far decide what the next authorize has to do.
TEST_F(VoiceClient, AuthorizingAsksOnlyWhenItMustAndGuardsABusyRecorder) {
    auto recorder = make();
    recorder->principal.clear();
    // run expects a task that gives a Reply, so the wrapper awaits authorize and returns an empty
    // one. `named` is the account the service reports if it is asked.
    auto authorize = [&](std::string token, std::optional<base::Url> at, std::string named) {
        return run([&] { return [&]() -> base::Task<ServerVoiceRecorder::Reply> {
                         co_await recorder->authorize(token, at);
                         co_return ServerVoiceRecorder::Reply{};
                     }(); },
                   [&](Exchange& e) { e.respond(200, "{}", principalHeader(named)); });
    };
    auto out = authorize("", url(originText), "alice");
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), "Sign in before recording.");

    // Without a principal it always asks, then takes the account and the token.
    recorder->token = "token-1";
    out = authorize("token-1", url(originText), "alice");
    ASSERT_TRUE(out.reply);
    // The count of 1 also shows that the empty token above was refused without a request.
    EXPECT_EQ(http_->exchanges.size(), 1u);
    EXPECT_EQ(http_->exchanges[0]->request.headers.get("Authorization"), "Bearer token-1");
    EXPECT_EQ(recorder->principal, "alice");
    // The same token for the same origin sends nothing now.
    authorize("token-1", url(originText), "alice");
    // Still 1: a known account with an unchanged token and origin needs no check.
    EXPECT_EQ(http_->exchanges.size(), 1u);

    // While listening, another account is refused and the old token stays.
    recorder->setState(RecorderState::listening);
    out = authorize("token-9", url(originText), "mallory");
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), ServerVoiceRecorder::accountChangedText);
    EXPECT_EQ(recorder->token, "token-1");
    EXPECT_EQ(recorder->principal, "alice");
    out = authorize("token-2", url(originText), "alice");
    EXPECT_TRUE(out.reply);
    // The same account may bring a new token even while the recorder is listening.
    EXPECT_EQ(recorder->token, "token-2");

    // While idle, another account drops the review audio and the saved flag.
    recorder->setState(RecorderState::completed);
    // Values other than 0, so that the reset below can be seen.
    recorder->reviewCount = 5;
    recorder->reviewPosition = 5;
    std::ofstream(folder_ / "transcription-flag.json") << "{}";
    out = authorize("token-3", url(originText), "bob");
    ASSERT_TRUE(out.reply);
    EXPECT_EQ(recorder->principal, "bob");
    EXPECT_EQ(recorder->token, "token-3");
    // Review audio and the flag file belong to the previous account and must not be shown to bob.
    EXPECT_EQ(recorder->reviewCount, 0u);
    EXPECT_EQ(recorder->reviewPosition, 0u);
    EXPECT_FALSE(fs::exists(folder_ / "transcription-flag.json"));

    // A failed check leaves everything as it was.
    out = run([&] { return [&]() -> base::Task<ServerVoiceRecorder::Reply> {
                  co_await recorder->authorize("token-4", url(originText));
                  co_return ServerVoiceRecorder::Reply{};
              }(); },
              [](Exchange& e) { e.respond(401, R"({"error":"Sign in again."})", {}); });
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code(), 401);
    // The offered "token-4" is taken only after the service has accepted it.
    EXPECT_EQ(recorder->token, "token-3");
}

// Two requests on one trace share the trace id but must differ in the 16 hex digits after it, so
// that each attempt can be told apart.
TEST_F(VoiceClient, TheTraceHeaderIsNewForEveryRequestOfTheTrace) {
    auto recorder = make();
    auto trace = std::make_shared<voice::VoiceUploadTrace>("CLIP", loop_.now().count(), 1, nullptr);
    std::vector<std::string> parents;
    for (int i = 0; i < 2; ++i) {
        run([&] { return recorder->call("capture/transcribe", "POST", "body", {{"Content-Type", "multipart/form-data; boundary=B"}}, base::Seconds(15), std::nullopt, std::nullopt, trace); },
            [](Exchange& e) { e.respond(200, "{}", principalHeader()); });
        const auto& headers = http_->exchanges.back()->request.headers;
        // A Content-Type given by the caller replaces the application/json that BuildsTheRequest
        // sees by default.
        EXPECT_EQ(headers.get("Content-Type"), "multipart/form-data; boundary=B");
        // A missing header becomes an empty string, which then fails the match with a readable
        // message.
        auto parent = headers.get("traceparent").value_or("");
        EXPECT_THAT(parent, testing::MatchesRegex("00-" + trace->id + "-[0-9a-f]{16}-01"));
        parents.push_back(parent);
    }
    EXPECT_NE(parents[0], parents[1]);
}

// `transient` says whether a failure may pass by itself, and `outage` gives the text the page
// shows; the two are decided separately. A cancelled request reads "unreachable" like a refused
// connection, yet only the latter is transient.
TEST(UploadFailures, ClassifyByKindAndGiveThePagesText) {
    auto voiceError = [](int code) { return ServerVoiceRecorder::failure("text", code); };
    auto transport = [](HttpErrorKind kind) { return platform::makeHttpError(kind, "text"); };
    struct Case {
        base::Error error;
        bool transient;
        const char* text;
    };
    // Among the service's codes 408, 429, 502, 503 and 504 are transient, while 500 is not. The
    // domain counts too: code 503 from "Other" is not transient, although its text is the same as
    // the voice service's.
    const std::vector<Case> cases = {
        {transport(HttpErrorKind::timedOut), true, "Voice service didn't answer within 15 s"},
        {transport(HttpErrorKind::connectionLost), true, "No network connection"},
        {transport(HttpErrorKind::cannotConnect), true, "Voice service unreachable"},
        {transport(HttpErrorKind::cannotFindHost), true, "Voice service unreachable"},
        {transport(HttpErrorKind::cancelled), false, "Voice service unreachable"},
        {transport(HttpErrorKind::tlsFailure), false, "Voice service unreachable"},
        {transport(HttpErrorKind::tooLarge), false, "Voice service unreachable"},
        {voiceError(502), true, "Voice service error 502"},
        {voiceError(503), true, "Voice service error 503"},
        {voiceError(504), true, "Voice service error 504"},
        {voiceError(408), true, "Voice service error 408"},
        {voiceError(429), true, "Voice service error 429"},
        {voiceError(500), false, "Voice service error 500"},
        {voiceError(402), false, "Voice service error 402"},
        {voiceError(401), false, "Voice service error 401"},
        {voiceError(1), false, "Voice service error 1"},
        {base::Error("Other", 503, "text"), false, "Voice service error 503"},
        {base::Error("System", 2, "text"), false, "Voice service error 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.domain() + " " + std::to_string(c.error.code()));
        EXPECT_EQ(ServerVoiceRecorder::transient(c.error), c.transient);
        EXPECT_EQ(ServerVoiceRecorder::outage(c.error), c.text);
    }
}

// An identifier has 1 to 160 characters: 160 pass and 161 do not. Letters, digits, underscore,
// dot, colon and hyphen are accepted; a space, a slash and bytes outside ASCII are refused.
TEST(UploadFailures, PageIdentifiers) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", false},
        {"Page_1.a:b-c", true},
        {"with space", false},
        {"a/b", false},
        {"caf\xc3\xa9", false},
        {std::string(160, 'x'), true},
        {std::string(161, 'x'), false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(ServerVoiceRecorder::validID(text), valid) << text;
}

}  // namespace
