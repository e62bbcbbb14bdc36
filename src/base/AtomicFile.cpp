/*
 * Writes and reads files and sets up folders through raw POSIX calls, with failures that reach the
 * caller thrown by `fail`. A write sweeps leftovers of dead writers, fills and syncs a new file in
 * the target's folder, renames it over the target, then syncs the folder. The order matters: the
 * bytes must be on disk before the target's name points to them, and the rename itself may be lost
 * in a crash until the folder is synced. Writer and sweep agree on names through `temporaryPrefix`
 * and `suffixDigits`.
 */
#include "base/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/Error.h"
#include "base/Uuid.h"

namespace base {

namespace fs = std::filesystem;

namespace {

constexpr size_t suffixDigits = 16;

// Takes the code as an argument because close or unlink may change errno; callers that clean up
// first save it beforehand.
[[noreturn]] void fail(int code, const std::string& what, const fs::path& path) {
    throw Error("System", code, what + " “" + path.string() + "”: " + std::generic_category().message(code) + ".");
}

// A bare name such as `a.json` has an empty parent, which opendir and open would reject.
fs::path folderOf(const fs::path& path) {
    auto folder = path.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

std::string temporaryPrefix(const std::string& name) { return "." + name + ".tmp-"; }

// Only names this writer makes: the prefix, a process id, '-', and the random hexadecimal suffix.
std::optional<pid_t> temporaryOwner(std::string_view entry, std::string_view prefix) {
    if (entry.substr(0, prefix.size()) != prefix) return std::nullopt;
    entry.remove_prefix(prefix.size());
    auto dash = entry.find('-');
    // Nine digits at most keep `pid` below 1,000,000,000, so the sum below cannot overflow. With
    // `123-` the rest must be 3 + 1 + 16 = 20 characters long.
    if (dash == 0 || dash == std::string_view::npos || dash > 9) return std::nullopt;
    if (entry.size() != dash + 1 + suffixDigits) return std::nullopt;
    pid_t pid = 0;
    for (char c : entry.substr(0, dash)) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    for (char c : entry.substr(dash + 1)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return pid;
}

// Temporaries of writers that died mid-write; a live process's (our own included) are left alone.
void removeStaleTemporaries(const fs::path& folder, const std::string& name) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    const auto prefix = temporaryPrefix(name);
    const pid_t self = getpid();
    while (dirent* entry = readdir(dir)) {
        auto owner = temporaryOwner(entry->d_name, prefix);
        if (!owner || *owner == self) continue;
        // Signal 0 delivers nothing and only tests whether the process exists. EPERM means it runs
        // under another user, so only ESRCH allows the removal.
        if (kill(*owner, 0) == -1 && errno == ESRCH) unlinkat(dirfd(dir), entry->d_name, 0);
    }
    closedir(dir);
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A write may take only part of the bytes, so the view shrinks by what was taken. On
        // false, errno still holds the cause for the caller.
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void syncFolder(const fs::path& folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail(errno, "Could not open the folder", folder);
    int result = fsync(fd);
    int code = errno;
    close(fd);
    // Some file systems cannot sync a folder; the rename is then as durable as they make it.
    if (result != 0 && code != EINVAL && code != ENOTSUP) fail(code, "Could not save the folder", folder);
}

}  // namespace

void writeFileAtomically(const fs::path& path, std::string_view bytes, mode_t mode) {
    const auto name = path.filename().string();
    if (name.empty() || name == "." || name == "..") fail(EINVAL, "Could not save", path);
    const auto folder = folderOf(path);
    removeStaleTemporaries(folder, name);

    const auto prefix = temporaryPrefix(name) + std::to_string(getpid()) + "-";
    fs::path temporary;
    int fd = -1;
    // O_EXCL refuses a name already in use instead of opening that file; only this case draws a
    // new suffix, up to eight times.
    for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
        temporary = folder / (prefix + Uuid::random().traceText().substr(0, suffixDigits));
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) fail(errno, "Could not save", path);
    }
    if (fd < 0) fail(EEXIST, "Could not save", path);

    // Never returns, since `fail` throws. The errno argument is copied at the call, before close
    // and unlink can change it.
    auto abandon = [&](int code) {
        if (fd >= 0) close(fd);
        unlink(temporary.c_str());
        fail(code, "Could not save", path);
    };
    // The umask may have narrowed the mode at creation; set it exactly before any byte is written.
    if (fchmod(fd, mode) != 0) abandon(errno);
    if (!writeAll(fd, bytes)) abandon(errno);
    if (fsync(fd) != 0) abandon(errno);
    int closed = close(fd);
    // Cleared before the check so that `abandon` does not close the number again; another thread
    // may already have been given it.
    fd = -1;
    if (closed != 0) abandon(errno);
    if (rename(temporary.c_str(), path.c_str()) != 0) abandon(errno);
    syncFolder(folder);
}

std::optional<std::string> readFile(const fs::path& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail(errno, "Could not read", path);
    }
    std::string bytes;
    struct stat info {};
    // The size only saves reallocations; the loop reads to the end even if the file grows or
    // reports 0.
    if (fstat(fd, &info) == 0 && info.st_size > 0) bytes.reserve(static_cast<size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            int code = errno;
            close(fd);
            fail(code, "Could not read", path);
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return bytes;
}

void ensurePrivateDirectory(const fs::path& path) {
    if (path.empty()) fail(EINVAL, "Could not create the folder", path);
    fs::path current;
    for (const auto& part : path) {
        if (part.empty()) continue;
        current /= part;
        struct stat info {};
        if (stat(current.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) fail(ENOTDIR, "Could not create the folder", current);
            continue;
        }
        if (errno != ENOENT) fail(errno, "Could not create the folder", current);
        if (mkdir(current.c_str(), 0700) != 0) {
            // EEXIST means another process made it after the stat; the check after the loop still
            // requires a folder at `path`.
            if (errno != EEXIST) fail(errno, "Could not create the folder", current);
        } else if (chmod(current.c_str(), 0700) != 0) {
            fail(errno, "Could not create the folder", current);
        }
    }
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) fail(errno, "Could not create the folder", path);
    if (!S_ISDIR(info.st_mode)) fail(ENOTDIR, "Could not create the folder", path);
    // The mask includes the set-id and sticky bits, so 01700 counts as different from 0700.
    if ((info.st_mode & 07777) != 0700 && chmod(path.c_str(), 0700) != 0) {
        fail(errno, "Could not make the folder private", path);
    }
}

}  // namespace base
