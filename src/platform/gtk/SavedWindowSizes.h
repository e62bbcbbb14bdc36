#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/Window.h"

namespace platform::gtk {

// Window sizes kept under autosave names in one small JSON file, {"name": {"width": w, "height": h}},
// read once and written whole whenever a size changes. A missing or malformed file, or a malformed
// entry, reads as no saved size and is replaced by the next write. Sizes are window-system state,
// not preferences, so they live in the state folder rather than the user defaults. Main thread only.
class SavedWindowSizes {
public:
    // $XDG_STATE_HOME/Quillon/window-sizes.json
    static std::filesystem::path standardPath();

    explicit SavedWindowSizes(std::filesystem::path file);

    std::optional<Size> size(const std::string& name) const;
    // Saving is best effort: a window size is not worth an error in front of the user.
    void save(const std::string& name, Size size);

private:
    std::filesystem::path file_;
    std::map<std::string, Size> sizes_;
};

}  // namespace platform::gtk
