/*
 * Remembers recent navigation actions, newest first, and matches a response to one by address.
 */
#include "workspace/PendingNavigations.h"

#include <algorithm>

namespace workspace {

namespace {

// A response carries its request's address without the fragment, which never reaches the server.
std::string withoutFragment(const std::string& url) { return url.substr(0, url.find('#')); }

}  // namespace

void PendingNavigations::note(const platform::NavigationAction& action) {
    if (action.newWindow) return;
    // With the newest in front, the search meets the latest action first and a seventeenth entry
    // pushes out the oldest.
    noted_.push_front({action.url, action.type == platform::NavigationType::linkActivated});
    if (noted_.size() > capacity) noted_.pop_back();
}

std::optional<PendingNavigations::Asked> PendingNavigations::asked(const std::string& responseUrl) const {
    const std::string url = withoutFragment(responseUrl);
    // Both sides are cut, so a noted "/doc#two" matches a response for "/doc" and is returned with
    // "#two" intact.
    const auto found = std::find_if(noted_.begin(), noted_.end(),
                                    [&](const Asked& noted) { return withoutFragment(noted.url) == url; });
    if (found == noted_.end()) return std::nullopt;
    return *found;
}

}  // namespace workspace
