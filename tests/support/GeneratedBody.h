#pragma once

#include <httplib.h>

#include <cstdint>
#include <string>

namespace testing_support {

// Serves `size` bytes of a fixed pseudo-random pattern through a content provider, so a large body
// never sits in memory; the pattern depends only on the offset.
void serveGeneratedBody(httplib::Response& response, std::uint64_t size);

// The SHA-256 of the first `size` bytes of that pattern, as 64 lower-case hex digits.
std::string generatedBodySha256(std::uint64_t size);

}  // namespace testing_support
