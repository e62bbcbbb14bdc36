/*
 * Wraps POSIX calls that create folders and write, delete and look up files, and throws their
 * failures with errno and the path. Outcomes a caller can live with, such as a folder that already
 * exists or a file already gone, are told apart by errno and pass quietly. An atomic write is
 * handed on to the base library.
 */
#include "voice/VoiceFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/AtomicFile.h"

namespace voice::files {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int code, const std::string& what, const fs::path& path) {
    throw base::Error("System", code, what + " “" + path.string() + "”: " + std::generic_category().message(code) + ".");
}

}  // namespace

void createDirectories(const fs::path& folder, const platform::DirectoryAttributes& attributes) {
    fs::path current;
    for (const auto& part : folder) {
        current /= part;
        // A trailing slash yields an empty last part: “/a/b/” splits into “/”, “a”, “b” and an
        // empty one.
        if (part.empty() || part == "/") continue;
        struct stat info {};
        if (stat(current.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) fail(ENOTDIR, "Could not create the folder", current);
            continue;
        }
        if (errno != ENOENT) fail(errno, "Could not create the folder", current);
        // EEXIST means the folder appeared after the stat. Folders the stat found never get here
        // and keep their mode.
        if (mkdir(current.c_str(), attributes.permissions) != 0 && errno != EEXIST) {
            fail(errno, "Could not create the folder", current);
        }
        // The umask may have narrowed the mode.
        if (chmod(current.c_str(), attributes.permissions) != 0) fail(errno, "Could not create the folder", current);
    }
}

void write(const fs::path& path, std::string_view bytes, const platform::WriteOptions& options) {
    if (options.atomic) {
        base::writeFileAtomically(path, bytes, options.permissions);
        return;
    }
    // Truncates in place, so a later failure leaves a partial file. O_NOFOLLOW refuses a symbolic
    // link as the last component.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, options.permissions);
    if (fd < 0) fail(errno, "Could not save", path);
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may change errno.
            int code = errno;
            close(fd);
            fail(code, "Could not save", path);
        }
        // A write may take fewer bytes than asked; the rest goes round again.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (close(fd) != 0) fail(errno, "Could not save", path);
}

void remove(const fs::path& path) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) fail(errno, "Could not delete", path);
}

bool exists(const fs::path& path) {
    struct stat info {};
    // lstat does not follow links, so a dangling one counts as present.
    if (lstat(path.c_str(), &info) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    fail(errno, "Could not read", path);
}

bool plainName(std::string_view name) {
    // A NUL would end the name early in calls that take a C string.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

base::Error corrupt(const std::string& name) {
    return base::Error("File", 259, "The file “" + name + "” couldn’t be opened because it isn’t in the correct format.");
}

base::Error missing(const std::string& name) {
    return base::Error("File", 260, "The file “" + name + "” couldn’t be opened because there is no such file.");
}

}  // namespace voice::files
