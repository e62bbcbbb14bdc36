/*
 * Turns a theme name into an installed desktop icon by looking up its artwork, decoding the base64
 * and caching the resulting icon name.
 */
#include "workspace/ThemeIcon.h"

#include "platform/Crypto.h"
#include "workspace/ThemeIconArtwork.h"

namespace workspace {

std::optional<std::string> ThemeIcon::image(const std::string& theme) {
    if (const auto cached = images_.find(theme); cached != images_.end()) return cached->second;
    const auto& artwork = ThemeIconArtwork::png();
    const auto text = artwork.find(theme);
    if (text == artwork.end() || !desktop_) return std::nullopt;
    const auto bytes = platform::decodeBase64(text->second);
    if (!bytes) return std::nullopt;
    auto icon = desktop_->installIcon(theme, *bytes);
    if (!icon) return std::nullopt;
    // Reached on success alone, so a theme whose decoding or installation failed is tried again on
    // the next call.
    images_.emplace(theme, *icon);
    return icon;
}

}  // namespace workspace
