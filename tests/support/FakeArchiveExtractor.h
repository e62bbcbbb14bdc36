#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/Error.h"
#include "platform/ArchiveExtractor.h"

namespace testing_support {

// An extractor that writes a scripted tree into the folder, whatever the archive holds (relative
// path to file content; a path ending in "/" is a folder), or fails with `failure`. Records each
// call. Called on a worker thread; the test sets it up before and reads it after.
class FakeArchiveExtractor : public platform::ArchiveExtractor {
public:
    std::map<std::string, std::string> files;
    std::optional<base::Error> failure;
    std::vector<std::filesystem::path> archives;  // the archive of each call

    void extract(const std::filesystem::path& archive, const std::filesystem::path& folder) override {
        archives.push_back(archive);
        if (failure) throw *failure;
        for (const auto& [name, content] : files) {
            const auto path = folder / name;
            if (name.ends_with('/')) {
                std::filesystem::create_directories(path);
                continue;
            }
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary) << content;
        }
    }
};

}  // namespace testing_support
