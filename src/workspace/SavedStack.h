#pragma once

#include <string>

#include "base/Url.h"

namespace workspace {

// A stack the user works with: its origin and its display name.
struct SavedStack {
    base::Url url;
    std::string name;

    bool operator==(const SavedStack&) const = default;
};

// A window to reopen at the next launch: the stack it belongs to and the page it showed.
struct SavedStackWindow {
    base::Url origin;
    base::Url url;

    bool operator==(const SavedStackWindow&) const = default;
};

}  // namespace workspace
