/*
 * Starts a shell script through DetachedProcessStarter and reads the report it leaves in a file,
 * to check that the child is cut off from this process's session, streams and descriptors, and
 * that a program which cannot start throws.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/AtomicFile.h"
#include "base/Error.h"
#include "platform/linux/DetachedProcessStarter.h"
#include "support/TempHome.h"

namespace {

using namespace std::chrono_literals;
using platform::linux_impl::DetachedProcessStarter;

// The started program reports its session, its standard streams and its open descriptors.
constexpr const char* report = R"SH(
out=$1
session=$(ps -o sid= -p $$ | tr -d ' ')
streams="fd0 $(readlink /proc/$$/fd/0)
fd1 $(readlink /proc/$$/fd/1)
fd2 $(readlink /proc/$$/fd/2)"
open=$(ls /proc/$$/fd | tr '\n' ' ')
printf 'session %s\n%s\n %s\n' "$session" "$streams" "$open" > "$out.tmp" && mv "$out.tmp" "$out"
)SH";

TEST(DetachedProcess, RunsInASessionOfItsOwnOnTheNullDeviceWithoutOurFiles) {
    testing_support::TempHome home;
    const auto out = home.root() / "report";
    // A descriptor this process leaves open to children that do not close theirs.
    int leaked = open((home.root() / "leak").c_str(), O_CREAT | O_WRONLY, 0600);
    // Numbers 0 to 2 are the standard streams, which the child has in any case.
    ASSERT_GE(leaked, 3);

    DetachedProcessStarter starter;
    // After "-c" and the script, the next argument becomes $0, so the output path arrives as $1.
    starter.start("/bin/sh", {"-c", report, "report", out.string()});
    std::optional<std::string> text;
    // The script renames its finished file into place, so a file that can be read is complete.
    for (auto end = std::chrono::steady_clock::now() + 20s; !text && std::chrono::steady_clock::now() < end;) {
        text = base::readFile(out);
        if (!text) std::this_thread::sleep_for(10ms);
    }
    close(leaked);
    ASSERT_TRUE(text);
    EXPECT_THAT(*text, testing::Not(testing::HasSubstr("session " + std::to_string(getsid(0)) + "\n")));
    EXPECT_THAT(*text, testing::HasSubstr("fd0 /dev/null\nfd1 /dev/null\nfd2 /dev/null\n"));
    // The spaces on both sides keep descriptor 3 from matching 13.
    EXPECT_THAT(*text, testing::Not(testing::HasSubstr(" " + std::to_string(leaked) + " ")));
}

TEST(DetachedProcess, AProgramThatCannotStartFails) {
    DetachedProcessStarter starter;
    EXPECT_THROW(starter.start("/nonexistent/quillon-open", {}), base::Error);
}

}  // namespace
