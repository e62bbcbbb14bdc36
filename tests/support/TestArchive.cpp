/*
 * Collects entries in memory and writes them as a zip file through libarchive, in the order they
 * were added. The builder methods all end in `add`, which returns the archive so that calls can be
 * chained. Writing has two stages: libarchive produces a complete file, then the stored modes of
 * special entries are patched in its bytes.
 */
#include "support/TestArchive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

TestArchive& TestArchive::file(std::string path, std::string content, mode_t mode) {
    return add({std::move(path), Entry::Kind::file, std::move(content), mode});
}

TestArchive& TestArchive::folder(std::string path) { return add({std::move(path), Entry::Kind::folder, {}, 0755}); }

TestArchive& TestArchive::symlink(std::string path, std::string target) {
    return add({std::move(path), Entry::Kind::symlink, std::move(target), 0777});
}

TestArchive& TestArchive::special(std::string path, mode_t mode) {
    return add({std::move(path), Entry::Kind::special, {}, mode});
}

TestArchive& TestArchive::add(Entry entry) {
    entries_.push_back(std::move(entry));
    return *this;
}

// Stores a file `folder`/bin/x as `prefix`/bin/x. Folder names end in a slash, and the prefix
// itself becomes the first entry.
TestArchive& TestArchive::tree(const std::filesystem::path& folder, const std::string& prefix) {
    namespace fs = std::filesystem;
    // The parameter hides the method of the same name, hence `this->`.
    this->folder(prefix + "/");
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const auto name = prefix + "/" + it->path().lexically_relative(folder).string();
        // symlink_status gives the mode of a link itself rather than of its target, and the mask
        // leaves only the permission bits.
        const auto mode = static_cast<mode_t>(fs::symlink_status(it->path()).permissions() & fs::perms::mask);
        // Links are tested first because is_directory follows them: a link to a folder would
        // otherwise be stored as a folder.
        if (it->is_symlink()) {
            symlink(name, fs::read_symlink(it->path()).string());
        } else if (it->is_directory()) {
            // `folder` would fix the mode at 0755; adding the entry directly keeps the mode found
            // on disk.
            add({name + "/", Entry::Kind::folder, {}, mode});
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            file(name, bytes.str(), mode);
        }
    }
    return *this;
}

void TestArchive::write(const std::filesystem::path& path) const {
    archive* writer = archive_write_new();
    archive_write_set_format_zip(writer);
    if (archive_write_open_filename(writer, path.c_str()) != ARCHIVE_OK) {
        archive_write_free(writer);
        throw std::runtime_error("cannot create " + path.string());
    }
    for (const auto& item : entries_) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.c_str());
        archive_entry_set_perm(entry, item.mode);
        switch (item.kind) {
            case Entry::Kind::file:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
                break;
            case Entry::Kind::folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
            case Entry::Kind::special:
                archive_entry_set_filetype(entry, AE_IFREG);
                // Replaces the permissions set above, whose mode still carried the type bits;
                // those are put back by setSpecialModes.
                archive_entry_set_perm(entry, item.mode & 07777);
                archive_entry_set_size(entry, 0);
                break;
            case Entry::Kind::symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, item.content.c_str());
                break;
        }
        // Only files have data to write, and a short count is a failure just like a refused
        // header.
        const bool written = archive_write_header(writer, entry) == ARCHIVE_OK &&
                             (item.kind != Entry::Kind::file ||
                              archive_write_data(writer, item.content.data(), item.content.size()) ==
                                  static_cast<la_ssize_t>(item.content.size()));
        archive_entry_free(entry);
        if (!written) {
            // The message belongs to the writer, so it is copied before the writer is freed.
            std::string reason = archive_error_string(writer) ? archive_error_string(writer) : "unknown";
            archive_write_free(writer);
            throw std::runtime_error("cannot write " + item.path + ": " + reason);
        }
    }
    // Closing writes the central directory, which setSpecialModes then reads from the finished
    // file.
    archive_write_close(writer);
    archive_write_free(writer);
    setSpecialModes(path);
}

namespace {

// Reads `size` bytes, at most 4, with the lowest byte first: 34 12 becomes 0x12, then 0x1234. `at`
// throws when the range runs past the end.
std::uint32_t readLittle(const std::string& bytes, std::size_t at, int size) {
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}

}  // namespace

// Rewrites the Unix mode kept in the upper half of each special entry's external attributes in
// the central directory, which is where readers of a zip file on disk take an entry's type from.
void TestArchive::setSpecialModes(const std::filesystem::path& path) const {
    if (std::none_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.kind == Entry::Kind::special; })) {
        return;
    }
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The end record is the last one in the file, so the search runs backwards; its field at
    // offset 16 says where the central directory starts.
    const auto end = bytes.rfind(std::string("PK\x05\x06", 4));
    if (end == std::string::npos) throw std::runtime_error("no end of central directory in " + path.string());
    std::size_t at = readLittle(bytes, end + 16, 4);
    while (at + 46 <= bytes.size() && bytes.compare(at, 4, std::string("PK\x01\x02", 4)) == 0) {
        const auto nameLength = readLittle(bytes, at + 28, 2);
        const auto extraLength = readLittle(bytes, at + 30, 2);
        const auto commentLength = readLittle(bytes, at + 32, 2);
        const std::string name = bytes.substr(at + 46, nameLength);
        for (const auto& item : entries_) {
            if (item.kind != Entry::Kind::special || item.path != name) continue;
            // The lower half is kept. A pipe with mode S_IFIFO | 0644 is 0x11A4, so the upper half
            // becomes 0x11A4, stored as the bytes A4 11.
            const std::uint32_t attributes =
                static_cast<std::uint32_t>(item.mode) << 16 | (readLittle(bytes, at + 38, 4) & 0xFFFF);
            for (int i = 0; i < 4; ++i) bytes[at + 38 + i] = static_cast<char>(attributes >> (8 * i) & 0xFF);
        }
        // A record is 46 fixed bytes and three fields of varying length: a 5-byte name with no
        // extra field or comment moves on by 51.
        at += 46 + nameLength + extraLength + commentLength;
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace testing_support

