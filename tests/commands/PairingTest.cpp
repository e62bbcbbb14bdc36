// Pairing, the keyring item, restoring at start and disconnecting.

#include <string>

#include <gtest/gtest.h>

#include "commands/AgentFixture.h"
#include "commands/TokenTraces.h"

namespace {

using namespace commands_test;
using commands::TernHollowCommands;

// Drives the agent against fake dialogs, keyring and HTTP, and checks what is stored, what is sent
// and what the user is shown. The two ways to pair are covered: the connection-code dialog and
// saveConnection(), which the Connect window uses.
class PairingTest : public AgentTest {
protected:
    using Key = testing_support::FakeSecretStore::Key;
    // The one keyring item that holds the pairing, as JSON with origin, token and root.
    const Key item{std::string(TernHollowCommands::service), std::string(TernHollowCommands::account)};

    // Canonical, to match the root that the agent stores and sends.
    std::string homePath() const { return std::filesystem::canonical(home.home()).string(); }

    // Chooses "Connect" in the pairing dialog with `code` typed into its field.
    void pairThroughDialog(const std::string& code) {
        // The answer has to be in the queue before the action runs, or the dialog stays open. Use
        // it on an unpaired agent; on a paired one the same menu item asks about disconnecting.
        dialogs.answers.push_back({0, code});
        agent->menu().action();
        loop.runUntilIdle();
    }
};

// The code is given with spaces, a line break and a slash after the origin, as a paste might bring
// them. The blanks are dropped and the slash is stored, yet the poll URL still has a single slash
// before "api".
TEST_F(PairingTest, DialogPairingStoresTheConnectionAndStartsPolling) {
    pairThroughDialog("  " + std::string(origin) + "/|" + token + "\n");

    ASSERT_GE(dialogs.alerts.size(), 1u);
    const auto& connect = dialogs.alerts[0];
    EXPECT_EQ(connect.message, "Connect Quillon commands");
    EXPECT_EQ(connect.informativeText,
              "Paste the connection code from the Quillon pairing page. Agents for that account can run shell "
              "commands as your user on this computer. Commands start in your home folder and use your account’s "
              "file access. Password and administrator prompts cannot be answered remotely.");
    EXPECT_EQ(connect.buttons, (std::vector<std::string>{"Connect", "Cancel"}));
    EXPECT_TRUE(connect.secureTextField);
    EXPECT_EQ(dialogs.alerts.size(), 1u) << "no alert follows a successful pairing";
    EXPECT_EQ(dialogs.activations, 1);

    ASSERT_TRUE(secrets.items.count(item));
    EXPECT_EQ(base::parseJson(secrets.items[item]),
              json({{"origin", std::string(origin) + "/"}, {"token", token}, {"root", homePath()}}));
    EXPECT_EQ(agent->token(), token);
    // The title stays at "Connecting…" because the first poll has not been answered yet.
    EXPECT_EQ(title(), "Quillon commands: Connecting…");

    auto poll = expectRequest("poll");
    ASSERT_TRUE(poll);
    EXPECT_EQ(poll->request.url, std::string(origin) + "/api/companions/device/poll");
    EXPECT_EQ(poll->request.headers.get("X-TernHollow-Agent-Token"), token);
}

// Two ways to end up with nothing: a code whose origin has a path, which is refused with an alert,
// and a well-formed code typed in before choosing Cancel.
TEST_F(PairingTest, InvalidOrCancelledCodeStoresNothing) {
    pairThroughDialog("https://stack.example/path|" + token);
    // The connect dialog, then the error. That alert has no queued answer and stays open, which
    // does not keep the menu from opening the dialog again.
    ASSERT_EQ(dialogs.alerts.size(), 2u);
    EXPECT_EQ(dialogs.alerts[1].message, "Quillon commands");
    EXPECT_EQ(dialogs.alerts[1].informativeText,
              "Invalid connection code. Create a new code on your Quillon pairing page.");

    dialogs.answers.push_back({1, std::string(origin) + "|" + token});  // Cancel
    agent->menu().action();
    loop.runUntilIdle();

    EXPECT_TRUE(secrets.items.empty());
    EXPECT_FALSE(agent->token());
    EXPECT_TRUE(http.exchanges.empty());
    EXPECT_EQ(title(), "Quillon commands: Off…");
}

// A pairing that cannot be saved must not be used either: no token is held, no request is sent,
// and the token is not written to a file instead. Both ways of pairing are tried.
TEST_F(PairingTest, KeyringFailureIsShownAndNothingIsKeptInTheClear) {
    secrets.failing = true;
    pairThroughDialog(std::string(origin) + "|" + token);
    ASSERT_EQ(dialogs.alerts.size(), 2u);
    EXPECT_EQ(dialogs.alerts[1].informativeText, "Could not save the connection in the keyring.");
    EXPECT_FALSE(agent->token());
    EXPECT_TRUE(http.exchanges.empty());

    // The Connect-window path gets the same error to hand back to the page.
    auto saved = agent->saveConnection(*base::Url::parse(origin), token);
    loop.runUntilIdle();
    ASSERT_TRUE(saved.failed());
    // get() rethrows the failure, so that its domain and text can be compared.
    try {
        saved.get();
    } catch (const base::Error& error) {
        EXPECT_EQ(error.domain(), "Keychain");
        EXPECT_EQ(error.message(), "Could not save the connection in the keyring.");
    }
    EXPECT_FALSE(agent->token());
    // No plaintext fallback anywhere in the temporary home, its configuration and data included.
    EXPECT_EQ(filesHolding(home.root(), token), std::vector<std::filesystem::path>{});
}

// saveConnection() pairs without any dialog. token() and runner() are read at each stage: before
// pairing both are empty, and afterwards there is a token but no runner until a command arrives.
TEST_F(PairingTest, ConnectWindowPathPairsAndReportsWhatTheShellChecks) {
    EXPECT_FALSE(agent->token());
    EXPECT_FALSE(agent->runner());
    pair();
    EXPECT_EQ(agent->token(), token);
    EXPECT_FALSE(agent->runner());
    expectRequest("poll");

    // A token with a line break never reaches a header, whichever path it comes by.
    auto saved = agent->saveConnection(*base::Url::parse(origin), token + "\r\nX-Other: 1");
    loop.runUntilIdle();
    EXPECT_TRUE(saved.failed());
    // The failed save has left the stored item as it was.
    EXPECT_EQ(base::parseJson(secrets.items[item])->at("token"), token);
}

// An item that cannot be parsed does not block a new pairing, which simply overwrites it.
TEST_F(PairingTest, StaleItemIsReplacedByANewPairing) {
    secrets.items[item] = "not json at all";
    pair();
    EXPECT_EQ(base::parseJson(secrets.items[item])->at("token"), token);
}

// A new agent over the same keyring stands in for a restart. It gets no code and no dialog, so the
// token in its first poll can only come from the stored item.
TEST_F(PairingTest, RestartRestoresThePairing) {
    pair();
    reply(expectRequest("poll"), {{"command", nullptr}});
    makeAgent();
    // Removes the first agent's requests, so that the poll found below belongs to the restarted
    // one.
    http.exchanges.clear();
    agent->start();
    auto poll = expectRequest("poll");
    ASSERT_TRUE(poll);
    EXPECT_EQ(poll->request.headers.get("X-TernHollow-Agent-Token"), token);
    EXPECT_EQ(bodyOf(*poll), json({{"root", homePath()}}));
}

// Each case spoils one thing in an otherwise valid pairing, so a failure points at the check that
// let it through. A bad item is treated as no pairing, without an alert, because the user has not
// asked for anything at start.
TEST_F(PairingTest, MalformedStoredPairingLeavesTheAgentUnpairedAndSilent) {
    const json good = {{"origin", origin}, {"token", token}, {"root", homePath()}};
    // The valid pairing with one key removed.
    auto without = [&](const char* key) {
        json stored = good;
        stored.erase(key);
        return stored.dump();
    };
    // The valid pairing with one value replaced or added; "extra" set to 3 shows that even an
    // unknown key must hold text.
    auto with = [&](const char* key, json value) {
        json stored = good;
        stored[key] = std::move(value);
        return stored.dump();
    };
    struct Case {
        const char* name;
        std::string data;
    } cases[] = {
        {"not json", "{"},
        {"not an object", "[]"},
        {"no root", without("root")},
        {"no token", without("token")},
        {"no origin", without("origin")},
        {"a value that is no text", with("extra", 3)},
        {"origin not https", with("origin", "http://commands.example")},
        {"origin with a path", with("origin", "https://commands.example/api")},
        {"origin that is no URL once its dot segments go", with("origin", "a:/.//b")},
        {"origin with dot segments", with("origin", "https://commands.example/a/..")},
        {"another home folder", with("root", "/")},
        {"token with a line break", with("token", token + "\nX: y")},
    };
    for (const auto& c : cases) {
        // Stored before start(), which is when the agent reads it.
        secrets.items[item] = c.data;
        makeAgent();
        agent->start();
        loop.runUntilIdle();
        EXPECT_FALSE(agent->token()) << c.name;
        EXPECT_EQ(title(), "Quillon commands: Off…") << c.name;
        EXPECT_TRUE(dialogs.alerts.empty()) << c.name;
    }
    // Checked once after the loop, so it covers all the cases together.
    EXPECT_TRUE(http.exchanges.empty());

    // A keyring that gives an error at start leaves the agent unpaired too.
    secrets.failing = true;
    makeAgent();
    agent->start();
    loop.runUntilIdle();
    EXPECT_FALSE(agent->token());
}

// Disconnecting takes effect on this computer at once: the item, the token and the announced
// origin are gone while the revoke request is still unanswered. An unreachable or failing service
// therefore cannot keep the pairing alive here.
TEST_F(PairingTest, DisconnectRevokesAtTheServiceAndDeletesTheItem) {
    pair();
    reply(expectRequest("poll"), {{"command", nullptr}, {"public_origin", "https://public.example"}});
    // Taken from "public_origin" in the poll reply, and set here so that its removal can be seen
    // below.
    ASSERT_EQ(agent->diagnosticsOrigin(), base::Url::parse("https://public.example"));

    dialogs.answers.push_back({0, ""});  // Disconnect
    agent->menu().action();
    loop.runUntilIdle();

    ASSERT_EQ(dialogs.alerts.size(), 1u);
    EXPECT_EQ(dialogs.alerts[0].message, "Disconnect Quillon commands?");
    EXPECT_EQ(dialogs.alerts[0].informativeText,
              "This stops the active command and revokes access from commands.example.");
    EXPECT_EQ(dialogs.alerts[0].buttons, (std::vector<std::string>{"Disconnect", "Keep connected"}));

    auto revoke = expectRequest("revoke");
    ASSERT_TRUE(revoke);
    EXPECT_EQ(revoke->request.method, "POST");
    EXPECT_EQ(revoke->request.url, std::string(origin) + "/api/companions/device/revoke");
    EXPECT_EQ(revoke->request.headers.get("X-TernHollow-Agent-Token"), token);
    // The token in the header is all the service is sent to identify the pairing; there is no
    // body, and so no content type.
    EXPECT_TRUE(revoke->request.body.empty());
    EXPECT_FALSE(revoke->request.headers.contains("Content-Type"));
    EXPECT_FALSE(secrets.items.count(item));
    EXPECT_FALSE(agent->token());
    EXPECT_FALSE(agent->diagnosticsOrigin());
    EXPECT_EQ(title(), "Quillon commands: Off…");

    // The service's failure neither brings the pairing back nor leads to another attempt within
    // the next ten seconds.
    revoke->respond(500);
    loop.advance(base::Seconds(10));
    EXPECT_EQ(http.pendingCount(), 0u) << "no polling after a disconnect";
}

// Button 1 is "Keep connected": the token and the item stay, and no revoke is sent.
TEST_F(PairingTest, KeepConnectedChangesNothing) {
    pair();
    reply(expectRequest("poll"), {{"command", nullptr}});
    dialogs.answers.push_back({1, ""});
    agent->menu().action();
    loop.runUntilIdle();
    EXPECT_EQ(agent->token(), token);
    EXPECT_TRUE(secrets.items.count(item));
    // The only poll has been answered and the loop's time has not moved on to the next one, so any
    // pending request would be a revoke.
    EXPECT_EQ(http.pendingCount(), 0u);
}

// A reply may announce a public origin, which is kept only if it is exactly an https origin, with
// an optional port. Even a lone trailing slash is refused, as are a query, a user name and dot
// segments.
TEST_F(PairingTest, DiagnosticsOriginBelongsToTheConnectionThatAnnouncedIt) {
    struct Case {
        const char* publicOrigin;
        bool stored;
    } cases[] = {
        {"https://public.example", true},
        {"https://public.example:8443", true},
        {"https://public.example/", false},
        {"https://public.example?x=1", false},
        {"https://user@public.example", false},
        {"http://public.example", false},
        {"not a url", false},
        {"a:/.//b", false},
        {"https://public.example/.", false},
    };
    for (const auto& c : cases) {
        // A new agent starts with no announced origin, so an accepted value from one case cannot
        // hide a refusal in the next.
        makeAgent();
        http.exchanges.clear();
        pair();
        reply(expectRequest("poll"), {{"command", nullptr}, {"public_origin", c.publicOrigin}});
        EXPECT_EQ(agent->diagnosticsOrigin().has_value(), c.stored) << c.publicOrigin;
        if (c.stored) {
            // The kept value is the announced text, with no slash added; the port 8443 case comes
            // back with its port.
            EXPECT_EQ(agent->diagnosticsOrigin()->string(), c.publicOrigin);
        }
    }

    // Paired again with the same origin, the last announcement stands until a poll replaces it.
    loop.advance(base::Seconds(3));
    // The last case in the table was refused, so a valid origin has to be announced before the
    // disconnect.
    reply(expectRequest("poll"), {{"command", nullptr}, {"public_origin", "https://public.example"}});
    agent->disconnect();
    loop.runUntilIdle();
    http.exchanges.clear();
    pair();
    // The new pairing's poll has not been answered, so this value can only be the earlier
    // announcement.
    EXPECT_EQ(agent->diagnosticsOrigin(), base::Url::parse("https://public.example"));
    // Another connection does not inherit it.
    agent->disconnect();
    loop.runUntilIdle();
    // The token is the same and just the origin differs, so it is the origin that decides whether
    // the announcement still applies.
    auto other = agent->saveConnection(*base::Url::parse("https://other.example"), token);
    loop.runUntilIdle();
    EXPECT_FALSE(agent->diagnosticsOrigin());
}

// The folder exists beforehand with wider permissions, 0755, to show that opening it also tightens
// an existing folder to 0700 and not just one it creates.
TEST_F(PairingTest, OpenActivityMakesThePrivateFolderAndShowsIt) {
    std::filesystem::create_directories(agent->logs());
    // Set explicitly, because the mode create_directories gives depends on the process's umask.
    std::filesystem::permissions(agent->logs(), std::filesystem::perms(0755));
    agent->activityMenu().action();
    EXPECT_EQ(agent->activityMenu().title, "Open command activity…");
    ASSERT_EQ(dialogs.openedFolders.size(), 1u);
    EXPECT_EQ(dialogs.openedFolders[0], home.dataHome() / "TernHollow/Commands");
    EXPECT_EQ(std::filesystem::status(agent->logs()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0700));
    EXPECT_TRUE(dialogs.alerts.empty()) << "a folder that shows needs no alert";
}

// When the desktop cannot show the folder, the alert gives the reason and the full path, so the
// user can still get there. The folder is created all the same; otherwise the path in the alert
// might lead nowhere.
TEST_F(PairingTest, AnActivityFolderThatCannotBeShownIsNamedWithTheReason) {
    dialogs.folderFailure = "No application is registered as handling this file";
    agent->activityMenu().action();
    ASSERT_EQ(dialogs.alerts.size(), 1u);
    const auto& alert = dialogs.alerts[0];
    EXPECT_EQ(alert.message, "Could not open the command activity folder");
    EXPECT_EQ(alert.informativeText, "No application is registered as handling this file\n\n"
                                     "Open it yourself in a file manager or a terminal:\n" +
                                         (home.dataHome() / "TernHollow/Commands").string());
    EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
    EXPECT_TRUE(std::filesystem::is_directory(agent->logs())) << "the folder named exists";
    // The alert had no queued answer, so it is closed here to let the task waiting on it finish
    // before the fixture goes away.
    dialogs.answerOpen({0, ""});
}

}  // namespace
