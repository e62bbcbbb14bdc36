// Pairing while the keyring, a dialog or a request is still on its way: whatever the order of
// events, one pairing is live at a time and nothing of one account reaches another.

#include <string>

#include <gtest/gtest.h>

#include "base/AtomicFile.h"
#include "commands/AgentFixture.h"

namespace {

using namespace commands_test;
using commands::TernHollowCommands;

// Adds a second account, with its own origin and token, to the agent fixture, so that a request or
// keyring item carrying the wrong account's data can be told apart. The tests fix the order of
// events by holding keyring answers and leaving dialogs open.
class PairingRaceTest : public AgentTest {
protected:
    using Key = testing_support::FakeSecretStore::Key;
    const Key item{std::string(TernHollowCommands::service), std::string(TernHollowCommands::account)};
    static constexpr const char* otherOrigin = "https://other.example";
    const std::string otherToken = std::string(build::pairingTokenPrefix) + "Other-account-token_42";
    const std::string alreadyConnected{TernHollowCommands::alreadyConnectedText};

    void storePairing() {
        // Puts the item straight into the fake keyring, as an earlier run would have left it,
        // without counting as a write. The root is the canonical home folder, because a pairing
        // stored for another folder is not restored.
        secrets.items[item] = json({{"origin", origin},
                                    {"token", token},
                                    {"root", std::filesystem::canonical(home.home()).string()}})
                                  .dump();
    }

    // Call it only where a pairing is expected: a missing or unparsable item yields null, and
    // converting that to a string throws.
    std::string storedToken() { return base::parseJson(secrets.items[item]).value_or(json())["token"]; }

