#pragma once

#include <string>
#include <vector>

namespace platform {

// Starts a program that outlives this process: in a session of its own, with standard input,
// output and error on the null device and none of this process's other files. Throws base::Error
// when it cannot be started.
class ProcessStarter {
public:
    virtual ~ProcessStarter() = default;

    // `executable` is an absolute path; `arguments` follow the program name.
    virtual void start(const std::string& executable, const std::vector<std::string>& arguments) = 0;
};

}  // namespace platform
