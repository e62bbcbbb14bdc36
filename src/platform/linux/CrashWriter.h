#pragma once

#include <filesystem>
#include <string>

namespace platform::linux_impl {

// What a crash report says about the application that wrote it.
struct CrashIdentity {
    std::string bundleIdentifier;  // "com.ternhollow.companion"
    std::string version;           // the bundle's short version string
    std::string processName;       // "TernHollowCompanion"
    std::string osTrain;           // "Linux " and the kernel's version
};

// This application's own crash reports: handlers for the fatal signals that write one report, a
// header line and a body in JSON, into the report folder before the process dies of the signal.
// Everything the handler needs is prepared by `install`, so that the handler itself only makes
// async-signal-safe calls. The report's name begins with the process name and ends in ".ips".
class CrashWriter {
public:
    // Creates `folder` (0700) and installs the handlers; once per process, from the main thread,
    // before other threads start. False when the folder cannot be made; no handler is then installed.
    static bool install(const std::filesystem::path& folder, const CrashIdentity& identity);
};

}  // namespace platform::linux_impl
