/*
 * Mounts a tmpfs of a chosen size on a folder, so a test can meet a full or read-only file system.
 * Filler files use up space or inodes and share one name prefix, by which they are found and
 * deleted again. A failed first mount is kept as text; later failures throw.
 */
#include "support/SmallFileSystem.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace testing_support {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view fillerPrefix = "filler-";

// Reads errno, so nothing that may change it can run between the failed call and this.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

SmallFileSystem::SmallFileSystem(fs::path folder, std::size_t bytes, std::size_t inodes) : folder_(std::move(folder)) {
    fs::create_directories(folder_);
    options_ = "size=" + std::to_string(bytes) + ",mode=0700";
    // Zero leaves the inode limit to the kernel's default.
    if (inodes > 0) options_ += ",nr_inodes=" + std::to_string(inodes);
    if (mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options_.c_str()) != 0) {
        problem_ = "mounting a " + std::to_string(bytes / 1024) + " KiB tmpfs on " + folder_.string() +
                   " needs root with CAP_SYS_ADMIN: " + std::strerror(errno);
        return;
    }
    mounted_ = true;
}

SmallFileSystem::~SmallFileSystem() {
    // Detached, so a file still open somewhere cannot keep the test's folder from going.
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
}

void SmallFileSystem::fillSpace() {
    // Both fill methods share the counter and it never goes back, so names do not repeat:
    // filler-0, filler-1 and so on.
    const auto path = folder_ / (std::string(fillerPrefix) + std::to_string(fillers_++));
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot create " + path.string());
    const std::string block(4096, 'f');
    for (;;) {
        ssize_t n = write(fd, block.data(), block.size());
        // A short write is no end yet; the loop goes on until a write gets nothing in.
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        // close may overwrite errno, so the write's code is kept for the check and the message.
        const int code = errno;
        close(fd);
        if (code != ENOSPC) {
            errno = code;
            fail("cannot fill " + path.string());
        }
        return;
    }
}

void SmallFileSystem::fillInodes() {
    for (;;) {
        const auto path = folder_ / (std::string(fillerPrefix) + std::to_string(fillers_++));
        // Empty files take an inode each but no data blocks; O_EXCL makes sure each one is new.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            continue;
        }
        if (errno != ENOSPC) fail("cannot create " + path.string());
        return;
    }
}

void SmallFileSystem::freeAll() {
    for (const auto& entry : fs::directory_iterator(folder_)) {
        if (isFiller(entry.path())) fs::remove(entry.path());
    }
}

void SmallFileSystem::setReadOnly(bool readOnly) {
    // A remount replaces the mount's flags, so the original ones are repeated. Going read-only
    // fails while a file is open for writing.
    const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
    if (mount("tmpfs", folder_.c_str(), "tmpfs", flags, options_.c_str()) != 0) {
        fail("cannot remount " + folder_.string());
    }
}

bool SmallFileSystem::isFiller(const fs::path& path) {
    return path.filename().string().starts_with(fillerPrefix);
}

}  // namespace testing_support
