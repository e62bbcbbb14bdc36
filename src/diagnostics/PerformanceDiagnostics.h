#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/Loop.h"

namespace diagnostics {

// The periodic performance sampler: once started it samples every 15 s until its timer is
// cancelled, handing each row to `report` on the main thread.
class PerformanceDiagnostics {
public:
    using Report = std::function<void(nlohmann::json row)>;

    static constexpr base::Seconds interval{15};

    PerformanceDiagnostics(std::string version, Report report);

    // Starts sampling unless the timer already runs.
    void start();

    // The repeating sampling timer; inactive while not sampling. Cancelling it stops the sampler.
    base::Timer timer;

private:
    void sample();

    std::string version_;
    Report report_;
};

}  // namespace diagnostics
