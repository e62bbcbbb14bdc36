/*
 * Appends records to a log file that is rotated by size, and stores process samples as separate
 * files of which the newest are kept. append() and keepSample() each make sure the folder exists
 * first, and keepSample() ends with prune(). Failures come back as false instead of as
 * base::Error, so the caller can note them in its record.
 */
#include "diagnostics/PerformanceLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "base/AtomicFile.h"
#include "base/Error.h"
#include "base/Json.h"

namespace diagnostics {

namespace {

// write() may take part of the bytes or be interrupted by a signal, so this goes on with the rest
// until nothing is left.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// When the file was made: its birth time where the file system records one, else its last change,
// which for a sample written once is the same; nothing when neither can be read.
std::optional<double> creationTime(const std::filesystem::path& path) {
    struct statx info {};
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &info) != 0) return std::nullopt;
    const auto& time = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_mtime;
    if (!(info.stx_mask & (STATX_BTIME | STATX_MTIME))) return std::nullopt;
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

}  // namespace

bool PerformanceLog::append(const nlohmann::json& record) const {
    try {
        base::ensurePrivateDirectory(directory_);
    } catch (const base::Error&) {
        return false;
    }
    const auto log = directory_ / logName;
    struct stat info {};
    // The size is checked before the write, so the log can pass the limit by its last record. A
    // missing log skips the rotation, and the rename replaces the previous file, leaving at most
    // two.
    if (stat(log.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) >= rotationSize) {
        std::error_code error;
        std::filesystem::rename(log, directory_ / previousName, error);
        if (error) return false;
    }
    // O_NOFOLLOW makes the open fail when the log's name is a symbolic link.
    const int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = writeAll(fd, base::dumpCompact(record) + "\n");
    close(fd);
    return written;
}

bool PerformanceLog::keepSample(const std::string& id, std::string_view report) const {
    try {
        base::ensurePrivateDirectory(directory_);
        base::writeFileAtomically(directory_ / (samplePrefix + id + ".txt"),
                                  report.substr(0, std::min<std::size_t>(report.size(), sampleSizeLimit)), 0600);
    } catch (const base::Error&) {
        return false;
    }
    // Pruned after the write, so the new sample is among those counted.
    return prune();
}

bool PerformanceLog::prune() const {
    struct Sample {
        std::filesystem::path path;
        double created;
    };
    std::vector<Sample> samples;
    std::error_code error;
    for (std::filesystem::directory_iterator entries(directory_, error), end; !error && entries != end;
         entries.increment(error)) {
        const auto path = entries->path();
        if (!path.filename().native().starts_with(samplePrefix)) continue;
        // A file whose time cannot be read sorts as the oldest and is the first to go.
        samples.push_back({path, creationTime(path).value_or(-1e300)});
    }
    if (error) return false;
    std::stable_sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.created > b.created; });
    // Newest first, so with eight samples the entries at 6 and 7 are removed. A file that has
    // already vanished also counts as a failure, since remove() then returns false.
    for (std::size_t i = samplesKept; i < samples.size(); ++i) {
        if (!std::filesystem::remove(samples[i].path, error) || error) return false;
    }
    return true;
}

}  // namespace diagnostics
