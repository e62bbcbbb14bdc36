#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace commands {

// The folder a remote command runs in: `cwd` taken relative to `root` (also when it begins with
// "/"), with links, "." and ".." resolved; nothing when it holds a NUL byte, does not exist, or
// resolves to a place outside `root` (which is `root` itself or below it, never a sibling whose
// name merely begins the same).
std::optional<std::filesystem::path> resolveWorkingFolder(const std::filesystem::path& root, std::string_view cwd);

}  // namespace commands
