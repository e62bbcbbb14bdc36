#pragma once

#include "platform/ArchiveExtractor.h"

namespace platform::linux_impl {

// Zip extraction with libarchive: every entry's path and link target is checked against the
// folder first, then written with libarchive's secure-extraction flags as a second guard. Modes
// come from the archive without set-id or sticky bits and under the umask; owners are not restored.
class LibarchiveExtractor : public ArchiveExtractor {
public:
    void extract(const std::filesystem::path& archive, const std::filesystem::path& folder) override;
};

}  // namespace platform::linux_impl
