#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/WebView.h"
#include "platform/Window.h"

namespace workspace {

// A page's request for how its window looks: light, dark or as the desktop says, and optionally
// the colour behind and around the page ("#" and six lower-case hexadecimal digits). The last one a
// page asked for is stored and seeds every page window opened later.
struct PageAppearance {
    static constexpr const char* defaultsKey = "workspacePageAppearance";

    std::string mode;                 // "light", "dark" or "system"
    std::optional<std::string> page;  // the page colour

    bool operator==(const PageAppearance&) const = default;

    // Exactly {"mode": mode} or {"mode": mode, "page": colour}; anything else gives nothing.
    static std::optional<PageAppearance> parse(const nlohmann::json& value);
    // The colour of a page-colour text, or nothing unless it is "#" and six lower-case hex digits.
    static std::optional<platform::Colour> color(const std::string& page);

    // The stored form.
    nlohmann::json record() const;
    // The window follows the mode; a page colour becomes the window's and the view's background,
    // and without one both keep theirs.
    void apply(platform::Window& window, platform::WebView& view) const;
};

}  // namespace workspace
