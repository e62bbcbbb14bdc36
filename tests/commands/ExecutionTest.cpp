// Commands from poll replies: validation, shell runs with the real runner, in-app actions, the
// result reports and the activity journal.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/AtomicFile.h"
#include "commands/AgentFixture.h"

namespace {

using namespace commands_test;
namespace fs = std::filesystem;

// 24 lower-case hexadecimal digits, the form the agent accepts. The menu title shows the first
// eight, and the journal file is named after the whole id.
const std::string id = "0123456789abcdef01234567";

// Starts each test with a paired agent whose first poll is waiting, so a test can begin with
// replyCommand. The shell commands are real processes, while the agent's ticks follow the virtual
// clock and need loop.advance.
class ExecutionTest : public AgentTest {
protected:
    void SetUp() override { pair(); }

    // Runs the loop until a request to `endpoint` waits (commands run on real time).
    std::shared_ptr<Exchange> waitForRequest(const std::string& endpoint) {
        bool arrived = loop.runUntil([&] {
            // Looking at the next request does not take it, so the predicate can run many times
            // and the same request is still there to be returned.
            auto next = http.next();
            return next && endpointOf(*next) == endpoint;
        });
        EXPECT_TRUE(arrived) << "no " << endpoint << " request";
        return arrived ? http.next() : nullptr;
    }

    // Leaves the report unanswered: a test that wants to go on must reply to http.next() itself.
    // Gives a null value when no report came.
    json waitForResult() {
        auto report = waitForRequest("report");
        return report ? bodyOf(*report) : json();
    }

    // Gives nothing both when the file is missing and when its text is not JSON.
    std::optional<json> journalOf(const std::string& commandId) const {
        auto text = base::readFile(journalFile(commandId));
        if (!text) return std::nullopt;
        return base::parseJson(*text);
    }

    // Keeps the nine read, write and execute bits, so special bits do not disturb the comparison.
    static fs::perms modeOf(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }
};

TEST_F(ExecutionTest, ShellCommandResultIsReportedAndJournaled) {
    fs::create_directories(agent->logs());
    // The folder is made beforehand with a mode that is too open; otherwise the check for 0700
    // below would show only how new folders are created.
    fs::permissions(agent->logs(), fs::perms(0755));
    replyCommand(shellCommand(id, "printf 'hello\\n'; exit 0", "", 1100.0));

    json result = waitForResult();
    EXPECT_EQ(title(), "Quillon commands: completed · 01234567");
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["id"], id);
    EXPECT_EQ(result["state"], "completed");
    EXPECT_EQ(result["output"], "hello\n");
    EXPECT_EQ(result["exit_code"], 0);
    // The finish time is taken from the loop's clock, in seconds, so it is compared with that
    // clock and not with the system's.
    EXPECT_NEAR(result["finished_local"].get<double>(), loop.now().count(), 1.0);
    EXPECT_FALSE(result.contains("error"));
    EXPECT_FALSE(agent->runner());
    EXPECT_FALSE(agent->active());

    auto journal = journalOf(id);
    ASSERT_TRUE(journal);
    json expected = shellCommand(id, "printf 'hello\\n'; exit 0", "", 1100.0);
    // The journal is the command as received with the report's fields laid over it. Only `id` is
    // in both, with the same value, so no field of the command is lost.
    expected.update(result);
    EXPECT_EQ(*journal, expected);
    EXPECT_EQ(modeOf(agent->logs()), fs::perms(0700)) << "an existing folder's mode is corrected";
    EXPECT_EQ(modeOf(journalFile(id)), fs::perms(0600));

    // The result stays pending until the server confirms it as stored; after that the next tick,
    // three seconds on, goes back to polling.
    reply(http.next(), {{"state", "stored"}, {"stop", false}});
    EXPECT_FALSE(agent->pendingResult());
    loop.advance(base::Seconds(3));
    expectRequest("poll");
}

