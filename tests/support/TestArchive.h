#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// A zip archive built entry by entry, as an update site or an attacker might make it.
class TestArchive {
public:
    struct Entry {
        enum class Kind { file, folder, symlink, special };
        std::string path;
        Kind kind = Kind::file;
        std::string content;  // a file's bytes, or a link's target
        mode_t mode = 0644;  // a special entry's type bits (S_IFIFO, S_IFCHR, ...) included
    };

    TestArchive& file(std::string path, std::string content, mode_t mode = 0644);
    TestArchive& folder(std::string path);
    TestArchive& symlink(std::string path, std::string target);
    // A pipe, device or socket: zip writers refuse them, so it is written as an empty file whose
    // stored mode is then rewritten, as a hand-made archive would carry it.
    TestArchive& special(std::string path, mode_t mode);
    TestArchive& add(Entry entry);
    // Every file and folder under `folder`, stored under `prefix` ("TernHollow.app/..."), links kept.
    TestArchive& tree(const std::filesystem::path& folder, const std::string& prefix);

    // Writes the archive; throws std::runtime_error when libarchive refuses an entry.
    void write(const std::filesystem::path& path) const;

private:
    void setSpecialModes(const std::filesystem::path& path) const;

    std::vector<Entry> entries_;
};

}  // namespace testing_support
