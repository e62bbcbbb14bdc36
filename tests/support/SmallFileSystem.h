#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace testing_support {

// A small tmpfs mounted on a folder for the fixture's lifetime, which the test fills up or makes
// read-only to meet the failures of a real disk; every process of the machine sees it, threads of
// the test included. Mounting needs root with CAP_SYS_ADMIN: without it `mounted()` is false and
// `problem()` says why, for the test to skip.
class SmallFileSystem {
public:
    // `bytes` of space and, when given, at most `inodes` files and folders.
    explicit SmallFileSystem(std::filesystem::path folder, std::size_t bytes = 256 * 1024, std::size_t inodes = 0);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& problem() const { return problem_; }
    const std::filesystem::path& folder() const { return folder_; }

    // Takes every free byte with a filler file, so the next write that needs space fails.
    void fillSpace();
    // Takes every free inode with empty filler files, so no file can be created.
    void fillInodes();
    // Removes the fillers again.
    void freeAll();
    // Remounts the file system read-only or writable.
    void setReadOnly(bool readOnly);
    // Names of the fillers, for tests that list the folder.
    static bool isFiller(const std::filesystem::path& path);

private:
    std::filesystem::path folder_;
    std::string options_;
    bool mounted_ = false;
    std::string problem_;
    std::size_t fillers_ = 0;
};

}  // namespace testing_support
