#pragma once

#include <string>

namespace base {

// The running kernel's release as "major.minor.patch" in decimal ("6.1.0" for "6.1.0-18-amd64"),
// each missing number 0.
std::string systemVersion();

}  // namespace base
