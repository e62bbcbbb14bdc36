#pragma once

#include <functional>
#include <vector>

#include "platform/ProcessTool.h"

namespace testing_support {

// Scripted tool runs: every request is recorded and answered at once by `respond`, which may also
// throw to stand for a tool that cannot be started. Without `respond`, every tool exits with 0.
class FakeProcessTool : public platform::ProcessTool {
public:
    std::vector<platform::ProcessRequest> requests;
    std::function<platform::ProcessResult(const platform::ProcessRequest&)> respond;

    base::Task<platform::ProcessResult> run(platform::ProcessRequest request) override {
        requests.push_back(request);
        co_return respond ? respond(request) : platform::ProcessResult{};
    }
};

}  // namespace testing_support
