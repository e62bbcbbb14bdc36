/*
 * Runs real shell commands through the C interface of the command runner and checks the status it
 * gives, the output it keeps and the processes left behind. run() covers the plain case: a fresh
 * record, a blocking th_command_run, then a copy of the output. Tests that cancel, reuse or watch
 * a record hold one themselves. Tests that follow a process beyond the run take a ReaperScope
 * first, so that orphans come to this process and waitForDeath can reap them. The limits are real
 * time, so the timing checks read the steady clock.
 */
#include "commands/CommandRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/ChildProcesses.h"
#include "support/TempHome.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using commands_test::ReaperScope;
using commands_test::waitForDeath;

// Ties a record to scope, so that a failed ASSERT, which returns from the test early, still
// destroys it.
struct RecordDeleter {
    void operator()(th_command* record) const { th_command_destroy(record); }
};
using Record = std::unique_ptr<th_command, RecordDeleter>;

// The buffer starts at full capacity and is then cut to the count the call returns, so NUL bytes
// in the output survive. It may be called while the command still runs on another thread; the
// cancel test polls it that way.
std::string outputOf(th_command* record) {
    std::string text(TH_COMMAND_CAPACITY, '\0');
    text.resize(th_command_output(record, text.data(), text.size()));
    return text;
}

// `result` is the shell's exit status, 128 plus the number of the signal that ended it, or one of
// the TH_COMMAND_ codes when the runner refused or ended the run.
struct Outcome {
    int32_t result;
    std::string output;
};

// Sets (or, with nothing, removes) an environment variable for its lifetime.
class ScopedVariable {
public:
    // The old value is copied before setenv or unsetenv, since the pointer from getenv need not
    // stay valid after the environment changes.
    ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    // A variable that did not exist before is removed again, not left behind as an empty one.
    ~ScopedVariable() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    // The pointer is kept, not the text, so the name must outlive this object; string literals do.
    const char* name_;
    std::optional<std::string> old_;
};

class CommandRunnerTest : public ::testing::Test {
protected:
    // Each call uses a new record, so neither a cancel nor output carries over from an earlier
    // run. Both strings go in NUL-terminated, so a command holding a NUL byte would be cut here
    // and needs th_command_run_n instead. Without a folder the command runs in the temporary home.
    Outcome run(const std::string& command, double timeout = 10, std::optional<fs::path> folder = {}) {
        Record record(th_command_create());
        std::string where = folder.value_or(home.home()).string();
        int32_t result = th_command_run(record.get(), command.c_str(), where.c_str(), timeout);
        return {result, outputOf(record.get())};
    }

    fs::path inHome(const std::string& name) const { return home.home() / name; }

    testing_support::TempHome home;
};

// `$$` is the shell's own process id, so the kill cases end the shell itself by signal: SIGTERM
// (15) must give 143 and SIGKILL (9) must give 137.
TEST_F(CommandRunnerTest, ResultIsTheShellsStatusOrSignal) {
    struct Case {
        const char* command;
        int32_t result;
    } cases[] = {
        {"true", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -TERM $$", 128 + SIGTERM},
        {"kill -KILL $$", 128 + SIGKILL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.command).result, c.result) << c.command;
    }
}

TEST_F(CommandRunnerTest, RefusedArgumentsStartNothing) {
    const std::string marker = inHome("marker").string();
    // The marker file is the evidence: a refused run that had still started the shell would leave
    // it behind.
    const std::string touch = "touch " + marker;
    struct Case {
        const char* name;
        double timeout;
    } cases[] = {
        {"just over the longest", 1800.0001},
        {"zero", 0},
        {"negative", -1},
        {"not a number", std::nan("")},
        {"infinite", std::numeric_limits<double>::infinity()},
    };
    // Not-a-number deserves its own case because it compares false with everything, so a check
    // written as "too small or too large" would let it pass.
    for (const auto& c : cases) {
        EXPECT_EQ(run(touch, c.timeout).result, TH_COMMAND_ERROR) << c.name;
        EXPECT_FALSE(fs::exists(marker)) << c.name;
    }

    // Each of these calls leaves out one pointer and keeps the other arguments valid, so the error
    // can come from that pointer alone.
    Record record(th_command_create());
    const std::string folder = home.home().string();
    EXPECT_EQ(th_command_run(nullptr, "true", folder.c_str(), 1), TH_COMMAND_ERROR);
    EXPECT_EQ(th_command_run(record.get(), nullptr, folder.c_str(), 1), TH_COMMAND_ERROR);
    EXPECT_EQ(th_command_run(record.get(), "true", nullptr, 1), TH_COMMAND_ERROR);

    // 1800 itself is inside the range, while 1800.0001 above is outside it. The command ends at
    // once, so the long limit costs no time.
    EXPECT_EQ(run(touch, 1800).result, 0) << "the longest time allowed is accepted";
}

