#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace commands {

// The most output text a progress report, a result or a journal file carries, in UTF-8 bytes.
inline constexpr std::size_t maxOutputTextBytes = 130000;

// `bytes` as valid UTF-8: every ill-formed sequence becomes U+FFFD, one per maximal ill-formed
// subpart, so a character cut short is one replacement character.
std::string decodeUtf8Lossy(std::string_view bytes);

// A command's captured bytes as the text that is reported: decoded as above and cut to at most
// `maxOutputTextBytes` bytes at a character boundary, so a character the cap falls inside is left out.
std::string commandOutputText(std::string_view bytes);

}  // namespace commands
