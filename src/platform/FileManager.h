#pragma once

#include <filesystem>

namespace platform {

// The file operations of the launch checks. Failures throw base::Error whose message is the
// system's description, for the log and the user.
class FileManager {
public:
    virtual ~FileManager() = default;

    virtual bool exists(const std::filesystem::path& path) const = 0;
    // The path lies on a file system mounted read-only.
    virtual bool onReadOnlyVolume(const std::filesystem::path& path) const = 0;
    // Creates the folder and the missing ones above it.
    virtual void createFolders(const std::filesystem::path& path) = 0;
    // Copies a folder tree whole: `to` appears complete or not at all.
    virtual void copy(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // Moves to the user's trash.
    virtual void trash(const std::filesystem::path& path) = 0;
    // Renames within one file system.
    virtual void move(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
};

}  // namespace platform
