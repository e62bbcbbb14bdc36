#include "platform/linux/FileCrashReportFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "base/Error.h"

namespace platform::linux_impl {

namespace {

base::Seconds modificationTime(const struct stat& info) {
    return base::Seconds(static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9);
}

bool isReportName(std::string_view name) {
    const std::string_view extension = CrashReportFolder::nameExtension;
    return name.starts_with(CrashReportFolder::namePrefix) && name.size() > extension.size() &&
           name.ends_with(extension);
}

}  // namespace

std::vector<CrashReportFile> FileCrashReportFolder::list() const {
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(folder_, error))) return {};
    std::filesystem::directory_iterator entries(folder_, error);
    if (error) throw base::Error("System", error.value(), "The crash reports could not be listed.");
    std::vector<CrashReportFile> files;
    for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        if (error) throw base::Error("System", error.value(), "The crash reports could not be listed.");
        const auto path = entries->path();
        if (!isReportName(path.filename().native())) continue;
        // Only regular files: a link, a FIFO or a device named like a report is not one.
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        files.push_back({path, modificationTime(info)});
    }
    return files;
}

std::optional<CrashReportContents> FileCrashReportFolder::read(const std::filesystem::path& file,
                                                              std::uint64_t limit) const {
    // Non-blocking and without following links, so a FIFO or a link put in place after the
    // listing can neither stall the scan nor redirect it.
    const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return std::nullopt;
    }
    CrashReportContents contents;
    contents.size = static_cast<std::uint64_t>(info.st_size);
    contents.modified = modificationTime(info);
    if (contents.size <= limit) {
        // One byte beyond the limit tells a file that grew since fstat from one that did not.
        std::string bytes(static_cast<std::size_t>(limit) + 1, '\0');
        std::size_t filled = 0;
        while (filled < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                close(fd);
                return std::nullopt;
            }
            if (n == 0) break;
            filled += static_cast<std::size_t>(n);
        }
        bytes.resize(filled);
        contents.size = filled;
        if (filled <= limit) contents.bytes = std::move(bytes);
    }
    close(fd);
    return contents;
}

}  // namespace platform::linux_impl
