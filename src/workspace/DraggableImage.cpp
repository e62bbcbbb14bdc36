/*
 * Turns a page's untyped JSON into a `DraggableImage` through a row of checks that each return
 * early, so the result at the end is built from checked values only. The expiry alone may be
 * absent or malformed without refusing the whole message.
 */
#include "workspace/DraggableImage.h"

#include <algorithm>
#include <regex>

#include "workspace/WorkspaceAddress.h"

namespace workspace {

std::optional<DraggableImage> DraggableImage::from(const nlohmann::json& body, const base::Url& origin) {
    if (!body.is_object()) return std::nullopt;
    const auto text = [&](const char* key) -> std::optional<std::string> {
        const auto item = body.find(key);
        if (item == body.end() || !item->is_string()) return std::nullopt;
        return item->get<std::string>();
    };

    const auto address = text("url");
    const auto url = address ? base::Url::parse(*address) : std::nullopt;
    if (!url || !WorkspaceAddress::sameOrigin(*url, origin)) return std::nullopt;

    // One leading character plus up to 179 more gives the limit of 180. No slash can match, and
    // ".png" fails on its first character.
    static const std::regex filenamePattern("^[A-Za-z0-9][A-Za-z0-9._-]{0,179}$");
    const auto filename = text("filename");
    if (!filename || !std::regex_match(*filename, filenamePattern)) return std::nullopt;

    const auto mimeType = text("mime_type");
    if (!mimeType || std::find(std::begin(mimeTypes), std::end(mimeTypes), *mimeType) == std::end(mimeTypes)) {
        return std::nullopt;
    }

    const auto rect = body.find("rect");
    if (rect == body.end() || !rect->is_object()) return std::nullopt;
    // Both loops must pass before the reads below: `get<double>` throws on a non-number, and `[]`
    // on a constant object requires the key to exist.
    for (const auto& [key, value] : rect->items()) {
        if (!value.is_number()) return std::nullopt;
    }
    for (const char* key : {"x", "y", "width", "height"}) {
        if (!rect->contains(key)) return std::nullopt;
    }
    const CssRect area{(*rect)["x"].get<double>(), (*rect)["y"].get<double>(), (*rect)["width"].get<double>(),
                       (*rect)["height"].get<double>()};
    // Written as a negated comparison so that NaN is refused along with zero and negative sizes.
    if (!(area.width > 0) || !(area.height > 0)) return std::nullopt;

    std::optional<base::Seconds> expires;
    if (const auto at = body.find("expires_at"); at != body.end() && at->is_number()) {
        expires = base::Seconds(at->get<double>());
    }
    return DraggableImage{*url, *filename, *mimeType, area, expires};
}

}  // namespace workspace
