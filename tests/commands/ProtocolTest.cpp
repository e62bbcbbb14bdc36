// The poll loop: cadence, request form, and every outcome of a poll.

#include <string>

#include <gtest/gtest.h>

#include "commands/AgentFixture.h"

namespace {

using namespace commands_test;
using platform::HttpErrorKind;

// Starts each test with a paired agent, whose first poll is then waiting for an answer. The tests
// whose replies end polling make and pair a new agent for each reply, because the one before sends
// nothing more.
class ProtocolTest : public AgentTest {
protected:
    void SetUp() override { pair(); }

    // Counts exchanges rather than pending requests, so a request sent and finished within the
    // span is noticed too. The callers pass 9 s, room for three ticks of the 3-second poll.
    void expectQuiet(base::Seconds span) {
        size_t before = http.exchanges.size();
        loop.advance(span);
        EXPECT_EQ(http.exchanges.size(), before) << "polling should have ended";
    }
};

TEST_F(ProtocolTest, PollsEveryThreeSecondsWithOneRequestAtATime) {
    auto poll = expectRequest("poll");
    ASSERT_TRUE(poll);
    const auto& request = poll->request;
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, "https://commands.example/api/companions/device/poll");
    EXPECT_EQ(request.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(request.headers.get("X-TernHollow-Agent-Token"), token);
    // The root is compared in canonical form, so a temporary home reached through a symlink still
    // matches.
    EXPECT_EQ(bodyOf(*poll), json({{"root", std::filesystem::canonical(home.home()).string()}}));
    EXPECT_EQ(request.idleTimeout, base::Seconds(8));
    EXPECT_EQ(request.totalTimeout, base::Seconds(10));
    EXPECT_TRUE(request.redirectHosts.empty()) << "redirects are never followed";

    reply(poll, {{"command", nullptr}});
    EXPECT_EQ(title(), "Quillon commands: Ready · commands.example");
    loop.advance(base::Seconds(2));
    EXPECT_EQ(http.pendingCount(), 0u);
    loop.advance(base::Seconds(1));
    // This poll starts at 3 s and gets no reply. The ticks at 6, 9 and 12 s add no request while
    // it is out; by 13 s its ten seconds are up, and the third poll goes out by 15 s.
    auto second = expectRequest("poll");

    // A slow server stretches the cadence instead of piling up requests.
    loop.advance(base::Seconds(9));
    EXPECT_EQ(http.exchanges.size(), 2u);
    loop.advance(base::Seconds(1));
    EXPECT_FALSE(second->pending()) << "the request timed out";
    EXPECT_EQ(title(), "Quillon commands: Disconnected · retrying");
    loop.advance(base::Seconds(2));
    EXPECT_EQ(http.exchanges.size(), 3u);
}

TEST_F(ProtocolTest, FailedRequestsAreRetriedAtTheNextTick) {
    struct Case {
        const char* name;
        std::function<void(Exchange&)> answer;
    } cases[] = {
        {"no connection", [](Exchange& e) { e.fail(HttpErrorKind::cannotConnect); }},
        {"server error", [](Exchange& e) { e.respond(500, R"({"command":null})"); }},
        {"redirect", [](Exchange& e) { e.respond(302, "", {{"Location", "https://elsewhere.example/"}}); }},
        {"no body", [](Exchange& e) { e.respond(200, ""); }},
        {"not an object", [](Exchange& e) { e.respond(200, "[1]"); }},
        {"not json", [](Exchange& e) { e.respond(200, "<html>"); }},
        {"larger than a reply may be", [](Exchange& e) {
             // The command is complete and its deadline lies 100 s after the server's time, so the
             // 1 MiB of padding is what makes the reply unacceptable. No runner may come of it.
             json command = {{"id", "0123456789abcdef01234567"}, {"command", "true"}, {"cwd", ""}, {"deadline", 1100}};
             e.respond(200, json({{"command", command}, {"server_time", 1000}, {"pad", std::string(1 << 20, 'x')}}).dump());
         }},
    };
    for (const auto& c : cases) {
        auto poll = expectRequest("poll");
        ASSERT_TRUE(poll) << c.name;
        c.answer(*poll);
        loop.runUntilIdle();
        EXPECT_EQ(title(), "Quillon commands: Disconnected · retrying") << c.name;
        EXPECT_EQ(agent->token(), token) << c.name;
        EXPECT_FALSE(agent->runner()) << c.name;
        loop.advance(base::Seconds(3));
    }
    // One good reply after seven failures brings Ready back, so failures neither lengthen the
    // interval nor end polling.
    reply(expectRequest("poll"), {{"command", nullptr}});
    EXPECT_EQ(title(), "Quillon commands: Ready · commands.example");
}

TEST_F(ProtocolTest, ReplyWithoutACommandEntryStopsPolling) {
    // In these objects the command is missing, a text or a number, neither null nor an object.
    // Unlike a failed request this ends polling, though the token stays.
    for (const json& body : {json::object(), json({{"command", "ls"}}), json({{"command", 3}})}) {
        makeAgent();
        http.exchanges.clear();
        pair();
        reply(expectRequest("poll"), body);
        EXPECT_EQ(title(), "Quillon commands: Invalid server response") << body;
        EXPECT_EQ(agent->token(), token) << "still paired";
        expectQuiet(base::Seconds(9));
    }
}

TEST_F(ProtocolTest, AccessExpiredForgetsThePairingAndRevokesIt) {
    for (int status : {401, 403}) {
        makeAgent();
        http.exchanges.clear();
        pair();
        reply(expectRequest("poll"), json::object(), status);
        EXPECT_EQ(title(), "Quillon commands: Access expired · pair again") << status;
        EXPECT_FALSE(agent->token());
        EXPECT_TRUE(secrets.items.empty());
        auto revoke = expectRequest("revoke");
        ASSERT_TRUE(revoke);
        // The agent has dropped its token by now, yet the revocation must still carry it.
        EXPECT_EQ(revoke->request.headers.get("X-TernHollow-Agent-Token"), token);
        revoke->respond(200, "{}");
        expectQuiet(base::Seconds(9));
    }
}

}  // namespace
