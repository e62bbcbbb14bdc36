#include "commands/WorkingFolder.h"

#include <string>

namespace commands {

std::optional<std::filesystem::path> resolveWorkingFolder(const std::filesystem::path& root, std::string_view cwd) {
    if (cwd.find('\0') != std::string_view::npos) return std::nullopt;
    // Joined as text: path's operator/ would drop the root for an absolute cwd.
    std::string joined = root.native() + "/" + std::string(cwd);
    std::error_code error;
    std::filesystem::path folder = std::filesystem::canonical(joined, error);
    if (error) return std::nullopt;

    std::string inside = root.native();
    if (inside.empty() || inside.back() != '/') inside += '/';
    const std::string& path = folder.native();
    if (path == root.native() || path.starts_with(inside)) return folder;
    return std::nullopt;
}

}  // namespace commands