    // Every request sent so far went to `host` with `expected` as its token.
    void expectOnlyRequestsOf(const std::string& host, const std::string& expected) {
        for (const auto& exchange : http.exchanges) {
            // rfind with position 0 matches only at the start, so this is a prefix test on the
            // URL.
            EXPECT_EQ(exchange->request.url.rfind(host, 0), 0u) << exchange->request.url;
            EXPECT_EQ(exchange->request.headers.get("X-TernHollow-Agent-Token"), expected) << exchange->request.url;
        }
    }
};

// The dialog opens while the agent is unpaired and is answered once another pairing is live. The
// check for a live pairing therefore has to be made when the code is confirmed, not just when the
// dialog opens.
TEST_F(PairingRaceTest, ACodeConfirmedAfterAPageHasPairedIsRefused) {
    agent->menu().action();  // the connection-code dialog stays open
    loop.runUntilIdle();
    ASSERT_EQ(dialogs.openCount(), 1u);
    pair();  // meanwhile a stack's Connect window pairs this computer
    auto poll = expectRequest("poll");

    dialogs.answerOpen({0, std::string(otherOrigin) + "|" + otherToken});
    loop.runUntilIdle();
    // The connect dialog itself, then the refusal.
    ASSERT_EQ(dialogs.alerts.size(), 2u);
    EXPECT_EQ(dialogs.alerts[1].informativeText, alreadyConnected);
    EXPECT_EQ(storedToken(), token);
    EXPECT_EQ(agent->token(), token);

    // The first pairing goes on as before: its open poll is answered, and three seconds later it
    // polls again with the same token.
    reply(poll, {{"command", nullptr}});
    loop.advance(base::Seconds(3));
    reply(expectRequest("poll"), {{"command", nullptr}});
    EXPECT_EQ(title(), "Quillon commands: Ready · commands.example");
    expectOnlyRequestsOf(origin, token);
}

// The same refusal when the live pairing comes from the keyring: the read started by start() is
// answered while the connect dialog is open.
TEST_F(PairingRaceTest, ACodeConfirmedAfterTheStoredPairingCameBackIsRefused) {
    storePairing();
    secrets.holding = true;  // the keyring waits behind an unlock prompt
    agent->start();
    agent->menu().action();
    loop.runUntilIdle();
    // Cleared before the release, so that later keyring calls are answered at once and just the
    // waiting read has to be let through by hand.
    secrets.holding = false;
    secrets.releaseOldest();
    auto poll = expectRequest("poll");

    dialogs.answerOpen({0, std::string(otherOrigin) + "|" + otherToken});
    loop.runUntilIdle();
    ASSERT_EQ(dialogs.alerts.size(), 2u);
    EXPECT_EQ(dialogs.alerts[1].informativeText, alreadyConnected);
    // The refused code never got as far as the keyring.
    EXPECT_EQ(secrets.writes, 0);
    reply(poll, {{"command", nullptr}});
    expectOnlyRequestsOf(origin, token);
}

// Here the new pairing was confirmed first and is already being written when the older read is
// answered. The new one wins: the restored pairing polls briefly, then its poll is cancelled, its
// token is revoked at its own origin, and polling starts at the other origin.
TEST_F(PairingRaceTest, AStoredPairingRestoredWhileANewOneIsSavedIsStoppedAndRevoked) {
    storePairing();
    secrets.holding = true;
    agent->start();
    dialogs.answers.push_back({0, std::string(otherOrigin) + "|" + otherToken});
    agent->menu().action();
    loop.runUntilIdle();
    ASSERT_EQ(secrets.heldCount(), 2u) << "the read, then the new pairing's write";
    secrets.holding = false;

    secrets.releaseOldest();  // the stored pairing comes back first and starts polling
    auto stalePoll = expectRequest("poll");
    ASSERT_TRUE(stalePoll);
    EXPECT_EQ(stalePoll->request.headers.get("X-TernHollow-Agent-Token"), token);

    secrets.releaseOldest();  // then the new pairing is in the keyring
    loop.runUntilIdle();
    EXPECT_TRUE(stalePoll->cancelled());
    // In order: the stale poll, the revoke with the old token, and the new pairing's first poll.
    ASSERT_EQ(http.exchanges.size(), 3u);
    const auto& revoke = *http.exchanges[1];
    EXPECT_EQ(revoke.request.url, std::string(origin) + "/api/companions/device/revoke");
    EXPECT_EQ(revoke.request.headers.get("X-TernHollow-Agent-Token"), token);
    const auto& poll = *http.exchanges[2];
    EXPECT_EQ(poll.request.url, std::string(otherOrigin) + "/api/companions/device/poll");
    EXPECT_EQ(poll.request.headers.get("X-TernHollow-Agent-Token"), otherToken);
    EXPECT_EQ(agent->token(), otherToken);
    EXPECT_EQ(storedToken(), otherToken);
    // Just the connect dialog; replacing the restored pairing raises no alert.
    EXPECT_EQ(dialogs.alerts.size(), 1u);
}

// The restored pairing has a command running when the new one is saved. That command's output and
// reports belong to the first account, so nothing about it may be sent to the second origin.
TEST_F(PairingRaceTest, ACommandOfTheReplacedPairingNeverReachesTheNewOne) {
    storePairing();
    secrets.holding = true;
    agent->start();
    // This write waits behind the read from start(), so the first release below restores the old
    // pairing and the second completes the new one.
    auto saved = agent->saveConnection(*base::Url::parse(otherOrigin), otherToken);
    loop.runUntilIdle();
    secrets.holding = false;
    secrets.releaseOldest();
    const std::string id = "0123456789abcdef01234567";
    // The sleep keeps the command alive until the new pairing is saved, so it ends by being
    // cancelled and not by finishing; the echo gives the checks below a text to look for.
    replyCommand(shellCommand(id, "echo account-a-secret; sleep 30"));
    ASSERT_TRUE(agent->runner());

    secrets.releaseOldest();
    loop.runUntilIdle();
    ASSERT_TRUE(saved.done());
    EXPECT_FALSE(saved.failed());
    auto revoke = http.next();
    ASSERT_TRUE(revoke);
    EXPECT_EQ(revoke->request.url, std::string(origin) + "/api/companions/device/revoke");
    revoke->respond(200);
    // The replaced pairing's command is cancelled and ends; only then does the new pairing poll.
    ASSERT_TRUE(loop.runUntil([&] { return !agent->runner(); }));
    loop.advance(base::Seconds(3));
    auto poll = expectRequest("poll");
    ASSERT_TRUE(poll);
    EXPECT_EQ(poll->request.url, std::string(otherOrigin) + "/api/companions/device/poll");
    // Exchanges with the old origin are skipped. Those with the new one must be polls, without the
    // old command's output and with the new token.
    for (const auto& exchange : http.exchanges) {
        if (exchange->request.url.rfind(otherOrigin, 0) != 0) continue;
        EXPECT_EQ(endpointOf(*exchange), "poll") << exchange->request.body;
        EXPECT_EQ(exchange->request.body.find("account-a-secret"), std::string::npos);
        EXPECT_EQ(exchange->request.headers.get("X-TernHollow-Agent-Token"), otherToken);
    }
    // The outcome is still kept on this computer, in the command's journal file.
    auto journal = base::parseJson(base::readFile(journalFile(id)).value_or(""));
    ASSERT_TRUE(journal);
    EXPECT_EQ((*journal)["state"], "cancelled") << "the command is journaled, not reported";
}

// The stored pairing is valid, so the silence can only come from stop(): a read that is answered
// afterwards must not bring the pairing to life.
TEST_F(PairingRaceTest, AKeyringReadAnsweredAfterStopStartsNoPolling) {
    storePairing();
    secrets.holding = true;
    agent->start();
    agent->stop();  // quit while the keyring was still answering
    secrets.holding = false;
    secrets.releaseOldest();
    loop.runUntilIdle();
    // Well past the three seconds after which the other tests see the next poll.
    loop.advance(base::Seconds(10));
    EXPECT_TRUE(http.exchanges.empty());
    EXPECT_EQ(title(), "Quillon commands: Off…");
}

// A pairing counts as taken from the moment its save begins, not from when the keyring answers.
// Without that, two saves could both pass the check and the later write would replace the first.
TEST_F(PairingRaceTest, ASecondPairingWhileTheFirstIsBeingSavedIsRefused) {
    secrets.holding = true;
    auto first = agent->saveConnection(*base::Url::parse(origin), token);
    auto second = agent->saveConnection(*base::Url::parse(otherOrigin), otherToken);
    loop.runUntilIdle();
    ASSERT_TRUE(second.failed());
    // get() rethrows the stored error, which the assertion above has shown to be there.
    try {
        second.get();
    } catch (const base::Error& error) {
        EXPECT_EQ(error.message(), alreadyConnected);
    }
    // The first pairing's write, still held; the second was turned down before it reached the
    // keyring.
    EXPECT_EQ(secrets.writes, 1);

    secrets.holding = false;
    secrets.releaseOldest();
    loop.runUntilIdle();
    EXPECT_FALSE(first.failed());
    EXPECT_EQ(agent->token(), token);
    expectRequest("poll");
    expectOnlyRequestsOf(origin, token);

    // A live pairing refuses one more, and the keyring keeps the live one.
    auto third = agent->saveConnection(*base::Url::parse(otherOrigin), otherToken);
    loop.runUntilIdle();
    EXPECT_TRUE(third.failed());
    EXPECT_EQ(storedToken(), token);
}

// The alert stays open while its pairing expires and another takes its place. Confirming it must
// not touch the newcomer, so the answer has to be matched to the pairing that was live when the
// alert opened.
TEST_F(PairingRaceTest, TheDisconnectAlertDisconnectsOnlyThePairingItNamed) {
    pair();
    agent->menu().action();  // "Disconnect Quillon commands?" stays open
    loop.runUntilIdle();
    // A 401 reply to a poll ends the pairing: the token is gone straight afterwards, which is what
    // lets the next save through.
    reply(expectRequest("poll"), json::object(), 401);  // the pairing expires meanwhile
    EXPECT_FALSE(agent->token());
    auto saved = agent->saveConnection(*base::Url::parse(otherOrigin), otherToken);
    loop.runUntilIdle();
    ASSERT_EQ(agent->token(), otherToken);

    dialogs.answerOpen({0, ""});  // "Disconnect", for the pairing that is gone
    loop.runUntilIdle();
    EXPECT_EQ(agent->token(), otherToken);
    EXPECT_EQ(storedToken(), otherToken);
}

}  // namespace
