#pragma once

#include <string>
#include <vector>

#include "base/Error.h"
#include "platform/ProcessStarter.h"

namespace testing_support {

// Records what would have been started; `failing` makes every start fail.
class FakeProcessStarter : public platform::ProcessStarter {
public:
    struct Started {
        std::string executable;
        std::vector<std::string> arguments;
    };

    std::vector<Started> started;
    bool failing = false;

    void start(const std::string& executable, const std::vector<std::string>& arguments) override {
        if (failing) throw base::Error("Process", 2, "No such file or directory");
        started.push_back({executable, arguments});
    }
};

}  // namespace testing_support
