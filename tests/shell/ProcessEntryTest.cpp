/*
 * Checks the work around the start and end of a process: text input preferences written to disk,
 * the version read from a bundle, and the shell script that reopens the application. The first two
 * use real files in a temporary home. The script is run by /bin/sh in a forked child, with date,
 * sleep and the opener replaced by small programs that share a clock file and a log. The tests
 * judge it by its exit status and by the order of the lines in that log.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/AtomicFile.h"
#include "base/Defaults.h"
#include "shell/AppBundle.h"
#include "shell/ProcessGlobals.h"
#include "shell/TextInputPolicy.h"
#include "support/ManualLoop.h"
#include "support/TempHome.h"

namespace {

using testing::ElementsAre;
using testing_support::ManualLoop;
using testing_support::TempHome;

// A file that does not exist reads as empty text, so a log nobody wrote to gives no lines.
std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Mode 0755 is needed because the script starts these files as programs.
void writeExecutable(const std::filesystem::path& path, const std::string& text) {
    base::writeFileAtomically(path, text, 0755);
}

TEST(TextInputPolicy, WritesEveryKeyFalseAndOverridesAValueSetByHand) {
    ManualLoop loop;
    TempHome home;
    auto file = home.configHome() / "Quillon" / "defaults.json";
    {
        // The block ends this instance before the next one opens the same file, so what the policy
        // meets are values already stored.
        base::Defaults before(file);
        before.set("NSAutomaticQuoteSubstitutionEnabled", true);
        before.set("WebAutomaticDashSubstitutionEnabled", true);
    }
    base::Defaults defaults(file);
    shell::TextInputPolicy::install(defaults);

    // Read back from disk: the policy must reach the stored preferences, not only memory.
    base::Defaults reread(file);
    // Goes over the policy's own list, so a key added there is checked without a change here.
    for (auto key : shell::TextInputPolicy::keys) {
        EXPECT_EQ(reread.boolean(std::string(key)), false) << key;
    }
}

struct VersionCase {
    // Becomes part of the test's name, so GoogleTest needs it unique and free of spaces and
    // punctuation.
    const char* name;
    std::optional<std::string> info;  // absent: no Info.json
    std::string expected;
};

class BundleVersion : public testing::TestWithParam<VersionCase> {};

TEST_P(BundleVersion, ReadsTheShortVersionStringOrUnknown) {
    TempHome home;
    auto bundle = home.root() / "Quillon.app";
    // The bundle folder exists in every case, so "noFile" lacks only Info.json.
    std::filesystem::create_directories(bundle / "bin");
    if (GetParam().info) base::writeFileAtomically(bundle / "Info.json", *GetParam().info);
    // A missing key, a number such as 2.4, text that is not JSON and a missing file must all give
    // "unknown".
    EXPECT_EQ(shell::AppBundle(bundle).shortVersion(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BundleVersion,
    testing::Values(VersionCase{"text", R"({"CFBundleShortVersionString": "2.4.1"})", "2.4.1"},
                    VersionCase{"missingKey", R"({"CFBundleVersion": "7"})", "unknown"},
                    VersionCase{"number", R"({"CFBundleShortVersionString": 2.4})", "unknown"},
                    VersionCase{"notJson", "CFBundleShortVersionString=2.4.1", "unknown"},
                    VersionCase{"noFile", std::nullopt, "unknown"}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs the relaunch script with stand-ins for `date` and `sleep` on PATH, so waiting and the
// 10 s deadline take no real time: `date` reads a clock file and advances it by 5 s per call, and
// `sleep` only notes its argument in the log, as the opener notes its arguments.
class RelaunchScript : public testing::Test {
protected:
    void SetUp() override {
        tools_ = home_.root() / "tools";
        std::filesystem::create_directories(tools_);
        log_ = home_.root() / "log";
        clock_ = home_.root() / "clock";
        // The starting value is arbitrary: the script's deadline is 10 s after its first reading,
        // here 1010.
        base::writeFileAtomically(clock_, "1000\n");
        writeExecutable(tools_ / "date",
                        "#!/bin/sh\nn=$(cat '" + clock_.string() + "')\necho \"$n\"\necho $((n + 5)) > '" +
                            clock_.string() + "'\n");
        writeExecutable(tools_ / "sleep", "#!/bin/sh\necho \"sleep $1\" >> '" + log_.string() + "'\n");
        opener_ = tools_ / "open";
        setOpenerStatus(0);
    }

    // Writes an opener that logs one "arg [...]" line for each argument, then "open", and exits
    // with the given status. The brackets make spaces and empty arguments visible. Calling it
    // again replaces the opener, so a test can make it fail before run().
    void setOpenerStatus(int status) {
        writeExecutable(opener_, "#!/bin/sh\nfor a in \"$@\"; do echo \"arg [$a]\" >> '" + log_.string() +
                                     "'; done\necho open >> '" + log_.string() + "'\nexit " +
                                     std::to_string(status) + "\n");
    }

    // Runs /bin/sh -c SCRIPT with the process id, the opener, the bundle and `arguments`.
    int run(pid_t waitFor, const std::vector<std::string>& arguments) {
        // After -c and the script, sh takes the next word, "relaunch", as $0; the process id
        // becomes $1, the opener $2, the bundle $3, and the caller's arguments follow from $4.
        std::vector<std::string> argv{"/bin/sh", "-c", std::string(shell::relaunchScript), "relaunch",
                                      std::to_string(waitFor), opener_.string(), "/b/Quillon.app"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> args;
        // These pointers lead into the strings of argv, so argv must not change from here until
        // the exec.
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        std::string path = "PATH=" + tools_.string() + ":/usr/bin:/bin";
        char* env[] = {path.data(), nullptr};
        pid_t child = fork();
        if (child == 0) {
            execve("/bin/sh", args.data(), env);
            // Reached only if the exec fails. _exit ends the child without running the test
            // program's exit handlers or flushing its copied buffers.
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        // A script ended by a signal gives -1, which no exit status can equal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::vector<std::string> log() const {
        std::vector<std::string> lines;
        std::istringstream in(readAll(log_));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    TempHome home_;
    std::filesystem::path tools_, log_, clock_, opener_;
};

// Gives the id of a process that is really gone. Without the waitpid the child would remain as a
// zombie, and its id would still count as existing.
pid_t finishedProcess() {
    pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

TEST_F(RelaunchScript, OpensAtOnceWhenTheProcessIsGoneKeepingEachArgumentWhole) {
    // The two spaces in "two  words" would be lost if the script split its arguments again.
    EXPECT_EQ(run(finishedProcess(), {"--ternhollow-origin", "two  words"}), 0);
    EXPECT_THAT(log(), ElementsAre("arg [-n]", "arg [-g]", "arg [/b/Quillon.app]", "arg [--args]",
                                   "arg [--ternhollow-origin]", "arg [two  words]", "open"));
}

TEST_F(RelaunchScript, GivesArgsAlsoWithoutArguments) {
    EXPECT_EQ(run(finishedProcess(), {}), 0);
    EXPECT_THAT(log(), ElementsAre("arg [-n]", "arg [-g]", "arg [/b/Quillon.app]", "arg [--args]", "open"));
}

TEST_F(RelaunchScript, KillsAProcessStillAliveAtTheDeadlineThenOpens) {
    pid_t target = fork();
    if (target == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The clock reads 1000 (deadline 1010), then 1005 (wait), then 1010 (deadline reached).
    EXPECT_EQ(run(target, {}), 0);
    int status = 0;
    // The target is this test's own child, so it can be reaped here, and its status shows which
    // signal ended it.
    ASSERT_EQ(waitpid(target, &status, 0), target);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    auto lines = log();
    ASSERT_GE(lines.size(), 3u);
    // One short pause between checks is enough, because the clock jumps 5 s per reading; the half
    // second follows the kill.
    EXPECT_EQ(lines[0], "sleep 0.1");
    EXPECT_EQ(lines[1], "sleep 0.5");
    EXPECT_EQ(lines.back(), "open");
}

TEST_F(RelaunchScript, GivesUpWithStatusOneAfterThreeFailedAttempts) {
    setOpenerStatus(1);
    EXPECT_EQ(run(finishedProcess(), {}), 1);
    auto lines = log();
    std::vector<std::string> tail;
    for (const auto& line : lines) {
        // Drops the argument lines, leaving just the rhythm of attempts and pauses.
        if (line == "open" || line.starts_with("sleep")) tail.push_back(line);
    }
    EXPECT_THAT(tail, ElementsAre("open", "sleep 2", "open", "sleep 2", "open", "sleep 2"));
}

}  // namespace
