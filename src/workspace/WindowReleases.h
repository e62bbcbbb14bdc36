#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/BridgeMessage.h"
#include "workspace/WorkspaceWebView.h"

namespace workspace {

// What a closing window lets go of for its view: the bridge replies its page still waits for are
// answered "Window closed.", then every release the window manager's collaborators added runs, in
// the order they were added (microphone consent, the start-up watch, downloads, …). Main thread only.
class WindowReleases {
public:
    using Release = std::function<void(WorkspaceWebView& view)>;

    static constexpr const char* windowClosed = "Window closed.";

    WindowReleases() = default;
    WindowReleases(const WindowReleases&) = delete;
    WindowReleases& operator=(const WindowReleases&) = delete;

    // Runs `release` for every view whose window closes from now on.
    void add(Release release);

    // Keeps `reply` of a message posted by `view`'s page until it is answered, and gives the reply
    // to hand on in its place. Dropping that one unanswered still answers the page at once.
    platform::BridgeReply hold(const WorkspaceWebView& view, platform::BridgeReply reply);
    // How many replies `view`'s page still waits for.
    std::size_t waiting(const WorkspaceWebView& view) const;

    // The window of `view` is closing.
    void release(WorkspaceWebView& view);

private:
    std::map<const WorkspaceWebView*, std::map<std::uint64_t, platform::BridgeReply>> replies_;
    std::uint64_t next_ = 0;
    std::vector<Release> releases_;
    // Held replies may be answered after this object is gone.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace workspace