TEST_F(CommandRunnerTest, NulByteInCommandOrFolderIsRefused) {
    const std::string marker = inHome("marker").string();
    // The NUL is added as a one-character string because a literal would end there. Read as a C
    // string, the command would be a complete `touch` of the marker, so a missing marker shows
    // that it was refused whole and not run up to the cut.
    const std::string command = "touch " + marker + std::string(1, '\0') + "; echo cut";
    const std::string folder = home.home().string();
    const std::string cutFolder = folder + std::string(1, '\0') + "/elsewhere";
    const std::string touch = "touch " + marker;

    Record record(th_command_create());
    EXPECT_EQ(th_command_run_n(record.get(), command.data(), command.size(), folder.data(), folder.size(), 5),
              TH_COMMAND_ERROR);
    EXPECT_EQ(th_command_run_n(record.get(), touch.data(), touch.size(), cutFolder.data(), cutFolder.size(), 5),
              TH_COMMAND_ERROR);
    EXPECT_FALSE(fs::exists(marker));
    // The same record now runs the valid command, which shows that the two refusals neither used
    // it up nor left it in an error state.
    EXPECT_EQ(th_command_run_n(record.get(), touch.data(), touch.size(), folder.data(), folder.size(), 5), 0);
    EXPECT_TRUE(fs::exists(marker));
}

