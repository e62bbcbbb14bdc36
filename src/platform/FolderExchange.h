#pragma once

#include <filesystem>

namespace platform {

// Swaps two existing folders of one file system in one atomic step, so that no instant shows
// either path missing or holding a mix of both; what is in the first folder is on disk before the
// swap. Synchronous, for a worker thread. Throws base::Error (domain "System", the system's error
// number as code) and leaves both folders as they were when it cannot.
class FolderExchange {
public:
    virtual ~FolderExchange() = default;

    virtual void exchange(const std::filesystem::path& first, const std::filesystem::path& second) = 0;
};

}  // namespace platform