TEST_F(ExecutionTest, ResultStatesAndErrors) {
    std::ofstream(home.home() / "plain-file") << "x";
    struct Case {
        std::string command;
        std::string cwd;
        // With the server's clock at 1000 and two seconds kept back, 1100 leaves 98 seconds and
        // 1002.3 leaves 0.3, which `sleep 30` overruns. The plain file passes the folder check and
        // fails in the runner with -1, as does the command with a NUL byte.
        double deadline;
        std::string state;
        int exitCode;
        std::string error;
    } cases[] = {
        {"exit 3", "", 1100, "failed", 3, "Command exited with status 3."},
        // 5000 s left at the server still runs, with the runner's longest limit.
        {"exit 5", "", 6000, "failed", 5, "Command exited with status 5."},
        {"pwd", "plain-file", 1100, "failed", -1, "Command exited with status -1."},
        {"sleep 30", "", 1002.3, "timed_out", -3, "Local command deadline elapsed."},
        {std::string("echo cut") + '\0' + "; rm -rf x", "", 1100, "failed", -1, "Command exited with status -1."},
    };
    for (const auto& c : cases) {
        replyCommand(shellCommand(id, c.command, c.cwd, c.deadline));
        json result = waitForResult();
        EXPECT_EQ(result["state"], c.state) << c.command;
        EXPECT_EQ(result["exit_code"], c.exitCode) << c.command;
        EXPECT_EQ(result["error"], c.error) << c.command;
        EXPECT_EQ(title(), "Quillon commands: " + c.state + " · 01234567");
        // Confirming the result and advancing one tick brings up the poll that the next case
        // answers.
        reply(http.next(), {{"state", "stored"}, {"stop", false}});
        loop.advance(base::Seconds(3));
    }
}

