// The program's options as a user types them in a terminal: answered on the terminal, without the
// interface starting or anything being written to the user's folders.

#include <fcntl.h>

#include <gtest/gtest.h>

#include "E2eSupport.h"

namespace {

struct Run {
    int status = -2;
    std::string output;
    std::string error;
};

std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    close(fd);
    return text;
}

// Runs the program with `arguments`, without a display, so that a start of the interface fails
// loudly instead of opening a window.
Run run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), QUILLON_APPLICATION);
    std::vector<std::string> environment;
    for (char** variable = environ; *variable; ++variable) {
        if (!std::string_view(*variable).starts_with("DISPLAY=")) environment.emplace_back(*variable);
    }
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
    const pid_t pid = e2e::startProgram(std::move(arguments), std::move(environment), out[1], err[1]);
    close(out[1]);
    close(err[1]);
    Run result;
    // Small outputs: both fit in the pipes, so reading one after the other cannot block the child.
    result.output = readAll(out[0]);
    result.error = readAll(err[0]);
    result.status = e2e::exitStatus(pid);
    return result;
}

TEST(CommandLine, HelpVersionAndUnknownOptionsAnswerWithoutStartingTheInterface) {
    testing_support::TempHome home;
    const struct {
        std::vector<std::string> arguments;
        int status;
        const char* output;  // how standard output begins
        const char* error;   // how standard error begins
    } cases[] = {
        {{"--help"}, 0, "Usage:\n  TernHollowCompanion [OPTION…] [LINK…]\n", ""},
        {{"--version"}, 0, "Quillon 0.", ""},
        {{"--no-such-option"}, 2, "", "Unknown option --no-such-option\n\nUsage:\n  TernHollowCompanion [OPTION…]"},
        {{"--ternhollow-origin"}, 2, "", "Missing argument for --ternhollow-origin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        const auto result = run(c.arguments);
        EXPECT_EQ(result.status, c.status);
        EXPECT_TRUE(result.output.starts_with(c.output)) << result.output;
        EXPECT_TRUE(result.error.starts_with(c.error)) << result.error;
        EXPECT_EQ(result.error.empty(), std::string(c.error).empty()) << result.error;
    }
    EXPECT_FALSE(std::filesystem::exists(home.configHome() / "Quillon"));
    EXPECT_FALSE(std::filesystem::exists(home.dataHome() / "applications"));
}

}  // namespace
