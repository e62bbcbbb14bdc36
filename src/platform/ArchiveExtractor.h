#pragma once

#include <filesystem>

namespace platform {

// Unpacks a zip archive into an existing folder, refusing every entry that could land outside it:
// an absolute path, a ".." component, a symbolic or hard link whose target leaves the folder, a
// path through a link, and special files (devices, pipes, sockets). Synchronous, for a worker
// thread. A refusal or a damaged archive throws base::Error (domain "Archive") with a readable
// message; what was unpacked before it stays for the caller to remove with the folder.
class ArchiveExtractor {
public:
    virtual ~ArchiveExtractor() = default;

    virtual void extract(const std::filesystem::path& archive, const std::filesystem::path& folder) = 0;
};

}  // namespace platform
