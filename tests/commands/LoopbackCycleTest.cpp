// A whole pairing, command, report and disconnect cycle over real HTTPS on loopback, with the real
// runner and journal, checked afterwards for the agent token in files and printed output.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "BuildSettings.h"
#include "base/AtomicFile.h"
#include "commands/FakeCommandsDialogs.h"
#include "commands/LoopbackCommandsService.h"
#include "commands/TernHollowCommands.h"
#include "commands/TokenTraces.h"
#include "platform/linux/CurlHttpClient.h"
#include "support/FakeSecretStore.h"
#include "support/ManualLoop.h"
#include "support/TempHome.h"
#include "support/TestAuthority.h"

namespace {

namespace fs = std::filesystem;
using commands_test::FakeCommandsDialogs;
using commands_test::LoopbackCommandsService;
using nlohmann::json;

// Sends this process's standard output and error into a file until `finish()`, children included.
class PrintedOutput {
public:
    explicit PrintedOutput(fs::path file) : file_(std::move(file)) {
        // Writes out text buffered so far while descriptors 1 and 2 still lead to the old output;
        // otherwise it would end up in the file.
        std::fflush(nullptr);
        savedOut_ = dup(1);
        savedErr_ = dup(2);
        // The flag closes this descriptor on exec, but dup2 does not copy it to 1 and 2, so child
        // processes still inherit the redirected output.
        int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
    }
    ~PrintedOutput() { finish(); }

    // Restores the output once, with -1 marking it as done, and returns what the file holds. A
    // second call, such as the destructor's, just reads the file again; an unreadable file gives
    // an empty string.
    std::string finish() {
        if (savedOut_ >= 0) {
            // Flushed before the descriptors are switched back, so that the last buffered text
            // still reaches the file.
            std::fflush(nullptr);
            dup2(savedOut_, 1);
            dup2(savedErr_, 2);
            close(savedOut_);
            close(savedErr_);
            savedOut_ = savedErr_ = -1;
        }
        return base::readFile(file_).value_or("");
    }

private:
    fs::path file_;
    int savedOut_ = -1;
    int savedErr_ = -1;
};

// Pairs through the dialog, lets one queued command run and report, disconnects, then searches the
// home folder and the captured output for the token. The command's own text serves as the
// counter-check that the search can find something.
TEST(LoopbackCycleTest, FullCycleLeavesTheTokenNowhere) {
    testing_support::TempHome home;
    setenv("QUILLON_EXTRA_CA_FILE", testing_support::TestAuthority::caCertificate().c_str(), 1);
    testing_support::ManualLoop loop;
    LoopbackCommandsService service;
    const std::string token = std::string(build::pairingTokenPrefix) + "Zq81-Hc_x0PmLa7TvR3nWs5K";
    const std::string id = "a0b1c2d3e4f5a6b7c8d9e0f1";
    // The deadline is 60 past the service's clock of 1000, and the empty cwd leaves the command in
    // the home folder, which pwd then prints.
    service.queueCommand({{"id", id}, {"command", "echo visible; pwd"}, {"cwd", ""}, {"deadline", 1060.0}});

    PrintedOutput printed(home.root() / "printed.txt");
    {
        platform::linux_impl::CurlHttpClient http;
        testing_support::FakeSecretStore secrets;
        FakeCommandsDialogs dialogs;
        commands::TernHollowCommands agent(http, secrets, dialogs);

        // Runs the loop until a recorded request matches. The endpoint is compared first because
        // value() throws on a body that is not an object, which is how an empty revoke body is
        // recorded.
        auto receivedFrom = [&](const std::string& endpoint, const char* state = nullptr) {
            return loop.runUntil([&] {
                for (const auto& r : service.received()) {
                    if (r.endpoint == endpoint && (!state || r.body.value("state", "") == state)) return true;
                }
                return false;
            });
        };

        // Queued before the menu action, since an alert that finds no answer waiting stays open.
        // Button 0 is Connect, and the text is the connection code, origin and token joined by a
        // bar.
        dialogs.answers.push_back({0, service.origin() + "|" + token});
        agent.menu().action();
        ASSERT_TRUE(receivedFrom("report", "completed")) << agent.menu().title;
        // The title shows the first eight characters of the command's id.
        EXPECT_EQ(agent.menu().title, "Quillon commands: completed · a0b1c2d3");

        dialogs.answers.push_back({0, ""});  // Disconnect
        agent.menu().action();
        ASSERT_TRUE(receivedFrom("revoke"));
        EXPECT_EQ(agent.menu().title, "Quillon commands: Off…");
        EXPECT_TRUE(secrets.items.empty());
    }
    // The agent, its dialogs and its HTTP client are destroyed by now, so anything printed while
    // they shut down is in the captured text too.
    std::string output = printed.finish();
    unsetenv("QUILLON_EXTRA_CA_FILE");

    auto received = service.received();
    // At least one poll, the completed report and the revoke; further polls or reports in other
    // states may lie between them.
    ASSERT_GE(received.size(), 3u);
    EXPECT_EQ(received.front().endpoint, "poll");
    EXPECT_EQ(received.back().endpoint, "revoke");
    for (const auto& r : received) EXPECT_EQ(r.token, token) << r.endpoint;
    json result;
    for (const auto& r : received) {
        if (r.endpoint == "report" && r.body.value("state", "") == "completed") result = r.body;
    }
    // The echoed line, then the line from pwd: the home folder with symbolic links resolved.
    EXPECT_EQ(result["output"], "visible\n" + fs::canonical(home.home()).string() + "\n");
    EXPECT_EQ(result["exit_code"], 0);

    EXPECT_EQ(commands_test::filesHolding(home.home(), token), std::vector<fs::path>{});
    // Exactly one file holds the command's output, which also shows that the token search above
    // had written files to look through.
    EXPECT_EQ(commands_test::filesHolding(home.home(), "visible").size(), 1u) << "the journal was written";
    EXPECT_EQ(output.find(token), std::string::npos) << output;
}

}  // namespace
