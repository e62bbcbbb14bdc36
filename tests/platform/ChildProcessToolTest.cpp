/*
 * Runs real system tools through ChildProcessTool and checks how their ends, outputs, limits and
 * failed starts are reported. A run returns a task that finishes only while the loop is pumped, so
 * the tests drive the loop until the task is done and then take its result. A tool that ran gives
 * a ProcessResult even if it was killed; one that could not start makes get() throw.
 */
#include "platform/linux/ChildProcessTool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "platform/linux/Pidfd.h"
#include "support/ManualLoop.h"

namespace {

using platform::ProcessEnd;
using platform::ProcessRequest;
using platform::ProcessResult;

class ChildProcessToolTest : public ::testing::Test {
protected:
    // get() throws if the tool could not start, so the tests expecting that drive the loop
    // themselves.
    ProcessResult run(ProcessRequest request) {
        auto task = tool.run(std::move(request));
        EXPECT_TRUE(loop.runUntil([&] { return task.done(); }));
        return task.get();
    }

    // Declared before the tool, so it is built first and destroyed last.
    testing_support::ManualLoop loop;
    platform::linux_impl::ChildProcessTool tool;
};

TEST_F(ChildProcessToolTest, ReportsExitStatusAndBothOutputs) {
    const auto result = run({"/bin/sh", {"-c", "printf out; printf err >&2; exit 3"}});
    EXPECT_EQ(result.end, ProcessEnd::exited);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.output, "out");
    EXPECT_EQ(result.errorOutput, "err");
    EXPECT_FALSE(result.outputTruncated);
    EXPECT_FALSE(result.errorOutputTruncated);
}

TEST_F(ChildProcessToolTest, PassesArgumentsWithoutAShell) {
    // printf repeats its format for each argument, so every bar marks where one ended. The empty
    // last argument gives the second bar of the closing pair; a shell would have split or expanded
    // the others.
    const auto result = run({"/usr/bin/printf", {"%s|", "a b", "$HOME", "*", ";", ""}});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "a b|$HOME|*|;||");
}

TEST_F(ChildProcessToolTest, ReportsTheSignalThatEndedTheTool) {
    const auto result = run({"/bin/sh", {"-c", "kill -TERM $$"}});
    EXPECT_EQ(result.end, ProcessEnd::signaled);
    // For a signalled end the status holds the signal number, not an exit code.
    EXPECT_EQ(result.status, SIGTERM);
}

TEST_F(ChildProcessToolTest, KillsAToolAndItsHelpersAtTheTimeLimit) {
    // The helper keeps the output pipe open; the tool must still end at the limit.
    const auto started = std::chrono::steady_clock::now();
    // The shell prints its background helper's process ID before sleeping, and output gathered
    // before the kill is kept, so the ID can be read below.
    const auto result = run({"/bin/sh", {"-c", "sleep 30 & echo $!; sleep 30"}, base::Seconds(0.2)});
    const auto elapsed = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(result.end, ProcessEnd::timedOut);
    EXPECT_EQ(result.status, SIGKILL);
    // Far below the 30 second sleeps, so passing means the kill ended them, with slack for a slow
    // machine.
    EXPECT_LT(elapsed, std::chrono::seconds(5));

    // The helper got the kill too: it is gone, or ends at once (the wait is only a guard).
    const pid_t helper = std::stoi(result.output);
    // A pidfd becomes readable when its process exits, which allows waiting for a process that is
    // not our child. ESRCH means it is already gone.
    const int watch = ::pidfd_open(helper, 0);
    if (watch >= 0) {
        pollfd exited{watch, POLLIN, 0};
        EXPECT_EQ(::poll(&exited, 1, 5000), 1) << "the helper still runs";
        ::close(watch);
    } else {
        EXPECT_EQ(errno, ESRCH);
    }
}

