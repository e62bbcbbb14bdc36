#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/AtomicFile.h"
#include "shell/Relauncher.h"
#include "support/TempHome.h"

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

void writeProgram(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// The relaunch script run for real by /bin/sh with the bundle's real opener. Its clock is a file:
// `date` reads it and `sleep` adds to it, so the script's 10 s wait passes in no real time.
class RelaunchThroughTheOpener : public testing::Test {
protected:
    RelaunchThroughTheOpener() {
        std::ofstream(clock()) << "0\n";
        writeProgram(tools() / "date", "#!/bin/sh\nawk '{ printf \"%d\\n\", $1 }' \"$CLOCK\"\n");
        writeProgram(tools() / "sleep",
                     "#!/bin/sh\nawk -v s=\"$1\" '{ printf \"%.1f\\n\", $1 + s }' \"$CLOCK\" > \"$CLOCK.new\" && "
                     "mv \"$CLOCK.new\" \"$CLOCK\"\n");
        std::filesystem::create_directories(bundle() / "bin");
        std::filesystem::copy_file(QUILLON_OPENER, bundle() / "bin" / "quillon-open");
    }

    // The instance the opener starts: it writes the script's clock and its arguments, one a line.
    void installApplication() {
        writeProgram(bundle() / "bin" / "TernHollowCompanion",
                     "#!/bin/sh\n{ cat \"$CLOCK\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > \"$OUT.tmp\" "
                     "&& mv \"$OUT.tmp\" \"$OUT\"\n");
    }

    // Runs the script waiting for `pid` and gives its exit status.
    int run(pid_t pid, const std::vector<std::string>& arguments) {
        auto words = shell::Relauncher::scriptArguments(bundle(), arguments, pid);
        words.insert(words.begin(), shell::Relauncher::shell);
        std::vector<std::string> environment{"PATH=" + tools().string() + ":/usr/bin:/bin", "CLOCK=" + clock().string(),
                                             "OUT=" + output().string()};
        std::vector<char*> argv, envp;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        for (auto& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);
        pid_t script = fork();
        if (script == 0) {
            freopen("/dev/null", "w", stderr);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        int status = 0;
        waitpid(script, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // What the started instance wrote: the clock at its start, then its arguments.
    std::vector<std::string> started() {
        for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
            if (auto text = base::readFile(output())) {
                std::vector<std::string> lines;
                std::istringstream in(*text);
                for (std::string line; std::getline(in, line);) lines.push_back(line);
                return lines;
            }
            std::this_thread::sleep_for(10ms);
        }
        return {"nothing started"};
    }

    std::string clockNow() {
        auto text = base::readFile(clock()).value_or("");
        return text.substr(0, text.find('\n'));
    }

    static pid_t spawn(const char* program, const char* argument) {
        pid_t child = fork();
        if (child == 0) {
            execl(program, program, argument, static_cast<char*>(nullptr));
            _exit(127);
        }
        return child;
    }

    std::filesystem::path tools() const { return home.root() / "tools"; }
    std::filesystem::path clock() const { return home.root() / "clock"; }
    std::filesystem::path output() const { return home.root() / "started"; }
    std::filesystem::path bundle() const { return home.root() / "Apps" / "Quillon.app"; }

    testing_support::TempHome home;
};

TEST_F(RelaunchThroughTheOpener, AGoneProcessOpensAtOnceWithEveryArgumentAsOneWord) {
    installApplication();
    pid_t gone = spawn("/bin/true", "");
    waitpid(gone, nullptr, 0);
    EXPECT_EQ(run(gone, {"--ternhollow-origin", "https://a.example/ two  spaces", "", "*"}), 0);
    EXPECT_THAT(started(), ElementsAre("0", "[--ternhollow-origin]", "[https://a.example/ two  spaces]", "[]", "[*]"));
}

TEST_F(RelaunchThroughTheOpener, AProcessStillAliveAfterTenSecondsIsKilledAndTheOpeningFollows) {
    installApplication();
    pid_t alive = spawn("/bin/sleep", "1000");
    EXPECT_EQ(run(alive, {}), 0);
    int status = 0;
    ASSERT_EQ(waitpid(alive, &status, 0), alive);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // Killed at the 10 s deadline; the first attempt came half a second later, with no arguments.
    EXPECT_THAT(started(), ElementsAre("10.5"));
}

TEST_F(RelaunchThroughTheOpener, ThreeFailedAttemptsExitWithOne) {
    pid_t gone = spawn("/bin/true", "");
    waitpid(gone, nullptr, 0);
    EXPECT_EQ(run(gone, {"--ternhollow-activate"}), 1);
    EXPECT_EQ(clockNow(), "6.0");  // three pauses of 2 s, the last one included
    EXPECT_FALSE(std::filesystem::exists(output()));
}

}  // namespace
