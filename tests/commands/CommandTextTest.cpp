// The pure parts of remote commands: connection codes, working folders, allowed time and output text.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "BuildSettings.h"
#include "commands/AllowedTime.h"
#include "commands/CommandOutput.h"
#include "commands/ConnectionCode.h"
#include "commands/WorkingFolder.h"
#include "support/TempHome.h"

namespace {

namespace fs = std::filesystem;
using commands::ConnectionCode;

// The token lengths below are worked out from this prefix, so the cases stay at 99 and 100
// characters if the prefix changes length.
const std::string prefix(build::pairingTokenPrefix);

TEST(ConnectionCodeTest, AcceptsOnlyAPairingOriginAndADialogToken) {
    const std::string token = prefix + "abc";
    // The text must be one origin, one bar and one token, with white space allowed around the
    // whole. An accepted origin is kept as written, including a final slash. A token of 99
    // characters, prefix included, is accepted and one of 100 is not. Punctuation may appear in
    // it, while line breaks, a tab and a zero-width space may not.
    struct Case {
        std::string text;
        std::optional<std::string> origin;  // absent: invalid
    } cases[] = {
        {"https://stack.example|" + token, "https://stack.example"},
        {"  https://stack.example/|" + token + "\n", "https://stack.example/"},
        {"https://stack.example:8443|" + token, "https://stack.example:8443"},
        {"https://[::1]:8443|" + token, "https://[::1]:8443"},
        {"https://10.0.0.7|" + token, "https://10.0.0.7"},
        {"https://stack.example/path|" + token, std::nullopt},
        // Hosts that are no host names once decoded, a port 0, dot segments.
        {"https://stack%0D%0A.example|" + token, std::nullopt},
        {"https://stack%0A.example|" + token, std::nullopt},
        {"https://stack%09.example|" + token, std::nullopt},
        {"https://stack%20x.example|" + token, std::nullopt},
        {"https://stack.example%2Fevil|" + token, std::nullopt},
        {"https://stack.example:0|" + token, std::nullopt},
        {"https://stack.example/.|" + token, std::nullopt},
        {"https://stack.example/a/..|" + token, std::nullopt},
        {"a:/.//b|" + token, std::nullopt},
        {"https://stack.example?x=1|" + token, std::nullopt},
        {"https://stack.example#top|" + token, std::nullopt},
        {"https://user:pw@stack.example|" + token, std::nullopt},
        {"http://stack.example|" + token, std::nullopt},
        {"HTTPS://stack.example|" + token, std::nullopt},
        {"https://stack.example|" + token + "|more", std::nullopt},
        {"https://stack.example" + token, std::nullopt},
        {"https://stack.example|", std::nullopt},
        {"https://stack.example|abcdefg" + token, std::nullopt},
        {"https://stack.example|" + prefix + std::string(99 - prefix.size(), 'x'), "https://stack.example"},
        {"https://stack.example|" + prefix + std::string(100 - prefix.size(), 'x'), std::nullopt},
        {"https://stack.example|" + prefix + "any!chars*ok", "https://stack.example"},
        {"https://stack.example|" + prefix + "ab\r\nX-Evil: 1", std::nullopt},
        {"https://stack.example|" + prefix + "ab\tc", std::nullopt},
        {"https://stack.example|" + prefix + "ab\xE2\x80\x8B" "c", std::nullopt},  // zero-width space
    };
    for (const auto& c : cases) {
        auto code = ConnectionCode::parse(c.text);
        // Compared first and with ASSERT, because the origin can be read only when both sides have
        // a value.
        ASSERT_EQ(code.has_value(), c.origin.has_value()) << c.text;
        if (code) {
            EXPECT_EQ(code->origin.string(), *c.origin) << c.text;
        }
    }
    // Both ends carry white space here, and the token must come out without the space and newline
    // that followed it.
    auto code = ConnectionCode::parse(" https://stack.example|" + token + " \n");
    ASSERT_TRUE(code);
    EXPECT_EQ(code->token, token);
}

TEST(WorkingFolderTest, StaysInsideTheRootAfterResolvingLinksAndDots) {
    testing_support::TempHome temp;
    // Resolved up front because the expected folders are compared as exact paths; if the temporary
    // folder were itself reached through a link, the unresolved form would not match.
    const fs::path root = fs::canonical(temp.home());
    fs::create_directories(root / "sub/deeper");
    // These two lie beside the root, not under it. They have to exist, or the cases that lead
    // there would be refused merely as missing.
    fs::create_directories(temp.root() / "home-other");
    fs::create_directories(temp.root() / "outside");
    // By its name this link is inside the root, and only following it shows that it leads out; the
    // next one is followed too and stays inside.
    fs::create_directory_symlink(temp.root() / "outside", root / "link-out");
    fs::create_directory_symlink(root / "sub", root / "link-in");
    std::ofstream(root / "file.txt") << "x";

    struct Case {
        // A leading slash counts from the root: "/sub" gives the folder in the root, and "/etc" is
        // refused since the root holds no such entry. A plain file is accepted here, so whether
        // the path can be entered is left to the runner.
        std::string cwd;
        std::optional<fs::path> folder;  // absent: refused
    } cases[] = {
        {"", root},
        {".", root},
        {"sub", root / "sub"},
        {"sub/deeper/../..", root},
        {"link-in", root / "sub"},
        {"/sub", root / "sub"},
        {"file.txt", root / "file.txt"},
        {"..", std::nullopt},
        {"sub/../..", std::nullopt},
        {"../home-other", std::nullopt},
        {"link-out", std::nullopt},
        {"/etc", std::nullopt},
        {"missing", std::nullopt},
        {"sub" + std::string(1, '\0') + "/../..", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(commands::resolveWorkingFolder(root, c.cwd), c.folder) << "cwd \"" << c.cwd << "\"";
    }
}

TEST(AllowedTimeTest, KeepsTwoSecondsForDeliveryAndCapsAtTheRunnersLimit) {
    // The result is deadline minus server time minus 2, at most 1800: 1100 - 1000 - 2 = 98, and
    // 1802.5 - 2 = 1800.5 becomes 1800. There is no lower bound, so 999 gives -3 and callers must
    // treat zero and below as no time left. In the last case the difference overflows to infinity
    // and is still capped.
    struct Case {
        double deadline;
        double serverTime;
        double allowed;
    } cases[] = {
        {1100, 1000, 98},
        {1002.5, 1000, 0.5},
        {1002, 1000, 0},
        {999, 1000, -3},
        {1000 + 1802, 1000, 1800},
        {1000 + 1802.5, 1000, 1800},
        {6000, 1000, 1800},
        {1e308, -1e308, 1800},
    };
    for (const auto& c : cases) {
        // Exact comparison works because these results, halves included, have exact binary forms.
        EXPECT_EQ(commands::allowedTime(c.deadline, c.serverTime), base::Seconds(c.allowed))
            << c.deadline << " - " << c.serverTime;
    }
}

TEST(CommandOutputTest, InvalidBytesBecomeReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    // A valid start that is cut short becomes one replacement, while bytes that cannot belong
    // together are replaced one by one: ED may not be followed by A0, so the three surrogate bytes
    // give three. A NUL is kept, and its string is built with a length since the literal would
    // otherwise end there. Literals are split after an escape where the next letter could be read
    // as a hex digit.
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"plain text\n", "plain text\n"},
        {"a\xFF" "b", "a" + fffd + "b"},
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"\xE2\x82", fffd},                  // a character cut short is one replacement
        {"\xF0\x9F\x98" "x", fffd + "x"},
        {"\xC0\xAF", fffd + fffd},           // overlong form
        {"\xED\xA0\x80", fffd + fffd + fffd},  // a surrogate
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(commands::commandOutputText(c.bytes), c.text);
}

