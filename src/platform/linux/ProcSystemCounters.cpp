/*
 * Turns the text of /proc files and a few sysconf values into counters. Each query opens its file,
 * reads the start into a bounded buffer, parses it and closes it again, so no state is carried
 * between calls except two cached system constants. A file that is missing, as when a process has
 * just ended, or text that does not parse gives an empty optional rather than an error or a partly
 * filled result.
 */
#include "platform/linux/ProcSystemCounters.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>
#include <string_view>

namespace platform::linux_impl {

namespace {

// The start of a small /proc file (up to `capacity` - 1 bytes) in `buffer`, or nothing.
std::optional<std::string_view> readSmall(const char* path, char* buffer, std::size_t capacity) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::size_t filled = 0;
    // One read may return less than asked for, so reading goes on until the end of the file or a
    // full buffer; a longer file is cut without notice.
    while (filled + 1 < capacity) {
        const ssize_t n = read(fd, buffer + filled, capacity - 1 - filled);
        // A signal that interrupts the read is no failure; the same read is made again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    close(fd);
    return std::string_view(buffer, filled);
}

std::optional<std::string> readSmall(const std::string& path) {
    // The string serves as the buffer and is then cut to what was read, at most 8191 bytes.
    std::string text(8192, '\0');
    auto read = readSmall(path.c_str(), text.data(), text.size());
    if (!read) return std::nullopt;
    text.resize(read->size());
    return text;
}

// The next space-separated field of `text`, advancing past it.
std::string_view nextField(std::string_view& text) {
    const auto start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        text = {};
        return {};
    }
    text.remove_prefix(start);
    // The delimiter stays in `text`. Spaces are skipped by the next call, but a newline is not, so
    // from there on each call returns an empty field and parsing cannot run into the next line.
    const auto end = std::min(text.find_first_of(" \n"), text.size());
    const auto field = text.substr(0, end);
    text.remove_prefix(end);
    return field;
}

std::string procPath(pid_t pid, const char* file) { return "/proc/" + std::to_string(pid) + "/" + file; }

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits followed by other characters are accepted up to the first non-digit; empty text, a
    // leading non-digit or a value beyond 64 bits gives nothing.
    if (error != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

// The value of `key` in /proc/meminfo, in bytes.
std::optional<std::uint64_t> memoryInfo(const std::string& text, std::string_view key) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The colon must follow the key directly, so that a key which is only the beginning of a
        // longer one does not match it.
        if (!std::string_view(line).starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
        std::istringstream fields(line.substr(key.size() + 1));
        std::uint64_t kilobytes = 0;
        if (!(fields >> kilobytes)) return std::nullopt;
        // The file counts in units of 1024 bytes: 2048 there becomes 2,097,152.
        return kilobytes * 1024;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<pid_t>> ProcSystemCounters::processIds(std::size_t capacity) const {
    DIR* folder = opendir("/proc");
    if (!folder) return std::nullopt;
    std::vector<pid_t> ids;
    // Stops at `capacity` ids, so a result of exactly that size may be incomplete.
    while (ids.size() < capacity) {
        const dirent* entry = readdir(folder);
        if (!entry) break;
        const std::string_view name = entry->d_name;
        pid_t pid = 0;
        auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // The whole name must be a positive number: "1234" is taken, while "self" and "12ab" are
        // passed over.
        if (error == std::errc() && end == name.data() + name.size() && pid > 0) ids.push_back(pid);
    }
    closedir(folder);
    return ids;
}

std::optional<ProcessUsage> ProcSystemCounters::usage(pid_t pid) const {
    char buffer[1024];
    const auto stat = readSmall(procPath(pid, "stat").c_str(), buffer, sizeof buffer);
    if (!stat) return std::nullopt;
    // The name in parentheses may itself hold spaces and parentheses; the fields follow the last ')'.
    const auto close = stat->rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view fields = stat->substr(close + 1);
    std::uint64_t utime = 0, stime = 0, starttime = 0;
    // Field 3 is the state; utime is field 14, stime 15, starttime 22.
    for (int index = 3; index <= 22; ++index) {
        // An empty field means the line ended before field 22, and the process is given up rather
        // than reported with zeros.
        const auto field = nextField(fields);
        if (field.empty()) return std::nullopt;
        if (index == 14 || index == 15 || index == 22) {
            const auto value = number(field);
            if (!value) return std::nullopt;
            (index == 14 ? utime : index == 15 ? stime : starttime) = *value;
        }
    }
    char pagesBuffer[256];
    const auto statm = readSmall(procPath(pid, "statm").c_str(), pagesBuffer, sizeof pagesBuffer);
    if (!statm) return std::nullopt;
    std::string_view pages = *statm;
    // Drops the first field, the total size; the second is the resident set in pages.
    nextField(pages);
    const auto resident = number(nextField(pages));
    if (!resident) return std::nullopt;
    static const auto ticksPerSecond = static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
    static const auto pageSize = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    if (ticksPerSecond == 0) return std::nullopt;
    ProcessUsage usage;
    // Left in clock ticks since boot, unlike the CPU time below.
    usage.started = starttime;
    // With 100 ticks a second a tick is 10,000,000 ns, so 250 user and 50 system ticks give
    // 3,000,000,000 ns. Dividing first keeps the intermediate values small.
    usage.cpuNanoseconds = (utime + stime) * (1'000'000'000 / ticksPerSecond);
    usage.residentBytes = *resident * pageSize;
    return usage;
}

std::optional<std::string> ProcSystemCounters::name(pid_t pid) const {
    char buffer[64];
    auto comm = readSmall(procPath(pid, "comm").c_str(), buffer, sizeof buffer);
    if (!comm || comm->empty()) return std::nullopt;
    // The kernel ends the name with a newline, which is not part of it.
    if (comm->back() == '\n') comm->remove_suffix(1);
    return std::string(*comm);
}

std::optional<uid_t> ProcSystemCounters::owner(pid_t pid) const {
    struct stat info {};
    // The folder normally belongs to the process's effective user.
    if (stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) return std::nullopt;
    return info.st_uid;
}

std::optional<CpuTicks> ProcSystemCounters::cpuTicks() const {
    const auto text = readSmall("/proc/stat");
    // The space after "cpu" selects the line for all processors together, not "cpu0" and its like.
    if (!text || !text->starts_with("cpu ")) return std::nullopt;
    std::istringstream fields(text->substr(4, text->find('\n')));
    std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    if (!(fields >> user >> nice >> system >> idle)) return std::nullopt;
    // Kernels since 2.6.11 add these; waiting for I/O is idle time, interrupts and stolen time busy.
    fields >> iowait >> irq >> softirq >> steal;
    // Fields 100 5 40 800 20 3 2 0 give user 100, system 45, idle 820 and nice 5. Fields an older
    // kernel leaves out stay zero.
    return CpuTicks{user, system + irq + softirq + steal, idle + iowait, nice};
}

std::optional<std::uint64_t> ProcSystemCounters::swapUsedBytes() const {
    const auto text = readSmall("/proc/meminfo");
    if (!text) return std::nullopt;
    const auto total = memoryInfo(*text, "SwapTotal");
    const auto free = memoryInfo(*text, "SwapFree");
    // The unsigned difference would wrap to a huge number if free exceeded total. A machine
    // without swap gives 0, not an empty result.
    if (!total || !free || *free > *total) return std::nullopt;
    return *total - *free;
}

int ProcSystemCounters::activeProcessors() const {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 on failure; the fallback keeps the count at one or more, so it can serve as
    // a divisor.
    return count > 0 ? static_cast<int>(count) : 1;
}

std::uint64_t ProcSystemCounters::physicalMemoryBytes() const {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long size = sysconf(_SC_PAGESIZE);
    // Both factors are widened before multiplying, and 0 stands for an unknown size.
    return pages > 0 && size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size) : 0;
}

pid_t ProcSystemCounters::currentProcess() const { return getpid(); }

uid_t ProcSystemCounters::currentUser() const { return getuid(); }

}  // namespace platform::linux_impl
