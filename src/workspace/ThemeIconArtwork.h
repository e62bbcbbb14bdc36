#pragma once

#include <map>
#include <string>

namespace workspace {

// The built-in artwork of the five icon themes.
struct ThemeIconArtwork {
    // Theme name ("lantern", "ternhollow", "tidal", "copper", "meridian") to its PNG picture as
    // standard base64 on one line. Names are compared exactly.
    static const std::map<std::string, std::string>& png();
};

}  // namespace workspace
