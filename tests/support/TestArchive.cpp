#include "support/TestArchive.h"

#include <archive.h>
#include <archive_entry.h>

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

TestArchive& TestArchive::add(Entry entry) {
    entries_.push_back(std::move(entry));
    return *this;
}

TestArchive& TestArchive::tree(const std::filesystem::path& folder, const std::string& prefix) {
    namespace fs = std::filesystem;
    this->folder(prefix + "/");
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const auto name = prefix + "/" + it->path().lexically_relative(folder).string();
        const auto mode = static_cast<mode_t>(fs::symlink_status(it->path()).permissions() & fs::perms::mask);
        if (it->is_symlink()) {
            symlink(name, fs::read_symlink(it->path()).string());
        } else if (it->is_directory()) {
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
            case Entry::Kind::symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, item.content.c_str());
                break;
        }
        const bool written = archive_write_header(writer, entry) == ARCHIVE_OK &&
                             (item.kind != Entry::Kind::file ||
                              archive_write_data(writer, item.content.data(), item.content.size()) ==
                                  static_cast<la_ssize_t>(item.content.size()));
        archive_entry_free(entry);
        if (!written) {
            std::string reason = archive_error_string(writer) ? archive_error_string(writer) : "unknown";
            archive_write_free(writer);
            throw std::runtime_error("cannot write " + item.path + ": " + reason);
        }
    }
    archive_write_close(writer);
    archive_write_free(writer);
}

}  // namespace testing_support

