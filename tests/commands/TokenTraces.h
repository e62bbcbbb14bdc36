#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/AtomicFile.h"

namespace commands_test {

// The regular files under `folder`, at any depth, whose bytes contain `needle`.
inline std::vector<std::filesystem::path> filesHolding(const std::filesystem::path& folder, const std::string& needle) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        if (base::readFile(entry.path()).value_or("").find(needle) != std::string::npos) found.push_back(entry.path());
    }
    return found;
}

}  // namespace commands_test
