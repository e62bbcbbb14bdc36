#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/Desktop.h"

namespace workspace {

// The theme icons' pictures, each decoded and handed to the desktop at most once per process and
// then kept by theme name. Main thread only.
class ThemeIcon {
public:
    // The theme the application icon last showed, in the user defaults.
    static constexpr const char* defaultsKey = "workspaceThemeIcon";

    // Without a desktop no theme has a picture.
    explicit ThemeIcon(platform::Desktop* desktop) : desktop_(desktop) {}

    // The icon name of the theme's picture, or nothing for a name without artwork (letter case
    // counts) or artwork that does not decode into a picture.
    std::optional<std::string> image(const std::string& theme);

private:
    platform::Desktop* desktop_;
    std::map<std::string, std::string> images_;
};

}  // namespace workspace
