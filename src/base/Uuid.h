#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// A 128-bit identifier. `random()` makes a version-4 UUID from the operating system's secure random
// source; `text()` is the upper-case hyphenated form, `traceText()` the 32 lower-case hexadecimal
// digits without hyphens that trace headers carry.
class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    static Uuid random();
    // The hyphenated 8-4-4-4-12 form in either case; nothing for any other text.
    static std::optional<Uuid> parse(std::string_view text);

    explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

    std::string text() const;
    std::string traceText() const;
    const Bytes& bytes() const { return bytes_; }

    friend bool operator==(const Uuid&, const Uuid&) = default;

private:
    Bytes bytes_;
};

}  // namespace base
