#pragma once

#include <fstream>
#include <string>

namespace testing_support {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM" for the peak), or -1 when it is missing.
inline long processStatusKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

}  // namespace testing_support