TEST_F(ExecutionTest, ProgressCarriesTheOutputAndStopCancelsTheCommand) {
    // A deadline of 1500 leaves 498 seconds and the sleep takes 30, so the stop sent below is what
    // ends the command early.
    const json command = shellCommand(id, "echo started; sleep 30", "", 1500);
    replyCommand(command);
    EXPECT_EQ(title(), "Quillon commands: Running · 01234567");
    ASSERT_TRUE(agent->runner());
    EXPECT_EQ(journalOf(id), command) << "the journal holds the command alone while it runs";

    // Progress reports resend the whole output so far; wait until the echo has been captured.
    json progress = json::object();
    // Two clocks are at work: each round moves the agent three virtual seconds to its next report,
    // while the shell needs real time to print, hence the short real sleep. The round limit keeps
    // a command that prints nothing from looping for good.
    for (int attempt = 0; attempt < 200 && progress.value("output", "") != "started\n"; ++attempt) {
        loop.advance(base::Seconds(3));
        auto report = expectRequest("report");
        ASSERT_TRUE(report);
        progress = bodyOf(*report);
        EXPECT_EQ(progress["id"], id);
        EXPECT_EQ(progress["state"], "running");
        if (progress.value("output", "") != "started\n") {
            reply(report, {{"state", "running"}, {"stop", false}});
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else {
            // Stop is asked for only after the output has been seen, so the cancelled result is
            // certain to have text to carry.
            reply(report, {{"state", "running"}, {"stop", true}});
        }
    }
    // The loop can also end by using up its rounds; this tells the two endings apart before the
    // test waits for a cancelled result.
    ASSERT_EQ(progress["output"], "started\n");

    json result = waitForResult();
    EXPECT_EQ(result["state"], "cancelled");
    EXPECT_EQ(result["exit_code"], -2);
    EXPECT_EQ(result["error"], "Command stopped locally or connection was lost.");
    EXPECT_EQ(result["output"], "started\n");
    EXPECT_EQ(journalOf(id)->at("state"), "cancelled");
}

TEST_F(ExecutionTest, InvalidReportReplyStopsPolling) {
    replyCommand(shellCommand(id, "true"));
    auto report = waitForRequest("report");
    // A reply without the stop flag counts as invalid even though its state is a known one. The
    // result is then dropped, not sent again.
    reply(report, {{"state", "stored"}});  // no "stop"
    EXPECT_EQ(title(), "Quillon commands: Invalid server response");
    EXPECT_FALSE(agent->pendingResult());
    // Nine seconds are three ticks, so an unchanged count shows that polling has ended and is not
    // merely between two requests.
    size_t sent = http.exchanges.size();
    loop.advance(base::Seconds(9));
    EXPECT_EQ(http.exchanges.size(), sent);
}

TEST_F(ExecutionTest, MalformedCommandIsRefusedAndPollingEnds) {
    // Gives a valid command with a single key removed, so that key is the one reason for the
    // refusal.
    auto without = [](const char* key) {
        json command = shellCommand(id, "true");
        command.erase(key);
        return command;
    };
    struct Case {
        const char* name;
        json command;
        bool serverTime = true;
    } cases[] = {
        {"upper-case id", shellCommand("0123456789ABCDEF01234567", "true")},
        {"23 characters", shellCommand(id.substr(1), "true")},
        {"25 characters", shellCommand(id + "0", "true")},
        {"no id", without("id")},
        {"no command", without("command")},
        {"no cwd", without("cwd")},
        {"no deadline", without("deadline")},
        {"deadline as text", [] {
             json command = shellCommand(id, "true");
             command["deadline"] = "1100";
             return command;
         }()},
        {"no server time", shellCommand(id, "true"), false},
    };
    for (const auto& c : cases) {
        // A refusal ends polling, so each case needs a new agent. The list of requests is emptied
        // before pairing, which makes the later count of one stand for this case's poll alone.
        makeAgent();
        http.exchanges.clear();
        pair();
        // Built by hand because replyCommand adds the server time in every case, and one case
        // needs it absent.
        json body = {{"command", c.command}};
        if (c.serverTime) body["server_time"] = 1000.0;
        reply(expectRequest("poll"), body);
        EXPECT_EQ(title(), "Quillon commands: Invalid command") << c.name;
        EXPECT_FALSE(agent->runner()) << c.name;
        loop.advance(base::Seconds(9));
        EXPECT_EQ(http.exchanges.size(), 1u) << c.name << ": nothing is reported or polled";
    }
    // Checked after the loop, so it covers all the cases at once.
    EXPECT_FALSE(fs::exists(agent->logs())) << "refused commands are not journaled";
}

TEST_F(ExecutionTest, UnavailableFolderOrDeadlineGivesTheRefusedResultAtTheNextTick) {
    fs::create_directories(home.root() / "outside");
    fs::create_directories(home.root() / "home-sibling");
    fs::create_directory_symlink(home.root() / "outside", home.home() / "link-out");
    struct Case {
        // Five cases fail on the folder. The last has a good folder but no time: 1002 - 1000 - 2
        // is exactly zero, and zero is already refused.
        std::string cwd;
        double deadline;
    } cases[] = {
        {"..", 1100}, {"link-out", 1100}, {"../home-sibling", 1100}, {"/etc", 1100}, {"missing", 1100},
        {"", 1002.0},
    };
    for (const auto& c : cases) {
        replyCommand(shellCommand(id, "touch escaped", c.cwd, c.deadline));
        // The refusal is not sent at once but held until the next tick, so nothing may be waiting
        // yet.
        EXPECT_EQ(http.pendingCount(), 0u) << c.cwd;
        loop.advance(base::Seconds(3));
        auto report = expectRequest("report");
        ASSERT_TRUE(report);
        // The whole body is compared, which also shows that a command that was not started carries
        // no exit code.
        EXPECT_EQ(bodyOf(*report), json({{"id", id},
                                         {"state", "failed"},
                                         {"error", "Working folder is unavailable or command deadline elapsed."},
                                         {"output", ""}}))
            << c.cwd;
        reply(report, {{"state", "stored"}, {"stop", false}});
        loop.advance(base::Seconds(3));
        expectRequest("poll");
    }
    EXPECT_EQ(title(), "Quillon commands: Connecting…") << "a refused folder leaves the title alone";
    // Each command would have created this file had it run in the linked folder.
    EXPECT_FALSE(fs::exists(home.root() / "outside/escaped"));
    EXPECT_FALSE(fs::exists(agent->logs()));
}

TEST_F(ExecutionTest, ResultNotDeliveredWithinThirtySecondsIsDropped) {
    replyCommand(shellCommand(id, "true"));
    auto report = waitForRequest("report");
    // Taken when the first report is seen; the 30 seconds are measured from here on the virtual
    // clock.
    const auto produced = loop.now();
    int attempts = 0;
    // Ends when a tick brings no further report. The bound of 20 stops a test in which the agent
    // would retry without end.
    for (; report && attempts < 20; ++attempts) {
        report->respond(503);
        loop.advance(base::Seconds(3));
        report = http.next();
    }
    // Reports go out at 0, 3, 6 and so on up to 30 seconds, which makes 11. At the following tick
    // 33 seconds have passed and the result is dropped.
    EXPECT_EQ(attempts, 11) << "retried at every tick up to 30 s after the result was made";
    EXPECT_GT(loop.now() - produced, base::Seconds(30));
    EXPECT_EQ(title(), "Quillon commands: Result delivery failed · reconnect");
    EXPECT_FALSE(agent->pendingResult());
    size_t sent = http.exchanges.size();
    loop.advance(base::Seconds(9));
    EXPECT_EQ(http.exchanges.size(), sent);
}

TEST_F(ExecutionTest, AccessExpiredDuringAProgressReportCancelsAndNeverReports) {
    replyCommand(shellCommand(id, "sleep 30", "", 1500));
    loop.advance(base::Seconds(3));
    // A 401 makes the agent forget its token, ask for it to be revoked and cancel the running
    // command, all from the answer to a progress report.
    reply(expectRequest("report"), json::object(), 401);
    EXPECT_EQ(title(), "Quillon commands: Access expired · pair again");
    EXPECT_FALSE(agent->token());
    expectRequest("revoke")->respond(200, "{}");

    // Cancelling ends a real process, so this waits on real time; advancing the virtual clock
    // would not bring it about.
    ASSERT_TRUE(loop.runUntil([&] { return !agent->runner(); }));
    EXPECT_EQ(journalOf(id)->at("state"), "cancelled");
    // The cancelled result is written to the journal but not queued, since there is no token left
    // to report it with.
    EXPECT_FALSE(agent->pendingResult());
    loop.advance(base::Seconds(9));
    EXPECT_EQ(http.pendingCount(), 0u);
}

TEST_F(ExecutionTest, DisconnectWhileRunningJournalsButDoesNotReport) {
    replyCommand(shellCommand(id, "sleep 30", "", 1500));
    agent->disconnect();
    ASSERT_TRUE(loop.runUntil([&] { return !agent->runner(); }));
    // -2 is the exit code of a cancelled run, so the journal records how the command ended even
    // though the server is not told.
    EXPECT_EQ(journalOf(id)->at("exit_code"), -2);
    EXPECT_FALSE(agent->pendingResult());
    EXPECT_EQ(title(), "Quillon commands: Off…");
    // Goes through all requests made so far and not just the waiting one, so a report that was
    // already answered would show up too.
    for (const auto& exchange : http.exchanges) EXPECT_NE(endpointOf(*exchange), "report");
}

TEST_F(ExecutionTest, UnwritableJournalOnlyChangesTheTitle) {
    std::vector<std::string> titles;
    // Every title is collected because the warning is soon replaced by the title of the finished
    // command, so the last one alone would not show it.
    agent->menuChanged = [&] { titles.push_back(title()); };
    fs::create_directories(agent->logs().parent_path());
    // A regular file at the folder's path makes it impossible to create the folder or write
    // anything in it.
    std::ofstream(agent->logs()) << "a file where the folder belongs";
    replyCommand(shellCommand(id, "echo ok"));
    json result = waitForResult();
    EXPECT_EQ(result["state"], "completed");
    EXPECT_EQ(result["output"], "ok\n");
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Quillon commands: Cannot save activity"), titles.end());
}

// Adds a handler that records each in-app action and keeps its reply, so that a test decides when,
// from which thread and whether at all the action is answered.
class AppActionTest : public ExecutionTest {
protected:
    void SetUp() override {
        ExecutionTest::SetUp();
        installHandler();
    }

    void installHandler() {
        // Belongs to the current agent: after makeAgent() the new one has no handler until this is
        // called again.
        agent->appAction = [this](std::string action, commands::TernHollowCommands::Reply reply) {
            actions.push_back(action);
            replies.push_back(std::move(reply));
        };
    }

    std::vector<std::string> actions;
    std::vector<commands::TernHollowCommands::Reply> replies;
};

TEST_F(AppActionTest, AnswerFromAnyThreadIsReportedAndNothingIsSentMeanwhile) {
    replyCommand(shellCommand(id, "quillon-app windows"));
    // The handler gets the text after "quillon-app ", not the whole command line.
    ASSERT_EQ(actions, std::vector<std::string>{"windows"});
    EXPECT_TRUE(agent->appActionPending());
    // Two ticks pass, and either would have sent a poll or a progress report had the agent not
    // held back for the action.
    loop.advance(base::Seconds(6));
    EXPECT_EQ(http.pendingCount(), 0u) << "nothing is polled while the action is outstanding";

    // Called on another thread and joined at once. The result still has to travel back to the
    // loop, which is why the test waits for the report before it looks at the agent.
    std::thread([reply = replies[0]] { reply(true, "2 windows"); }).join();
    json result = waitForResult();
    EXPECT_FALSE(agent->appActionPending());
    EXPECT_EQ(result["id"], id);
    EXPECT_EQ(result["state"], "completed");
    EXPECT_EQ(result["output"], "2 windows");
    EXPECT_EQ(result["exit_code"], 0);
    EXPECT_FALSE(result.contains("error"));
    EXPECT_EQ(journalOf(id)->at("command"), "quillon-app windows");
    EXPECT_EQ(title(), "Quillon commands: Connecting…") << "an in-app action leaves the title alone";
}

TEST_F(AppActionTest, FailuresAndMissingHandler) {
    struct Case {
        const char* name;
        // Without a handler the agent must answer by itself with the same error it uses for a
        // failure that has no text.
        bool handler;
        bool success;
        std::string text;
        std::string error;
    } cases[] = {
        {"no handler", false, false, "", "Unknown app action."},
        {"failure without text", true, false, "", "Unknown app action."},
        {"failure with text", true, false, "No such window.", "No such window."},
    };
    for (const auto& c : cases) {
        // The new agent starts without the handler that SetUp gave the old one, which is what the
        // first case relies on.
        makeAgent();
        http.exchanges.clear();
        pair();
        if (c.handler) installHandler();
        replyCommand(shellCommand(id, "quillon-app close-window https://x.example"));
        if (c.handler) {
            // Replies pile up over the cases, so the last one belongs to the command just sent.
            ASSERT_FALSE(replies.empty());
            replies.back()(c.success, c.text);
        }
        json result = waitForResult();
        EXPECT_EQ(result["state"], "failed") << c.name;
        EXPECT_EQ(result["exit_code"], 1) << c.name;
        // The handler's text is reported as output in each case, while the error takes it over
        // only when it is not empty.
        EXPECT_EQ(result["output"], c.text) << c.name;
        EXPECT_EQ(result["error"], c.error) << c.name;
    }
}

TEST_F(AppActionTest, UnansweredActionIsAnsweredOnceByTheWatchdog) {
    struct Case {
        // The wait is the shorter of 15 seconds and the allowed time: 1100 leaves 98, so 15
        // applies; 1007.5 leaves 5.5. The message gives whole seconds, so 5.5 reads as 5.
        double deadline;
        base::Seconds limit;
        std::string error;
    } cases[] = {
        {1100, base::Seconds(15), "App action did not finish within 15 seconds."},
        {1007.5, base::Seconds(5.5), "App action did not finish within 5 seconds."},
    };
    for (const auto& c : cases) {
        // Emptied so that index 0 below is the reply of this case.
        replies.clear();
        replyCommand(shellCommand(id, "quillon-app snapshot", "", c.deadline));
        // Stops half a second short of the limit to show that the action is still open then; the
        // second advance reaches the limit exactly, and the report must follow without a further
        // tick.
        loop.advance(c.limit - base::Seconds(0.5));
        EXPECT_TRUE(agent->appActionPending());
        EXPECT_EQ(http.pendingCount(), 0u);
        loop.advance(base::Seconds(0.5));
        auto report = expectRequest("report");
        ASSERT_TRUE(report);
        EXPECT_EQ(bodyOf(*report)["error"], c.error);
        EXPECT_EQ(bodyOf(*report)["exit_code"], 1);

        // The late answer is dropped: no second result, and the journal keeps the watchdog's text.
        replies.at(0)(true, "late");
        reply(report, {{"state", "stored"}, {"stop", false}});
        // Read after the late answer and the confirmation, so a late write to the journal would be
        // seen here.
        EXPECT_EQ(journalOf(id)->at("error"), c.error);
        loop.advance(base::Seconds(3));
    }
}

}  // namespace
