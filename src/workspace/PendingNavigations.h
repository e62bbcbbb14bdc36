#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "platform/WebView.h"

namespace workspace {

// A view's latest navigation actions, so that the response a navigation brings can be judged as
// the link click, form or script it came from, with the address as the page asked for it (the
// response's lacks the fragment). Bounded; the latest action of an address wins. Main thread only.
class PendingNavigations {
public:
    static constexpr std::size_t capacity = 16;

    struct Asked {
        std::string url;
        bool linkActivated = false;
    };

    void note(const platform::NavigationAction& action);
    // The latest action that asked for `responseUrl`, if any.
    std::optional<Asked> asked(const std::string& responseUrl) const;

private:
    std::deque<Asked> noted_;
};

}  // namespace workspace