TEST_F(ChildProcessToolTest, CapsAFloodingToolAndLetsItFinish) {
    // Both streams far exceed what a pipe holds. Reading has to go on past the cap and discard the
    // rest, or the tool would block on a write and never exit with 0.
    ProcessRequest request{"/bin/sh", {"-c", "head -c 5000000 /dev/zero; head -c 3000000 /dev/zero >&2; echo done >&2"}};
    request.outputLimit = 1000;
    const auto result = run(request);
    EXPECT_EQ(result.end, ProcessEnd::exited);
    EXPECT_EQ(result.status, 0);
    // Built with a count, because the output consists of zero bytes and a C string would end at
    // the first.
    EXPECT_EQ(result.output, std::string(1000, '\0'));
    EXPECT_EQ(result.errorOutput.size(), 1000u);
    EXPECT_TRUE(result.outputTruncated);
    EXPECT_TRUE(result.errorOutputTruncated);
}

TEST_F(ChildProcessToolTest, OutputExactlyAtTheLimitIsNotTruncated) {
    ProcessRequest request{"/usr/bin/printf", {"12345"}};
    // Five bytes against a limit of five: truncation is reported only when something was dropped.
    request.outputLimit = 5;
    const auto result = run(request);
    EXPECT_EQ(result.output, "12345");
    EXPECT_FALSE(result.outputTruncated);
}

TEST_F(ChildProcessToolTest, GivesTheChildNullInputAndNoneOfOurDescriptors) {
    // A descriptor without close-on-exec, as a careless library might leave one.
    const int leaked = ::open("/proc/self/exe", O_RDONLY);
    // Numbers 0 to 2 are the standard streams, which the child has in any case.
    ASSERT_GE(leaked, 3);

    const auto input = run({"/usr/bin/readlink", {"/proc/self/fd/0"}});
    EXPECT_EQ(input.output, "/dev/null\n");

    // The tool looks the number up in its own descriptor table, so a non-zero status means the
    // descriptor was not inherited.
    const auto inherited = run({"/usr/bin/readlink", {"/proc/self/fd/" + std::to_string(leaked)}});
    EXPECT_EQ(inherited.end, ProcessEnd::exited);
    EXPECT_NE(inherited.status, 0) << inherited.output;
    ::close(leaked);
}

TEST_F(ChildProcessToolTest, ToolsThatCannotStartFailWithAClearError) {
    struct Case {
        const char* executable;
        int code;
    };
    // Kept in a variable because the table below stores its c_str() pointer.
    const auto folder = std::filesystem::temp_directory_path();
    const Case cases[] = {
        {"/nonexistent/quillon-tool", ENOENT},
        {"sh", EINVAL},  // a bare name would depend on the search path
        {folder.c_str(), EACCES},
    };
    auto expectRefused = [&](ProcessRequest request, int code) {
        // Copied before the request is moved away, for use in the messages.
        const std::string executable = request.executable;
        auto task = tool.run(std::move(request));
        ASSERT_TRUE(loop.runUntil([&] { return task.done(); }));
        try {
            task.get();
            ADD_FAILURE() << executable << " started";
        } catch (const base::Error& error) {
            EXPECT_EQ(error.domain(), "Process");
            EXPECT_EQ(error.code(), code) << executable;
            EXPECT_NE(error.message().find(executable), std::string::npos) << error.message();
        }
    };
    for (const auto& c : cases) expectRefused({c.executable, {}}, c.code);

    // A limit the clock cannot hold is refused before anything starts.
    const auto marker = std::filesystem::temp_directory_path() / ("quillon-limit-" + std::to_string(::getpid()));
    // A signed 64-bit count of nanoseconds ends near 9.2e9 seconds, so even the finite 1e12 does
    // not fit.
    for (double limit : {std::nan(""), HUGE_VAL, 1e300, 1e12}) {
        SCOPED_TRACE(limit);
        expectRefused({"/usr/bin/touch", {marker.string()}, base::Seconds(limit)}, EINVAL);
        // The tool would have created this file, so its absence shows nothing was started.
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
}

}  // namespace
