#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/Loop.h"
#include "base/Url.h"

namespace workspace {

// A point or a rectangle in CSS pixels of a page's viewport, origin at the top left.
struct CssPoint {
    double x = 0;
    double y = 0;
};

struct CssRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool contains(CssPoint point) const {
        return point.x >= x && point.x < x + width && point.y >= y && point.y < y + height;
    }
};

// The image under the pointer as the page last described it: where to download it from, the file
// name and format to offer, where it lies on the page and when its address stops working.
struct DraggableImage {
    base::Url url;
    std::string filename;
    std::string mimeType;
    CssRect rect;
    std::optional<base::Seconds> expires;  // wall clock, seconds since 1970

    // The accepted formats.
    static constexpr const char* mimeTypes[] = {"image/png", "image/jpeg", "image/webp"};

    // The description in a page's drag message for a page of `origin`, or nothing when any part
    // of it is wrong: "url" on that origin, "filename" of 1 to 180 plain ASCII characters starting
    // with a letter or digit, "mime_type" one of `mimeTypes`, "rect" with numeric "x", "y" and
    // positive "width" and "height" (and nothing but numbers); a numeric "expires_at" is the
    // expiry, anything else means none. Other keys are ignored.
    static std::optional<DraggableImage> from(const nlohmann::json& body, const base::Url& origin);
};

}  // namespace workspace
