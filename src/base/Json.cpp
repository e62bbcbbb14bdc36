/*
 * Parses JSON text and reads typed members without throwing on a wrong shape. `parseJson` scans
 * the text for what the parser would let through, then parses with exceptions off. The getters
 * look keys up through `member`, which gives null for a non-object or an absent key, and test the
 * type before `get`, which would throw on a mismatch. Objects and arrays are returned as copies,
 * independent of the source.
 */
#include "base/Json.h"

#include <limits>

namespace base {

namespace {

// What the parser lets through: it stops at a NUL byte as if the text ended there, and it
// nests without limit. It checks everything else itself.
bool passesPrecheck(std::string_view text) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (c == '\0') return false;  // never valid JSON, raw or inside a string
        if (inString) {
            // A character after a backslash is skipped, so in `"a\"["` the inner quote does not
            // end the string and the bracket adds no depth.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // Level 256 passes and level 257 is refused, before the parser builds anything.
            if (++depth > maxJsonDepth) return false;
        } else if (c == ']' || c == '}') {
            // Unmatched closers can take this below zero; the parser then rejects the text.
            --depth;
        }
    }
    return true;
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<nlohmann::json> parseJson(std::string_view text) {
    if (!passesPrecheck(text)) return std::nullopt;
    auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

bool hasExactKeys(const nlohmann::json& object, std::initializer_list<std::string_view> keys) {
    // Equal counts plus every key present rule out extras, provided `keys` holds no duplicates.
    if (!object.is_object() || object.size() != keys.size()) return false;
    for (auto key : keys) {
        if (!object.contains(key)) return false;
    }
    return true;
}

std::optional<std::string> stringAt(const nlohmann::json& object, std::string_view key) {
    auto value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<bool> boolAt(const nlohmann::json& object, std::string_view key) {
    auto value = member(object, key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<std::int64_t> integerAt(const nlohmann::json& object, std::string_view key) {
    auto value = member(object, key);
    if (!value) return std::nullopt;
    // Tested first because `is_number_integer` is also true for unsigned values, where
    // 9223372036854775808 would wrap to a negative number; here it gives nothing.
    if (value->is_number_unsigned()) {
        auto number = value->get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return std::nullopt;
}

std::optional<double> numberAt(const nlohmann::json& object, std::string_view key) {
    auto value = member(object, key);
    if (!value || !value->is_number()) return std::nullopt;
    // Integers are converted too, and lose exactness beyond 2^53.
    return value->get<double>();
}

std::optional<nlohmann::json> objectAt(const nlohmann::json& object, std::string_view key) {
    auto value = member(object, key);
    if (!value || !value->is_object()) return std::nullopt;
    return *value;
}

std::optional<nlohmann::json> arrayAt(const nlohmann::json& object, std::string_view key) {
    auto value = member(object, key);
    if (!value || !value->is_array()) return std::nullopt;
    return *value;
}

std::string dumpCompact(const nlohmann::json& value) {
    return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

}  // namespace base
