#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/Url.h"

namespace voice {

// The short-lived claim of the page in front on the running dictation: which page set it, what it
// pinned, and until when. Stored as "navigation-pin.json" in the dictation folder.
struct NavigationPin {
    base::Url origin;
    std::string client;
    std::string destination;
    double until = 0;  // milliseconds since 1970

    nlohmann::json encode() const;
    // Nothing unless all four keys are there with their types and the origin is a URL.
    static std::optional<NavigationPin> decode(const nlohmann::json& value);
    bool operator==(const NavigationPin&) const = default;
};

}  // namespace voice
