#include "platform/linux/LibarchiveExtractor.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "platform/linux/SharedLibrary.h"

namespace platform::linux_impl {

namespace {

constexpr const char* domain = "Archive";

// libarchive is loaded when an update is first unpacked, so that a start does not load it.
#define QUILLON_ARCHIVE_FUNCTIONS(X) \
    X(archive_entry_copy_hardlink) \
    X(archive_entry_copy_pathname) \
    X(archive_entry_filetype) \
    X(archive_entry_hardlink) \
    X(archive_entry_pathname) \
    X(archive_entry_size) \
    X(archive_entry_symlink) \
    X(archive_errno) \
    X(archive_error_string) \
    X(archive_read_data_block) \
    X(archive_read_free) \
    X(archive_read_new) \
    X(archive_read_next_header) \
    X(archive_read_open_filename) \
    X(archive_read_support_format_zip) \
    X(archive_write_close) \
    X(archive_write_data_block) \
    X(archive_write_disk_new) \
    X(archive_write_disk_set_options) \
    X(archive_write_finish_entry) \
    X(archive_write_free) \
    X(archive_write_header)

struct ArchiveFunctions {
    static constexpr const char* soname = "libarchive.so.13";
    static constexpr const char* description = "The archive library";
    QUILLON_SHARED_LIBRARY_TABLE(QUILLON_ARCHIVE_FUNCTIONS)
};

// Only reached once `loadLibarchive` has loaded the library.
const ArchiveFunctions& libarchive() { return SharedLibrary::functions<ArchiveFunctions>(); }

struct ReaderDeleter {
    void operator()(archive* a) const { libarchive().archive_read_free(a); }
};
struct WriterDeleter {
    void operator()(archive* a) const { libarchive().archive_write_free(a); }
};

[[noreturn]] void refuse(std::string message) { throw base::Error(domain, 1, std::move(message)); }

[[noreturn]] void failWith(archive* a, const std::string& what) {
    const char* reason = libarchive().archive_error_string(a);
    throw base::Error(domain, libarchive().archive_errno(a),
                      "The archive could not be unpacked (" + what + "): " + (reason ? reason : "unknown error") + ".");
}

// A relative path of plain names: no root, no ".." and no empty or "." part, which would land on the
// folder itself or a part of the path before it; only a folder's name may end in one "/".
bool isPlainName(const std::string& name) {
    if (name.empty() || name.front() == '/') return false;
    const std::string_view path(name.data(), name.back() == '/' ? name.size() - 1 : name.size());
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        const auto part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// Where a symbolic link at `entry` pointing to `target` leads, relative to the folder; it must not
// climb above the folder at any step, since a later entry could otherwise be reached through it.
bool linkStaysInside(const std::filesystem::path& entry, const std::filesystem::path& target) {
    if (target.empty() || target.is_absolute() || target.has_root_name()) return false;
    int depth = 0;
    for (const auto& part : entry.parent_path()) {
        if (part != "." && !part.empty()) ++depth;
    }
    for (const auto& part : target) {
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (part != "." && !part.empty()) {
            ++depth;
        }
    }
    return true;
}

// Whether `path`, with every link on the way followed as the disk holds them now, stays in `root`.
// The lexical checks cannot see a link to "." at the top that a later "x/.." climbs out through.
bool resolvesInside(const std::filesystem::path& root, const std::filesystem::path& path) {
    std::error_code error;
    const auto resolved = std::filesystem::weakly_canonical(path, error);
    if (error) return false;
    auto part = resolved.begin();
    for (const auto& rootPart : root) {
        if (part == resolved.end() || *part != rootPart) return false;
        ++part;
    }
    return true;
}

void copyData(archive* reader, archive* writer, const std::string& name) {
    const void* buffer = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
        const int read = libarchive().archive_read_data_block(reader, &buffer, &size, &offset);
        if (read == ARCHIVE_EOF) return;
        if (read < ARCHIVE_WARN) failWith(reader, name);
        if (libarchive().archive_write_data_block(writer, buffer, size, offset) < ARCHIVE_WARN) {
            failWith(writer, name);
        }
    }
}

// The library for `unpack`, whose callers are promised Archive errors only.
const ArchiveFunctions& loadLibarchive() {
    try {
        return libarchive();
    } catch (const base::Error& error) {
        refuse(error.message());
    }
}

void unpack(const std::filesystem::path& archivePath, const std::filesystem::path& folder) {
    const ArchiveFunctions& la = loadLibarchive();
    // A folder path free of links, so that libarchive's check for paths through links only ever
    // meets links the archive itself made.
    std::error_code error;
    const auto root = std::filesystem::canonical(folder, error);
    if (error) {
        throw base::Error(domain, error.value(),
                          "The folder “" + folder.string() + "” cannot be used: " + error.message() + ".");
    }

    std::unique_ptr<archive, ReaderDeleter> reader(la.archive_read_new());
    std::unique_ptr<archive, WriterDeleter> writer(la.archive_write_disk_new());
    if (!reader || !writer) refuse("The archive could not be unpacked: out of memory.");
    la.archive_read_support_format_zip(reader.get());
    // Entries are written under `root` as absolute paths (changing the working folder is no option
    // in a threaded process), so libarchive's own refusal of absolute paths cannot be used; the
    // archive's names are held to that rule above, and its ".." and through-a-link checks still guard.
    la.archive_write_disk_set_options(
        writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (la.archive_read_open_filename(reader.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK) {
        failWith(reader.get(), archivePath.filename().string());
    }

    archive_entry* entry = nullptr;
    while (true) {
        const int next = la.archive_read_next_header(reader.get(), &entry);
        if (next == ARCHIVE_EOF) break;
        if (next < ARCHIVE_WARN) failWith(reader.get(), "reading an entry");
        const char* rawName = la.archive_entry_pathname(entry);
        const std::string name = rawName ? rawName : "";
        if (!isPlainName(name)) {
            const auto climbs = [](const auto& part) { return part == ".."; };
            const bool outside =
                name.empty() || name.front() == '/' || std::ranges::any_of(std::filesystem::path(name), climbs);
            refuse("The archive entry “" + name + "” " +
                   (outside ? "points outside its folder." : "has an empty or “.” part in its name."));
        }
        const std::filesystem::path path(name);

        const auto type = la.archive_entry_filetype(entry);
        if (const char* hardlink = la.archive_entry_hardlink(entry)) {
            if (!isPlainName(hardlink) || !resolvesInside(root, root / hardlink)) {
                refuse("The archive entry “" + name + "” links outside its folder.");
            }
            la.archive_entry_copy_hardlink(entry, (root / hardlink).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = la.archive_entry_symlink(entry);
            if (!target || !linkStaysInside(path, target)) {
                refuse("The archive entry “" + name + "” links outside its folder.");
            }
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            refuse("The archive entry “" + name + "” is not a file, folder or link.");
        }
        la.archive_entry_copy_pathname(entry, (root / path).c_str());

        if (la.archive_write_header(writer.get(), entry) < ARCHIVE_WARN) failWith(writer.get(), name);
        if (la.archive_entry_size(entry) > 0 && !la.archive_entry_hardlink(entry)) {
            copyData(reader.get(), writer.get(), name);
        }
        if (la.archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) failWith(writer.get(), name);
        if (type == AE_IFLNK && !resolvesInside(root, root / path)) {
            refuse("The archive entry “" + name + "” links outside its folder.");
        }
    }
    if (la.archive_write_close(writer.get()) != ARCHIVE_OK) failWith(writer.get(), "finishing");
    // A link written before the link it passes through can only be judged once both exist.
    for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
        if (item.is_symlink() && !resolvesInside(root, item.path())) {
            refuse("The archive entry “" + item.path().lexically_relative(root).string() +
                   "” links outside its folder.");
        }
    }
}

}  // namespace

void LibarchiveExtractor::extract(const std::filesystem::path& archive, const std::filesystem::path& folder) {
    // The walks over the folder report through the standard library; the caller is promised
    // Archive errors only.
    try {
        unpack(archive, folder);
    } catch (const base::Error&) {
        throw;
    } catch (const std::filesystem::filesystem_error& error) {
        throw base::Error(domain, error.code().value(),
                          "The archive could not be unpacked: " + error.code().message() + ".");
    } catch (const std::exception& error) {
        throw base::Error(domain, 0, std::string("The archive could not be unpacked: ") + error.what() + ".");
    }
}

}  // namespace platform::linux_impl
