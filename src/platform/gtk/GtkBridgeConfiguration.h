#pragma once

#include <webkit/webkit.h>

#include <cstdint>
#include <map>
#include <vector>

#include "platform/BridgeMessage.h"

namespace platform::gtk {

// Which bridge handlers each page of a family of related views gets (a view and the views opened
// from its pages, and from theirs). A page opened from another starts in its opener's web process
// with its opener's user content manager, so the handler names cannot simply travel in each view's
// own manager. Every member's manager holds one user script naming the member's own handlers
// ("self") and those of every member's current page id ("pages"); the extension takes its page's
// entry when there is one, else "self". The scripts are replaced whenever a member joins, leaves
// or changes its page (a cross-site navigation moves a view to a page in another web process). A
// member that leaves keeps a script without handlers of its own, since pages opened from its view
// may still run with its manager; everything is withdrawn when the last member is gone.
// Main thread only.
class GtkBridgeConfiguration {
public:
    using Member = std::uint64_t;

    GtkBridgeConfiguration() = default;
    ~GtkBridgeConfiguration();
    GtkBridgeConfiguration(const GtkBridgeConfiguration&) = delete;
    GtkBridgeConfiguration& operator=(const GtkBridgeConfiguration&) = delete;

    Member join(WebKitUserContentManager* content, std::uint64_t pageId, const std::vector<BridgeHandler>& handlers);
    void leave(Member member);
    void movePage(Member member, std::uint64_t pageId);

private:
    struct Entry {
        WebKitUserContentManager* content = nullptr;
        WebKitUserScript* script = nullptr;
        std::uint64_t pageId = 0;
        std::vector<BridgeHandler> handlers;
        bool left = false;  // the view is gone; its manager still serves the family
    };

    void publish();
    static void withdraw(Entry& entry);

    std::map<Member, Entry> members_;
    Member next_ = 1;
};

}  // namespace platform::gtk
