#pragma once

#include "base/Loop.h"

namespace commands {

// How long a command may run: the server's deadline less its clock at the poll and a 2 s margin for
// delivering the result, and never more than the runner's 1800 s. Zero or less means no time is left.
base::Seconds allowedTime(double deadline, double serverTime);

}  // namespace commands
