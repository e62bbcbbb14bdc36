#pragma once

#include <string>
#include <string_view>

// Values the entry point fixes once, before the main loop runs, and never changes afterwards.
namespace shell {

// The running application's version, "unknown" when the bundle names none; set by the entry point.
const std::string& appVersion();
void setAppVersion(std::string version);

// The file name of the installed application bundle.
inline constexpr std::string_view appBundleName = "Quillon.app";
// The bundle name inside update archives and in a fresh download.
inline constexpr std::string_view transportBundleName = "TernHollow.app";

// Run by /bin/sh with the positional parameters: the process id to wait for, the program that opens
// the bundle, the bundle's path, then the new instance's arguments. It waits up to 10 s for that
// process to end (then kills it), and makes three attempts to open the bundle.
extern const std::string_view relaunchScript;

}  // namespace shell
