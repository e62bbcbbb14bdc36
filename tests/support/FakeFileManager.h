#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/Error.h"
#include "platform/FileManager.h"

namespace testing_support {

// Files as a set of paths, with the failures a test asks for. Each operation is recorded as a
// line ("copy FROM TO", "trash PATH", ...) in `done`, a failed one too.
class FakeFileManager : public platform::FileManager {
public:
    std::set<std::filesystem::path> paths;
    std::set<std::filesystem::path> readOnlyVolumes;  // paths under these are read-only
    // Operations that fail, by their record line, with the error text given.
    std::map<std::string, std::string> failures;
    std::vector<std::string> done;

    bool exists(const std::filesystem::path& path) const override { return paths.contains(path); }

    bool onReadOnlyVolume(const std::filesystem::path& path) const override {
        for (const auto& volume : readOnlyVolumes) {
            auto relative = path.lexically_relative(volume);
            if (!relative.empty() && *relative.begin() != "..") return true;
        }
        return false;
    }

    void createFolders(const std::filesystem::path& path) override {
        record("create " + path.string());
        for (auto p = path; !p.empty() && p != p.root_path(); p = p.parent_path()) paths.insert(p);
    }
    void copy(const std::filesystem::path& from, const std::filesystem::path& to) override {
        record("copy " + from.string() + " " + to.string());
        paths.insert(to);
    }
    void trash(const std::filesystem::path& path) override {
        record("trash " + path.string());
        paths.erase(path);
    }
    void move(const std::filesystem::path& from, const std::filesystem::path& to) override {
        record("move " + from.string() + " " + to.string());
        paths.erase(from);
        paths.insert(to);
    }

private:
    void record(const std::string& line) {
        done.push_back(line);
        if (auto failure = failures.find(line); failure != failures.end()) {
            throw base::Error("System", 13, failure->second);
        }
    }
};

}  // namespace testing_support
