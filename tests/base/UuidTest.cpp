#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <set>
#include <string>

#include "base/Uuid.h"

namespace {

TEST(UuidTest, RandomIsVersionFourInBothTextForms) {
    const std::regex hyphenated("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    const std::regex trace("[0-9a-f]{32}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        auto uuid = base::Uuid::random();
        auto text = uuid.text();
        ASSERT_TRUE(std::regex_match(text, hyphenated)) << text;
        ASSERT_TRUE(std::regex_match(uuid.traceText(), trace)) << uuid.traceText();

        std::string expectedTrace;
        for (char c : text) {
            if (c != '-') expectedTrace.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
        EXPECT_EQ(uuid.traceText(), expectedTrace);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(UuidTest, ParseReadsEitherCaseBackToTheSameValue) {
    auto uuid = base::Uuid::random();
    auto lower = uuid.text();
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });

    EXPECT_EQ(base::Uuid::parse(uuid.text()), uuid);
    EXPECT_EQ(base::Uuid::parse(lower), uuid);

    auto fixed = base::Uuid::parse("00112233-4455-6677-8899-aAbBcCdDeEfF");
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->text(), "00112233-4455-6677-8899-AABBCCDDEEFF");
    EXPECT_EQ(fixed->traceText(), "00112233445566778899aabbccddeeff");
}

TEST(UuidTest, ParseRefusesEverythingButTheHyphenatedForm) {
    for (const char* text : {
             "",
             "00112233445566778899aabbccddeeff",        // the trace form
             "00112233-4455-6677-8899-aabbccddeef",     // a digit short
             "00112233-4455-6677-8899-aabbccddeeff0",   // a digit too many
             "0011223-34455-6677-8899-aabbccddeeff",    // hyphen moved
             "00112233-4455-6677-8899_aabbccddeeff",    // not a hyphen
             "0011223g-4455-6677-8899-aabbccddeeff",    // not a hexadecimal digit
             "{00112233-4455-6677-8899-aabbccddeeff}",  // braces
             " 00112233-4455-6677-8899-aabbccddeef",    // padding
         }) {
        EXPECT_FALSE(base::Uuid::parse(text)) << text;
    }
}

}  // namespace
