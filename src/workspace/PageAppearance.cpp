/*
 * Checks a page's JSON request, turns it back into JSON for storage and applies it to a window and
 * its web view. Because parse refuses whatever it doesn't know, the output of record for a parsed
 * value passes parse again. The colour stays text until color converts it: parse uses that only as
 * a test, apply for the channels.
 */
#include "workspace/PageAppearance.h"

#include <regex>

namespace workspace {

std::optional<PageAppearance> PageAppearance::parse(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    for (const auto& [key, item] : value.items()) {
        if (key != "mode" && key != "page") return std::nullopt;
    }
    const auto mode = value.find("mode");
    if (mode == value.end() || !mode->is_string()) return std::nullopt;
    PageAppearance appearance;
    appearance.mode = mode->get<std::string>();
    if (appearance.mode != "light" && appearance.mode != "dark" && appearance.mode != "system") return std::nullopt;
    if (const auto page = value.find("page"); page != value.end()) {
        // The type test comes first because get<std::string>() throws on other types; a null page
        // is therefore refused, not taken as absent.
        if (!page->is_string() || !color(page->get<std::string>())) return std::nullopt;
        appearance.page = page->get<std::string>();
    }
    return appearance;
}

std::optional<platform::Colour> PageAppearance::color(const std::string& page) {
    static const std::regex pattern("^#[0-9a-f]{6}$");
    if (!std::regex_match(page, pattern)) return std::nullopt;
    // After the match stoul can't throw: "#1a2b3c" gives 0x1a2b3c, split into 26, 43 and 60.
    const unsigned long rgb = std::stoul(page.substr(1), nullptr, 16);
    return platform::Colour{static_cast<std::uint8_t>((rgb >> 16) & 0xff), static_cast<std::uint8_t>((rgb >> 8) & 0xff),
                            static_cast<std::uint8_t>(rgb & 0xff)};
}

nlohmann::json PageAppearance::record() const {
    nlohmann::json stored = {{"mode", mode}};
    if (page) stored["page"] = *page;
    return stored;
}

void PageAppearance::apply(platform::Window& window, platform::WebView& view) const {
    window.setAppearance(mode == "dark"    ? platform::Appearance::dark
                         : mode == "light" ? platform::Appearance::light
                                           : platform::Appearance::system);
    if (const auto colour = page ? color(*page) : std::nullopt) {
        window.setPageColour(*colour);
        view.setUnderPageColour(*colour);
    }
}

}  // namespace workspace
