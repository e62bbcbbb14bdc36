/*
 * Makes sure that a page waiting on a bridge message gets an answer even if its window closes
 * first. hold stores the original reply under its view and a running id and hands on a wrapper.
 * Whichever comes first, the wrapper or release, takes the original out of the map before
 * answering it, so the other finds nothing left to answer.
 */
#include "workspace/WindowReleases.h"

#include <utility>

namespace workspace {

void WindowReleases::add(Release release) { releases_.push_back(std::move(release)); }

platform::BridgeReply WindowReleases::hold(const WorkspaceWebView& view, platform::BridgeReply reply) {
    const std::uint64_t id = next_++;
    const WorkspaceWebView* key = &view;
    replies_[key].emplace(id, std::move(reply));
    std::weak_ptr<char> alive = alive_;
    return platform::BridgeReply([this, alive, key, id](std::optional<nlohmann::json> result, std::string error) {
        // Once this object is gone its held replies have had their fallback answer.
        if (alive.expired()) return;
        auto view = replies_.find(key);
        if (view == replies_.end()) return;
        auto held = view->second.find(id);
        if (held == view->second.end()) return;
        platform::BridgeReply original = std::move(held->second);
        view->second.erase(held);
        if (view->second.empty()) replies_.erase(view);
        if (result) {
            original.result(std::move(*result));
        } else {
            original.error(std::move(error));
        }
    });
}

std::size_t WindowReleases::waiting(const WorkspaceWebView& view) const {
    auto found = replies_.find(&view);
    return found == replies_.end() ? 0 : found->second.size();
}

void WindowReleases::release(WorkspaceWebView& view) {
    if (auto found = replies_.find(&view); found != replies_.end()) {
        // Taken out before the first answer goes out, so an answer that leads back into this
        // object finds no entry for the view.
        auto held = std::move(found->second);
        replies_.erase(found);
        for (auto& [id, reply] : held) reply.error(windowClosed);
    }
    for (const auto& release : releases_) release(view);
}

}  // namespace workspace
