#pragma once

#include "base/ThreadPool.h"
#include "platform/ProcessTool.h"

namespace platform::linux_impl {

// Runs tools with posix_spawn and watches each child through a pidfd, so a kill at the time limit
// can never reach a process that merely reused the child's id. The child leads a process group of
// its own, and the kill at the time limit takes the whole group.
class ChildProcessTool : public ProcessTool {
public:
    // Runs go to threads of their own, since a tool may block its thread for its whole time limit.
    explicit ChildProcessTool(unsigned parallelRuns = 4) : pool_(parallelRuns) {}

    base::Task<ProcessResult> run(ProcessRequest request) override;

    // The blocking run itself, for code that is already on a worker thread.
    static ProcessResult runBlocking(const ProcessRequest& request);

private:
    base::ThreadPool pool_;
};

}  // namespace platform::linux_impl
