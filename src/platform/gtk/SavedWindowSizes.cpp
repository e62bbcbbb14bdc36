/*
 * Keeps an in-memory map of window sizes in step with a JSON file. The constructor fills the map
 * with the entries that pass its checks, lookups read only the map, and a save changes the map
 * first and then rewrites the file from it. A base::Error from reading or writing the file is
 * swallowed here.
 */
#include "platform/gtk/SavedWindowSizes.h"

#include <nlohmann/json.hpp>

#include "base/AtomicFile.h"
#include "base/Error.h"
#include "base/Json.h"
#include "base/Xdg.h"

namespace platform::gtk {

namespace {

// Larger than any screen, small enough for every toolkit's integer sizes.
constexpr std::int64_t largestSide = 32767;

// The range test comes before the cast, so the value fits an int: 32767 passes, while 0 and 32768
// give nullopt.
std::optional<int> side(const nlohmann::json& entry, std::string_view key) {
    auto value = base::integerAt(entry, key);
    if (!value || *value < 1 || *value > largestSide) return std::nullopt;
    return static_cast<int>(*value);
}

}  // namespace

std::filesystem::path SavedWindowSizes::standardPath() {
    return base::xdg::stateHome() / "Quillon" / "window-sizes.json";
}

SavedWindowSizes::SavedWindowSizes(std::filesystem::path file) : file_(std::move(file)) {
    std::optional<std::string> text;
    try {
        text = base::readFile(file_);
    } catch (const base::Error&) {
        return;
    }
    if (!text) return;
    auto document = base::parseJson(*text);
    if (!document || !document->is_object()) return;
    for (const auto& [name, entry] : document->items()) {
        // A rejected entry is skipped on its own and the loop goes on, so the other names keep
        // their sizes.
        if (!base::hasExactKeys(entry, {"width", "height"})) continue;
        auto width = side(entry, "width");
        auto height = side(entry, "height");
        if (width && height) sizes_[name] = Size{*width, *height};
    }
}

std::optional<Size> SavedWindowSizes::size(const std::string& name) const {
    auto it = sizes_.find(name);
    if (it == sizes_.end()) return std::nullopt;
    return it->second;
}

void SavedWindowSizes::save(const std::string& name, Size size) {
    // These are the bounds side() applies on loading, so no size is written that the next start
    // would refuse.
    if (size.width < 1 || size.height < 1 || size.width > largestSide || size.height > largestSide) return;
    auto it = sizes_.find(name);
    if (it != sizes_.end() && it->second == size) return;
    // The map changes before the write, so a size that could not be written still answers size()
    // and goes out with the next successful write.
    sizes_[name] = size;
    auto document = nlohmann::json::object();
    for (const auto& [key, value] : sizes_) document[key] = {{"width", value.width}, {"height", value.height}};
    try {
        base::ensurePrivateDirectory(file_.parent_path());
        base::writeFileAtomically(file_, base::dumpCompact(document), 0600);
    } catch (const base::Error&) {
    }
}

}  // namespace platform::gtk
