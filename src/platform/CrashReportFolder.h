#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/Loop.h"
#include "base/Xdg.h"

namespace platform {

// One candidate crash report in the folder.
struct CrashReportFile {
    std::filesystem::path path{};
    std::optional<base::Seconds> modified{};  // wall-clock seconds since 1970; nothing when unreadable
};

// What was read of one report: its bytes and the attributes of the file that was opened.
struct CrashReportContents {
    std::uint64_t size = 0;
    base::Seconds modified{0};
    std::string bytes{};  // empty unless the size was within the limit of the read
};

// The folder where this application's own crash reports are written, read only: the crash writer
// installed at start-up puts a report here when the process dies of a fatal signal. Safe to use
// from any thread.
class CrashReportFolder {
public:
    static constexpr const char* namePrefix = "TernHollow";
    static constexpr const char* nameExtension = ".ips";

    // `$XDG_STATE_HOME/Quillon/DiagnosticReports`.
    static std::filesystem::path standardPath() { return base::xdg::stateHome() / "Quillon" / "DiagnosticReports"; }

    virtual ~CrashReportFolder() = default;

    // The regular files directly in the folder whose names begin with "TernHollow" and end in
    // ".ips" (links, FIFOs, devices and hidden files left out), in listing order. Nothing when the
    // folder does not exist; base::Error when it cannot be listed.
    virtual std::vector<CrashReportFile> list() const = 0;

    // Opens `file` without following a link or blocking, and reads it whole when it is a regular
    // file of at most `limit` bytes; nothing when it cannot be opened or is not a regular file.
    virtual std::optional<CrashReportContents> read(const std::filesystem::path& file, std::uint64_t limit) const = 0;
};

}  // namespace platform
