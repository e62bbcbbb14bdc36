#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Replaces `path` with `bytes` so that a reader, or the file after a crash or power loss, holds
// either the old content or the new, never a mix. The file has `mode` from the moment it exists.
// On failure the old file is untouched and base::Error (domain "System", errno as code) is thrown.
//
// The bytes go to a temporary `.<name>.tmp-<pid>-<random>` beside the target. A writer killed
// mid-write leaves its temporary behind; the next write of the same target removes those whose
// process no longer runs, so at most one per dead writer exists until then.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// The whole content of `path`, or nothing when it does not exist. Other failures (a folder in the
// way, no permission, an I/O error) throw base::Error, so that callers never take an unreadable
// file for a missing one.
std::optional<std::string> readFile(const std::filesystem::path& path);

// Makes `path` a folder only its owner can use: missing folders on the way are created with mode
// 0700 and the folder itself is set to 0700 when it exists with another mode. Throws base::Error.
void ensurePrivateDirectory(const std::filesystem::path& path);

}  // namespace base
