#pragma once

#include <filesystem>

namespace platform {

// Unpacks a zip archive into an existing folder, refusing every entry that could land outside it
// or on it: an absolute path, a ".." component, an empty or "." component, a symbolic or hard link
// whose target leaves the folder, a path through a link, and special files (devices, pipes,
// sockets). Synchronous, for a worker thread. Every failure (a refusal, a damaged archive, a
// folder that cannot be used) throws base::Error (domain "Archive") with a readable message; what
// was unpacked before it stays for the caller to remove with the folder.
class ArchiveExtractor {
public:
    virtual ~ArchiveExtractor() = default;

    virtual void extract(const std::filesystem::path& archive, const std::filesystem::path& folder) = 0;
};

}  // namespace platform
