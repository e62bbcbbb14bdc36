#include <gtest/gtest.h>

#include <string>

#include "base/Json.h"

using nlohmann::json;

namespace {

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonTest, ParseAcceptsOneValidDocumentOnly) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {R"({"a": [1, "two", null]})", true},
        {" \n\"text\"\t", true},
        {"\"caf\xC3\xA9\"", true},
        {R"("\ud83d\ude00")", true},
        {"", false},
        {"{} {}", false},
        {"{\"a\":1} x", false},
        {"{\"a\":1,}", false},
        {"\"\xFF\"", false},                // invalid UTF-8
        {"\"\xC3\"", false},                // truncated sequence
        {"\"\xED\xA0\x80\"", false},        // an encoded surrogate
        {R"("\ud800")", false},             // an unpaired surrogate escape
        {"1e400", false},
        {nested(base::maxJsonDepth), true},
        {nested(base::maxJsonDepth + 1), false},
        {"[\"" + std::string(1000, '[') + "\"]", true},  // brackets inside a string do not nest
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::parseJson(c.text).has_value(), c.valid) << c.text.substr(0, 60);
    }
    std::string withNul("{\"a\":1}\0", 8);
    EXPECT_FALSE(base::parseJson(withNul));
    EXPECT_EQ(base::parseJson(R"({"a":[1,"two"]})"), json({{"a", {1, "two"}}}));
}

TEST(JsonTest, HasExactKeysWantsAnObjectWithTheseKeysAndNoOthers) {
    const json object = {{"origin", "x"}, {"event", json::object()}};
    EXPECT_TRUE(base::hasExactKeys(object, {"origin", "event"}));
    EXPECT_TRUE(base::hasExactKeys(object, {"event", "origin"}));
    EXPECT_FALSE(base::hasExactKeys(object, {"origin"}));
    EXPECT_FALSE(base::hasExactKeys(object, {"origin", "event", "extra"}));
    EXPECT_FALSE(base::hasExactKeys(object, {"origin", "other"}));
    EXPECT_TRUE(base::hasExactKeys(json::object(), {}));
    EXPECT_FALSE(base::hasExactKeys(json::array({"origin", "event"}), {"origin", "event"}));
    EXPECT_FALSE(base::hasExactKeys(json(nullptr), {}));
}

TEST(JsonTest, TypedGettersTreatAWrongTypeAsMissing) {
    const json object = {
        {"string", "text"},  {"true", true},    {"int", -5},          {"unsigned", 7u},
        {"float", 2.5},      {"integralFloat", 3.0}, {"huge", 18446744073709551615u},
        {"object", {{"k", 1}}}, {"array", {1, 2}}, {"null", nullptr},
    };

    EXPECT_EQ(base::stringAt(object, "string"), "text");
    EXPECT_EQ(base::boolAt(object, "true"), true);
    EXPECT_EQ(base::integerAt(object, "int"), -5);
    EXPECT_EQ(base::integerAt(object, "unsigned"), 7);
    EXPECT_EQ(base::numberAt(object, "float"), 2.5);
    EXPECT_EQ(base::numberAt(object, "int"), -5.0);
    EXPECT_EQ(base::objectAt(object, "object"), json({{"k", 1}}));
    EXPECT_EQ(base::arrayAt(object, "array"), json({1, 2}));

    for (const char* key : {"true", "int", "object", "array", "null", "missing"}) {
        EXPECT_FALSE(base::stringAt(object, key)) << key;
    }
    for (const char* key : {"string", "int", "null", "missing"}) {
        EXPECT_FALSE(base::boolAt(object, key)) << key;
    }
    for (const char* key : {"float", "integralFloat", "huge", "true", "string", "null"}) {
        EXPECT_FALSE(base::integerAt(object, key)) << key;
    }
    for (const char* key : {"true", "string", "array", "null"}) {
        EXPECT_FALSE(base::numberAt(object, key)) << key;
    }
    for (const char* key : {"array", "string", "null"}) {
        EXPECT_FALSE(base::objectAt(object, key)) << key;
    }
    for (const char* key : {"object", "string", "null"}) {
        EXPECT_FALSE(base::arrayAt(object, key)) << key;
    }

    for (const json& notAnObject : {json::array({"string"}), json("string"), json(nullptr)}) {
        EXPECT_FALSE(base::stringAt(notAnObject, "string"));
        EXPECT_FALSE(base::integerAt(notAnObject, "int"));
    }
}

TEST(JsonTest, DumpCompactReplacesInvalidUtf8InsteadOfThrowing) {
    const json value = {{"name", std::string("a\xFF" "b")}, {"list", {1, "é"}}};
    std::string text;
    ASSERT_NO_THROW(text = base::dumpCompact(value));
    EXPECT_EQ(text, "{\"list\":[1,\"é\"],\"name\":\"a\xEF\xBF\xBD" "b\"}");
    EXPECT_EQ(base::parseJson(text), json({{"name", "a\xEF\xBF\xBD" "b"}, {"list", {1, "é"}}}));
}

}  // namespace
