#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace base {

// Helpers for JSON that arrives from outside (pages, servers, files). None of them throws on a
// malformed value: a value of the wrong type reads as missing, and text that is not a single valid
// JSON document parses as nothing.

// The one JSON document in `text`: nothing for invalid JSON, invalid UTF-8, trailing garbage (a NUL
// byte included), or nesting deeper than `maxJsonDepth` (which would exhaust the stack when the
// value is copied or dumped).
constexpr int maxJsonDepth = 256;
std::optional<nlohmann::json> parseJson(std::string_view text);

// True when `object` is a JSON object whose keys are exactly `keys`, no more and no fewer.
bool hasExactKeys(const nlohmann::json& object, std::initializer_list<std::string_view> keys);

// The member `key` of `object` when `object` is an object and the member has the named type.
std::optional<std::string> stringAt(const nlohmann::json& object, std::string_view key);
std::optional<bool> boolAt(const nlohmann::json& object, std::string_view key);
// Integral JSON numbers only (3, not 3.0 or 3.5), and only those that fit in 64 signed bits.
std::optional<std::int64_t> integerAt(const nlohmann::json& object, std::string_view key);
// Any JSON number; a Boolean is not a number.
std::optional<double> numberAt(const nlohmann::json& object, std::string_view key);
std::optional<nlohmann::json> objectAt(const nlohmann::json& object, std::string_view key);
std::optional<nlohmann::json> arrayAt(const nlohmann::json& object, std::string_view key);

// Compact UTF-8 text of `value`; invalid UTF-8 inside strings becomes U+FFFD instead of throwing.
std::string dumpCompact(const nlohmann::json& value);

}  // namespace base
