#include "commands/AllowedTime.h"

#include <algorithm>

namespace commands {

namespace {
constexpr double deliveryMargin = 2.0;
constexpr double longestCommand = 1800.0;
}  // namespace

base::Seconds allowedTime(double deadline, double serverTime) {
    return base::Seconds(std::min(deadline - serverTime - deliveryMargin, longestCommand));
}

}  // namespace commands
