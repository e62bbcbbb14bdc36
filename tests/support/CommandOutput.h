#pragma once

#include <cstdio>
#include <string>

namespace testing_support {

// What a shell command writes to its standard output, once it has ended; "" when it cannot start.
inline std::string commandOutput(const std::string& command) {
    std::string output;
    if (FILE* out = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (size_t n = fread(buffer, 1, sizeof buffer, out)) output.append(buffer, n);
        pclose(out);
    }
    return output;
}

}  // namespace testing_support
