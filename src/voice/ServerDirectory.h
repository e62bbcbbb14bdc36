#pragma once

#include <filesystem>

#include "base/Url.h"

namespace voice {

// The folder of one server origin under the dictation folder `root`: "servers" and the SHA-256 of
// the origin's text without leading or trailing "/", so "https://a.example/" and
// "https://a.example" share one folder.
std::filesystem::path serverDirectory(const std::filesystem::path& root, const base::Url& origin);

}  // namespace voice
