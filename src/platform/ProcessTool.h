#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/Loop.h"
#include "base/Task.h"

namespace platform {

struct ProcessRequest {
    std::string executable;  // an absolute path; the search path is never consulted
    std::vector<std::string> arguments{};
    base::Seconds timeLimit{10.0};
    std::size_t outputLimit = 1'000'000;  // bytes kept of each of standard output and standard error
};

enum class ProcessEnd {
    exited,    // `status` is the exit status
    signaled,  // `status` is the number of the signal that ended it
    timedOut,  // killed at the time limit; `status` is the signal number (SIGKILL)
};

struct ProcessResult {
    ProcessEnd end = ProcessEnd::exited;
    int status = 0;
    std::string output{};       // standard output, at most `outputLimit` bytes
    std::string errorOutput{};  // standard error, at most `outputLimit` bytes
    bool outputTruncated = false;       // standard output went past the limit
    bool errorOutputTruncated = false;  // standard error went past the limit
};

// Runs a system tool as a child process without a shell: standard input from the null device, both
// outputs captured up to their limit, and the child killed once its time limit passes. Nothing of
// the caller's open files reaches the child. A tool that cannot be started fails the task with a
// base::Error of domain "Process" whose code is the system's error number.
class ProcessTool {
public:
    virtual ~ProcessTool() = default;

    virtual base::Task<ProcessResult> run(ProcessRequest request) = 0;
};

}  // namespace platform
