#include "workspace/PageWatch.h"

#include <set>
#include <utility>

namespace workspace {

PageWatch::PageWatch(Pages pages, Unresponsive unresponsive)
    : pages_(std::move(pages)), unresponsive_(std::move(unresponsive)) {}

void PageWatch::start() {
    if (timer_.active()) return;
    timer_ = base::mainLoop().every(interval, [this] { tick(); });
}

void PageWatch::tick() {
    const base::Seconds now = base::mainLoop().uptime();
    std::set<const WorkspaceWebView*> seen;
    std::vector<std::pair<std::shared_ptr<WorkspaceWebView>, base::Seconds>> reports;
    for (const auto& page : pages_ ? pages_() : std::vector<Page>{}) {
        if (!page.view || !page.watchable || page.view->view().isLoading()) continue;
        const WorkspaceWebView* key = page.view.get();
        seen.insert(key);
        if (auto sent = probes_.find(key); sent != probes_.end()) {
            if (now - sent->second >= threshold) {
                reports.emplace_back(page.view, now - sent->second);
                probes_.erase(sent);
            }
            continue;
        }
        probes_[key] = now;
        auto probe = page.view->view().evaluateJavaScript(probeScript);
        std::weak_ptr<char> alive = alive_;
        // Only the answer to this very probe clears it; a late answer to an older one does not.
        probe.onDone([this, alive, key, now, probe] {
            if (alive.expired()) return;
            auto found = probes_.find(key);
            if (found != probes_.end() && found->second == now) probes_.erase(found);
        });
    }
    std::erase_if(probes_, [&](const auto& entry) { return seen.count(entry.first) == 0; });
    // Reported last, as the reaction may reload pages or change the window list.
    for (const auto& [view, waited] : reports) {
        if (unresponsive_) unresponsive_(view, waited);
    }
}

}  // namespace workspace
