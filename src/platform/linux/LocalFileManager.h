#pragma once

#include "platform/FileManager.h"

namespace platform::linux_impl {

// The file manager over the local file systems; the trash is GIO's.
class LocalFileManager : public FileManager {
public:
    bool exists(const std::filesystem::path& path) const override;
    bool onReadOnlyVolume(const std::filesystem::path& path) const override;
    void createFolders(const std::filesystem::path& path) override;
    // Copies into a hidden sibling first and renames it into place, so a copy cut short never
    // leaves a half bundle under the real name.
    void copy(const std::filesystem::path& from, const std::filesystem::path& to) override;
    void trash(const std::filesystem::path& path) override;
    void move(const std::filesystem::path& from, const std::filesystem::path& to) override;
};

}  // namespace platform::linux_impl