TEST_F(CommandRunnerTest, CancelledRecordStartsNothing) {
    const std::string marker = inHome("marker").string();
    Record record(th_command_create());
    // The cancel comes before the run and must stick to the record; a run that reset the flag at
    // its start would create the marker.
    th_command_cancel(record.get());
    const std::string command = "touch " + marker;
    const std::string folder = home.home().string();
    EXPECT_EQ(th_command_run(record.get(), command.c_str(), folder.c_str(), 5), TH_COMMAND_CANCELLED);
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(CommandRunnerTest, OutputIsMergedAndCapped) {
    EXPECT_EQ(run("echo out; echo err >&2; echo again").output, "out\nerr\nagain\n");

    std::string expected;
    // The numbers 1 to 60000 with their newlines make 348,894 bytes, and the assertion below makes
    // sure this is more than twice what a record keeps.
    for (int i = 1; i <= 60000; ++i) expected += std::to_string(i) + "\n";
    ASSERT_GT(expected.size(), 2u * TH_COMMAND_CAPACITY);
    Record record(th_command_create());
    const std::string folder = home.home().string();
    // Status 0 matters as much as the text: `seq` can finish only if the runner keeps emptying the
    // pipe after the record is full.
    EXPECT_EQ(th_command_run(record.get(), "seq 1 60000", folder.c_str(), 10), 0);
    EXPECT_EQ(outputOf(record.get()), expected.substr(0, TH_COMMAND_CAPACITY));

    // A smaller buffer gets the first ten bytes and no terminator, hence the string built from
    // pointer and length.
    char small[10];
    ASSERT_EQ(th_command_output(record.get(), small, sizeof small), sizeof small);
    EXPECT_EQ(std::string(small, sizeof small), expected.substr(0, sizeof small));
}

TEST_F(CommandRunnerTest, ChildSeesOnlyTheFixedEnvironmentAndNoInheritedDescriptors) {
    // A descriptor the test leaves inheritable on purpose: the command must not get it.
    int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    Outcome outcome;
    {
        // The three variables cover three outcomes: TMPDIR is passed on, a missing USER arrives as
        // an empty value, and the extra name must not arrive at all.
        ScopedVariable tmpdir("TMPDIR", "/var/tmp");
        ScopedVariable user("USER", std::nullopt);
        ScopedVariable secret("SECRET_OF_THE_AGENT", "x");
        // The environ entries end in NUL and not in a newline, so the extra `echo` closes them off
        // as the first line. The descriptor names follow, one to a line, and `read` fails on an
        // empty input and prints the last line.
        outcome = run("cat /proc/$$/environ; echo; ls /proc/$$/fd; read line || echo no-input");
    }
    // Closed before the first assertion on the outcome, so that a failure does not leave the
    // descriptor open for later tests.
    close(leaked);
    ASSERT_EQ(outcome.result, 0) << outcome.output;

    std::istringstream lines(outcome.output);
    std::string environ;
    std::getline(lines, environ);
    std::vector<std::string> entries;
    std::stringstream split(environ);
    // Splitting at NUL gives one entry for each variable; the NUL after the last one adds no empty
    // entry, so five entries mean five variables.
    for (std::string entry; std::getline(split, entry, '\0');) entries.push_back(entry);
    ASSERT_EQ(entries.size(), 5u) << environ;
    EXPECT_EQ(entries[0], "PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    EXPECT_TRUE(entries[1] == "LANG=en_US.UTF-8" || entries[1] == "LANG=C.UTF-8") << entries[1];
    EXPECT_EQ(entries[2], "HOME=" + home.home().string());
    EXPECT_EQ(entries[3], "USER=");
    EXPECT_EQ(entries[4], "TMPDIR=/var/tmp");

    std::set<std::string> descriptors;
    std::string last;
    // Each line enters the set only when another follows it. The final line therefore stays in
    // `last` and is checked apart from the descriptor numbers.
    for (std::string line; std::getline(lines, line);) {
        if (!last.empty()) descriptors.insert(last);
        last = line;
    }
    EXPECT_EQ(last, "no-input") << "standard input is /dev/null";
    // `ls` runs as a child of the shell, so the listing is the shell's own descriptors alone.
    EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2"})) << outcome.output;
}

TEST_F(CommandRunnerTest, RunsInTheGivenFolderAndFailsForOneThatCannotBeEntered) {
    fs::create_directories(inHome("project/sub"));
    // This path exists but is no folder, so it fails on entering, where "missing" fails because
    // nothing is there.
    std::ofstream(inHome("plain-file")) << "x";
    EXPECT_EQ(run("pwd", 5, inHome("project/sub")).output, inHome("project/sub").string() + "\n");
    EXPECT_EQ(run("pwd", 5, inHome("missing")).result, TH_COMMAND_ERROR);
    EXPECT_EQ(run("pwd", 5, inHome("plain-file")).result, TH_COMMAND_ERROR);
}

TEST_F(CommandRunnerTest, DeadlineKillsTheWholeGroupPromptly) {
    ReaperScope reaper;
    auto start = Clock::now();
    // The background sleep keeps the output pipe open after the shell is gone.
    auto outcome = run("sleep 100 & echo $!; sleep 100", 0.3);
    // Taken before waitForDeath, so that the time the run needed to return and the time the job
    // needed to die are judged separately. Both must fall within 400 ms of the start: the limit of
    // 300 ms plus 100 ms.
    auto returned = Clock::now();
    ASSERT_EQ(outcome.result, TH_COMMAND_TIMED_OUT);
    pid_t background = std::stoi(outcome.output);
    auto died = waitForDeath(background, 2s);
    ASSERT_TRUE(died) << "the background job outlived the deadline";
    auto deadline = start + 300ms;
    EXPECT_LT(returned - deadline, 100ms);
    EXPECT_LT(*died - deadline, 100ms);
}

TEST_F(CommandRunnerTest, BackgroundJobDiesWhenTheShellExits) {
    ReaperScope reaper;
    // The job holds the output pipe open for 100 seconds. Getting status 4 and not a timeout after
    // the default 10 seconds shows that the runner goes by the shell's exit, not by the end of the
    // pipe.
    auto outcome = run("sleep 100 & echo $!; exit 4");
    ASSERT_EQ(outcome.result, 4);
    EXPECT_TRUE(waitForDeath(std::stoi(outcome.output), 2s));
}

TEST_F(CommandRunnerTest, CancelDuringRunEndsItAndOutputGrowsMeanwhile) {
    Record record(th_command_create());
    const std::string folder = home.home().string();
    int32_t result = 0;
    // `result` is written on the runner thread and read after join(), so it needs no lock. The
    // limit of 60 seconds is far beyond the test's own waits, so the cancel has to be what ends
    // the run.
    std::thread runner([&] { result = th_command_run(record.get(), "echo started; sleep 100", folder.c_str(), 60); });
    auto limit = Clock::now() + 5s;
    while (outputOf(record.get()) != "started\n" && Clock::now() < limit) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(outputOf(record.get()), "started\n");
    auto cancelled = Clock::now();
    th_command_cancel(record.get());
    runner.join();
    EXPECT_EQ(result, TH_COMMAND_CANCELLED);
    EXPECT_LT(Clock::now() - cancelled, 500ms);
}

// A shell that moves itself into the agent's own process group (which a group kill of the command
// does not reach), then writes its process id into `pidFile` and sleeps.
std::string escapingShell(const fs::path& pidFile, const std::string& then = "sleep 100") {
    // `exec` replaces the shell, so the process that changes group is the one the runner started.
    // Perl closes the file before going on, which flushes the id for pidIn. `then` is Perl code
    // inside single quotes and so must not contain one.
    return "exec perl -e 'setpgrp(0, " + std::to_string(getpgrp()) + ") or die; open(my $f, \">\", \"" +
           pidFile.string() + "\"); print $f $$; close $f; " + then + "'";
}

// The file can exist before the number is in it, so a failed read is retried until the wait is
// over. Gives 0 if no id turned up; a wait of zero still makes one attempt.
pid_t pidIn(const fs::path& pidFile, Clock::duration wait = 5s) {
    auto limit = Clock::now() + wait;
    for (;;) {
        pid_t pid = 0;
        std::ifstream in(pidFile);
        if (in >> pid) return pid;
        if (Clock::now() >= limit) return 0;
        std::this_thread::sleep_for(1ms);
    }
}

TEST_F(CommandRunnerTest, AShellThatLeftItsGroupIsKilledAtTheDeadline) {
    ReaperScope reaper;
    const fs::path pidFile = inHome("shell.pid");
    struct Case {
        const char* name;
        // The endless writer keeps the pipe full of data, so the deadline must also be noticed
        // while there is always something to read.
        std::string then;
    } cases[] = {
        {"sleeping", "sleep 100"},
        {"writing without end", "$| = 1; print \"x\" x 8192 while 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the second case could read the process id left by the first.
        fs::remove(pidFile);
        auto start = Clock::now();
        auto outcome = run(escapingShell(pidFile, c.then), 1);
        EXPECT_LT(Clock::now() - start, 3s) << "the run outlived its deadline";
        EXPECT_EQ(outcome.result, TH_COMMAND_TIMED_OUT);
        // The run is over, so the id must already be in the file and one attempt is enough.
        pid_t shell = pidIn(pidFile, 0s);
        ASSERT_NE(shell, 0) << "the shell never left its group";
        EXPECT_TRUE(waitForDeath(shell, 1s));
    }
}

TEST_F(CommandRunnerTest, WatchdogKillsTheGroupWhenTheAgentDies) {
    ReaperScope reaper;
    const fs::path pidFile = inHome("background.pid");
    struct Case {
        const char* name;
        std::string command;  // writes the process id to watch into pidFile
    } cases[] = {
        {"a background job", "sleep 100 & echo $! > " + pidFile.string() + "; sleep 100"},
        {"a shell that left its group", escapingShell(pidFile)},
    };
    for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pidFile);
    const std::string& command = c.command;
    const std::string folder = home.home().string();
    // A forked copy plays the agent, so it can be killed without ending the test process. It
    // leaves through _exit to avoid running the test program's exit handlers a second time.
    pid_t agent = fork();
    ASSERT_GE(agent, 0);
    if (agent == 0) {
        th_command* record = th_command_create();
        th_command_run(record, command.c_str(), folder.c_str(), 1800);
        _exit(0);
    }
    auto limit = Clock::now() + 5s;
    pid_t background = pidIn(pidFile);
    ASSERT_NE(background, 0);
    // The watchdog is forked right after the shell; an agent killed before that leaves none.
    auto children = [agent] {
        // The kernel lists here the direct children of the agent's main thread. The background
        // `sleep` is a child of the shell and is not counted, so the expected number is two.
        std::ifstream in("/proc/" + std::to_string(agent) + "/task/" + std::to_string(agent) + "/children");
        int count = 0;
        for (pid_t pid; in >> pid;) ++count;
        return count;
    };
    while (children() < 2 && Clock::now() < limit) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(children(), 2) << "the shell and the watchdog";
    // SIGKILL cannot be caught, so no cleanup in the agent can run and the kill of the command has
    // to come from the watchdog.
    kill(agent, SIGKILL);
    // Returns once the agent is dead and reaps it, so the moment taken next is not earlier than
    // its death.
    waitpid(agent, nullptr, 0);
    auto agentDied = Clock::now();
    auto died = waitForDeath(background, 3s);
    ASSERT_TRUE(died) << "the command outlived its agent";
    EXPECT_LT(*died - agentDied, 400ms);
    }
}

}  // namespace
