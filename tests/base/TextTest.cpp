#include "base/Text.h"

#include <gtest/gtest.h>

namespace {

using namespace base::text;

TEST(TextTest, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {" \t\n example \r\n", "example"},
        {"\u2028\u2029line separators\u0085", "line separators"},
        {"\u00a0\u3000\u2003wide\u202f", "wide"},
        {"  inner  space ", "inner  space"},
        {" \n\t ", ""},
        {"", ""},
        // A zero-width space is a format character, not white space.
        {"\u200bkept\u200b", "\u200bkept\u200b"},
        // Broken bytes end the trimming without harm.
        {" \xff x \xc3", "\xff x \xc3"},
    };
    for (const auto& c : cases) EXPECT_EQ(trimmed(c.text), c.expected) << c.text;
}

TEST(TextTest, CountsUserPerceivedCharacters) {
    const struct {
        const char* text;
        std::size_t count;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"e\u0301", 1},                                        // combining acute accent
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},     // family joined by zero-width joiners
        {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 2},       // two flags
        {"\U0001F44D\U0001F3FD", 1},                           // skin-tone modifier
        {"\r\n", 1},
        {"\xff\xfe", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(graphemeCount(c.text), c.count) << c.text;
}

TEST(TextTest, FindsControlAndFormatCharacters) {
    for (const char* text : {"a\tb", "\n", "\x7f", "\u0085", "a\u200Db", "\u00ad", "\u2066", "\ufeff"}) {
        EXPECT_TRUE(containsControlOrFormat(text)) << text;
    }
    for (const char* text : {"", "plain", "\u00e9t\u00e9 \U0001F600", "e\u0301", "\xff"}) {
        EXPECT_FALSE(containsControlOrFormat(text)) << text;
    }
}

TEST(TextTest, ValidatesUtf8) {
    EXPECT_TRUE(isValidUtf8(""));
    EXPECT_TRUE(isValidUtf8("caf\u00e9 \U0001F600"));
    for (const char* text : {"\xff", "\xe2\x82", "\xc0\xaf", "\xed\xa0\x80", "ok\xf4\x90\x80\x80"}) {
        EXPECT_FALSE(isValidUtf8(text)) << text;
    }
}

}  // namespace
