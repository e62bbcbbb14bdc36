#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "base/Loop.h"
#include "workspace/WorkspaceWebView.h"

namespace workspace {

// Watches the pages of the page windows for a hang: every 3 seconds each page that is shown, has
// no sheet open and is not loading is asked to evaluate a trivial script, and a page whose probe
// has had no answer for 10 seconds is reported once; its next probe starts afresh. A page that is
// skipped loses its outstanding probe. Any answer, an error included, counts. Main thread only.
class PageWatch {
public:
    static constexpr base::Seconds interval{3};
    static constexpr base::Seconds threshold{10};
    static constexpr const char* probeScript = "0";

    // One page of the window manager, and whether its window lets it be watched now: on screen
    // and not minimised, with no sheet attached.
    struct Page {
        std::shared_ptr<WorkspaceWebView> view;
        bool watchable = false;
    };
    using Pages = std::function<std::vector<Page>()>;
    using Unresponsive = std::function<void(const std::shared_ptr<WorkspaceWebView>& view, base::Seconds waited)>;

    PageWatch(Pages pages, Unresponsive unresponsive);
    PageWatch(const PageWatch&) = delete;
    PageWatch& operator=(const PageWatch&) = delete;

    // Starts the 3-second tick unless it runs already; it runs from then on.
    void start();
    bool started() const { return timer_.active(); }
    // One pass over the pages.
    void tick();

    bool probing(const WorkspaceWebView& view) const { return probes_.count(&view) != 0; }

private:
    Pages pages_;
    Unresponsive unresponsive_;
    // When the outstanding probe of each page went out.
    std::map<const WorkspaceWebView*, base::Seconds> probes_;
    base::Timer timer_;
    // Probe answers may arrive after this watch is gone.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace workspace
