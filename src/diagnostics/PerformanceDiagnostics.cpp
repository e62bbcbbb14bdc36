#include "diagnostics/PerformanceDiagnostics.h"

namespace diagnostics {

PerformanceDiagnostics::PerformanceDiagnostics(std::string version, Report report)
    : version_(std::move(version)), report_(std::move(report)) {}

void PerformanceDiagnostics::start() {
    if (timer.active()) return;
    timer = base::mainLoop().every(interval, [this] { sample(); });
}

// Reading the system's and the busy processes' counters belongs here; until then a tick reports
// nothing.
void PerformanceDiagnostics::sample() {}

}  // namespace diagnostics
