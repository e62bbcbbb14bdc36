#pragma once

#include <filesystem>

#include "platform/CrashReportFolder.h"
#include "platform/HttpClient.h"
#include "platform/ProcessTool.h"
#include "platform/SystemCounters.h"
#include "platform/TcpReachability.h"

namespace diagnostics {

// The operating-system services diagnostics draws on; an absent one switches its part off: no
// crash reports to scan, no performance readings, no process samples, no connectivity probe.
struct DiagnosticsPlatform {
    platform::CrashReportFolder* crashReports = nullptr;
    platform::SystemCounters* counters = nullptr;
    platform::ProcessTool* tools = nullptr;
    platform::TcpReachability* sockets = nullptr;
    platform::HttpClient* http = nullptr;  // for the probe's server check only, so its connections are its own
    // The folder of the performance log and process samples; empty: `$XDG_DATA_HOME/Quillon/Diagnostics`.
    std::filesystem::path directory{};
};

}  // namespace diagnostics
