#pragma once

#include "platform/FolderExchange.h"

namespace platform::linux_impl {

// The exchange as the kernel's renameat2 with RENAME_EXCHANGE, after a syncfs of the first
// folder's file system.
class RenameFolderExchange : public FolderExchange {
public:
    void exchange(const std::filesystem::path& first, const std::filesystem::path& second) override;
};

}  // namespace platform::linux_impl