TEST(CommandOutputTest, CutsToTheFirst130000BytesOfText) {
    const std::string fffd = "\xEF\xBF\xBD";
    // 131072 bytes lose their last 1072, and text of exactly 130000 bytes passes unchanged.
    EXPECT_EQ(commands::commandOutputText(std::string(131072, 'a')), std::string(130000, 'a'));
    EXPECT_EQ(commands::commandOutputText(std::string(130000, 'a')), std::string(130000, 'a'));
    // A cut that falls inside a character leaves the whole character out, so the cap holds.
    struct Case {
        // A three-byte character after 129997 letters ends exactly at 130000 and stays; after
        // 129998 it would end at 130001 and is left out. The four-byte one after 129997 letters
        // would also end at 130001.
        std::string bytes;
        std::string text;
    } cases[] = {
        {std::string(129999, 'a') + "\xE2\x82\xAC" + "tail", std::string(129999, 'a')},
        {std::string(129998, 'a') + "\xE2\x82\xAC", std::string(129998, 'a')},
        {std::string(129997, 'a') + "\xE2\x82\xAC" + "tail", std::string(129997, 'a') + "\xE2\x82\xAC"},
        {std::string(129997, 'a') + "\xF0\x9F\x98\x80", std::string(129997, 'a')},
        // Replacements count with their three bytes.
        {std::string(65000, '\xFF'), [&] {
             std::string text;
             // 130000 / 3 is 43333 replacements, or 129999 bytes; one more would pass the cap. The
             // input is only 65000 bytes, so the limit must be applied to the converted text and
             // not to the raw bytes.
             for (int i = 0; i < 130000 / 3; ++i) text += fffd;
             return text;
         }()},
    };
    for (const auto& c : cases) {
        const std::string text = commands::commandOutputText(c.bytes);
        // Checked apart from the exact text, so that the cap is also tied to the constant and not
        // just to the numbers written in the table.
        EXPECT_LE(text.size(), commands::maxOutputTextBytes);
        EXPECT_EQ(text, c.text) << c.bytes.size() << " bytes";
    }
}

}  // namespace
