/*
 * Checks how a command line is sorted into running the application, printing help or version, or
 * refusing. check() decides without printing or exiting: it returns a verdict, the text for each
 * output stream and the arguments to pass on, so the tests just compare results. The option table
 * decides which options take a value.
 */
#include "platform/linux/CommandLineOptions.h"

#include <gtest/gtest.h>

namespace {

using platform::linux_impl::CommandLineOptions;
using Verdict = CommandLineOptions::Verdict;
using Arguments = std::vector<std::string>;

// The fields are name, value placeholder and description. An empty placeholder marks a flag, which
// does not consume the argument after it.
const std::vector<CommandLineOptions::Option> options{
    {"ternhollow-origin", "ORIGIN", "Open the stack at this address"},
    {"ternhollow-activate", "", "Bring the restored window to the front"},
};

// Puts the program name in front, as in argv; it also comes back first in the result's arguments.
// The list is taken by value, so the caller's copy stays unchanged.
CommandLineOptions::Result check(Arguments arguments) {
    arguments.insert(arguments.begin(), "TernHollowCompanion");
    return CommandLineOptions::check(arguments, options, "Opens stacks.", "Quillon 1.2.3");
}

TEST(CommandLineOptions, LaunchesTheApplicationAndTheDesktopMakeRunAsGiven) {
    const Arguments launches[] = {
        {},
        {"quillon://session/0123456789ab"},
        {"--ternhollow-origin", "https://stack.example", "--ternhollow-activate"},
        // A value that looks like an option is still the option's value.
        {"--ternhollow-origin", "--ternhollow-activate"},
        {"quillon://session/0123456789ab", "quillon://session/ba9876543210?origin=stack.example"},
    };
    for (const auto& arguments : launches) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        const auto result = check(arguments);
        EXPECT_EQ(result.verdict, Verdict::run);
        // Joining the two texts checks in one comparison that both are empty.
        EXPECT_EQ(result.output + result.error, "");
        Arguments expected{"TernHollowCompanion"};
        expected.insert(expected.end(), arguments.begin(), arguments.end());
        EXPECT_EQ(result.arguments, expected);
    }
}

TEST(CommandLineOptions, AValueJoinedWithEqualsIsSplitIntoTheFormTheApplicationReads) {
    // The split is at the first equals sign, so the one in "?x=1" stays in the value.
    EXPECT_EQ(check({"--ternhollow-origin=https://a.example/?x=1", "link"}).arguments,
              (Arguments{"TernHollowCompanion", "--ternhollow-origin", "https://a.example/?x=1", "link"}));
}

TEST(CommandLineOptions, HelpVersionAndMistakesAnswerWithoutRunning) {
    // Help wins over a link that follows it, but an unknown option before --help is still refused.
    // Answers go to standard output with status 0, mistakes to standard error with status 2.
    const struct {
        Arguments arguments;
        Verdict verdict;
        int status;
        const char* output;  // the start of standard output
        const char* error;   // the start of standard error
    } cases[] = {
        {{"--help"}, Verdict::printedHelp, 0, "Usage:\n  TernHollowCompanion [OPTION…] [LINK…]\n", ""},
        {{"-h", "quillon://session/0123456789ab"}, Verdict::printedHelp, 0, "Usage:", ""},
        {{"--version"}, Verdict::printedVersion, 0, "Quillon 1.2.3\n", ""},
        {{"--bogus"}, Verdict::refused, 2, "", "Unknown option --bogus\n\nUsage:"},
        {{"-x", "--help"}, Verdict::refused, 2, "", "Unknown option -x"},
        {{"--ternhollow-origin"}, Verdict::refused, 2, "", "Missing argument for --ternhollow-origin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const auto result = check(c.arguments);
        EXPECT_EQ(result.verdict, c.verdict);
        EXPECT_EQ(result.status(), c.status);
        EXPECT_TRUE(result.output.starts_with(c.output)) << result.output;
        EXPECT_TRUE(result.error.starts_with(c.error)) << result.error;
        // Every string starts with the empty string, so the prefix checks cannot show that a
        // stream stayed silent; these two do.
        EXPECT_EQ(result.output.empty(), std::string(c.output).empty());
        EXPECT_EQ(result.error.empty(), std::string(c.error).empty());
    }
    // The usage lists the options the application reads.
    const auto help = check({"--help"}).output;
    EXPECT_NE(help.find("--ternhollow-origin=ORIGIN"), std::string::npos) << help;
    EXPECT_NE(help.find("--version"), std::string::npos) << help;
}

}  // namespace
