/*
 * Follows page start-ups from begin to end and reloads failed pages when the network returns.
 * begin puts an entry with its own repeating timer into pending_, each tick refreshes the overlay
 * or enforces the limit, and end removes the entry and the overlay. failed_ is filled separately
 * through setFailed and emptied when pathChanged sees the network become satisfied. Both maps are
 * keyed by the view's address, so weak pointers are held beside the keys to tell whether the view
 * still lives.
 */
#include "workspace/StartupWatch.h"

#include <utility>
#include <vector>

namespace workspace {

StartupWatch::StartupWatch(std::unique_ptr<platform::NetworkPathMonitor> monitor, WindowOf windowOf,
                           TimedOut timedOut)
    : monitor_(std::move(monitor)), windowOf_(std::move(windowOf)), timedOut_(std::move(timedOut)) {
    if (!monitor_) return;
    // The callback tests this token before touching `this`, because a report can arrive after the
    // watch has been destroyed and alive_ released.
    std::weak_ptr<char> alive = alive_;
    monitor_->start([this, alive](const platform::NetworkPath& path) {
        if (!alive.expired()) pathChanged(path);
    });
}

StartupWatch::~StartupWatch() {
    if (monitor_) monitor_->stop();
}

void StartupWatch::begin(const std::shared_ptr<WorkspaceWebView>& view, const base::Url& url) {
    // The expectation is used up by one start, whichever address it has. At the watched address
    // the entry stays as it is, with its original start time; at another address the code goes on
    // and a fresh start-up replaces it.
    if (auto found = pending_.find(view.get()); found != pending_.end() && found->second.expectingStart) {
        found->second.expectingStart = false;
        if (found->second.url == url) return;
    }
    // Cancels the previous timer and hides its overlay before the new one is shown; done later, it
    // would hide the new overlay.
    end(*view);
    failed_.erase(view.get());
    // An address without a host is shown in full instead.
    Pending pending{url, base::mainLoop().uptime(), url.host() ? *url.host() : url.string(), {}};
    if (auto* window = windowOf_ ? windowOf_(*view) : nullptr) window->showOverlay(label(pending.host), "");
    std::weak_ptr<WorkspaceWebView> weak = view;
    const WorkspaceWebView* key = view.get();
    // The timer belongs to the entry, so it never outlives this watch.
    pending.timer = base::mainLoop().every(tickInterval, [this, key, weak] { tick(key, weak); });
    pending_.insert_or_assign(key, std::move(pending));
}

void StartupWatch::tick(const WorkspaceWebView* key, const std::weak_ptr<WorkspaceWebView>& weak) {
    auto view = weak.lock();
    auto found = pending_.find(key);
    if (!view || found == pending_.end()) return;
    const base::Seconds elapsed = base::mainLoop().uptime() - found->second.started;
    if (elapsed >= limit) {
        // Copied because end erases the entry that holds it, and the time-out callback still needs
        // it.
        const base::Url url = found->second.url;
        // The entry goes before the load is stopped and the callback runs, so a start-up that
        // either of them begins is not erased here.
        end(*view);
        view->view().stopLoading();
        if (timedOut_) timedOut_(view, url, elapsed);
        return;
    }
    if (auto* window = windowOf_ ? windowOf_(*view) : nullptr) {
        window->showOverlay(label(found->second.host),
                            detail(static_cast<long>(elapsed.count()), networkDescription()));
    }
}

void StartupWatch::expectStart(const WorkspaceWebView& view) {
    if (auto found = pending_.find(&view); found != pending_.end()) found->second.expectingStart = true;
}

std::optional<base::Url> StartupWatch::watchedUrl(const WorkspaceWebView& view) const {
    auto found = pending_.find(&view);
    if (found == pending_.end()) return std::nullopt;
    return found->second.url;
}

void StartupWatch::end(const WorkspaceWebView& view) {
    auto found = pending_.find(&view);
    if (found == pending_.end()) return;
    found->second.timer.cancel();
    pending_.erase(found);
    if (auto* window = windowOf_ ? windowOf_(view) : nullptr) window->hideOverlay();
}

void StartupWatch::setFailed(const std::shared_ptr<WorkspaceWebView>& view, const std::optional<base::Url>& url) {
    if (url) {
        failed_.insert_or_assign(view.get(), Failed{view, *url});
    } else {
        failed_.erase(view.get());
    }
}

std::optional<base::Url> StartupWatch::failedUrl(const WorkspaceWebView& view) const {
    auto found = failed_.find(&view);
    // A new view can be allocated at the address of a destroyed one. The weak pointer then no
    // longer locks to this view, and the old entry is not taken for its own.
    if (found == failed_.end() || found->second.view.lock().get() != &view) return std::nullopt;
    return found->second.url;
}

void StartupWatch::pathChanged(const platform::NetworkPath& path) {
    // Before the first report path_ is empty and counts as not satisfied, so a first report that
    // is satisfied also reloads failed pages.
    const bool wasSatisfied = path_ && path_->status == platform::NetworkPathStatus::satisfied;
    path_ = path;
    if (path.status != platform::NetworkPathStatus::satisfied || wasSatisfied) return;
    // The list is taken out whole before loading, since a load can lead back to begin or
    // setFailed, which change failed_ and would upset this loop.
    auto failed = std::exchange(failed_, {});
    for (auto& [key, entry] : failed) {
        auto view = entry.view.lock();
        // A page whose window has closed is dropped without loading.
        if (!view || !windowOf_ || !windowOf_(*view)) continue;
        // The engine cannot limit one request; the start-up that this load begins is limited instead.
        view->view().loadUrl(entry.url.string());
    }
}

std::string StartupWatch::networkDescription() const { return describe(path_); }

std::string StartupWatch::describe(const std::optional<platform::NetworkPath>& path) {
    if (!path) return "checking";
    switch (path->status) {
    case platform::NetworkPathStatus::unsatisfied: return "offline";
    case platform::NetworkPathStatus::requiresConnection: return "waiting for a connection";
    case platform::NetworkPathStatus::satisfied: break;
    }
    using Kind = platform::NetworkInterfaceKind;
    auto uses = [&](Kind kind) {
        for (const auto& interface : path->interfaces) {
            if (interface.kind == kind) return true;
        }
        return false;
    };
    // Stays "connected" when the path lists no interface of the kinds below.
    std::string name = "connected";
    // The order here decides, not the order of the path's interfaces: with cellular listed before
    // Wi-Fi, the text still names Wi-Fi.
    const std::vector<std::pair<Kind, const char*>> order{
        {Kind::wifi, "Wi\u2011Fi"}, {Kind::wiredEthernet, "Ethernet"}, {Kind::cellular, "cellular"}, {Kind::other, "other"}};
    for (const auto& [kind, text] : order) {
        if (uses(kind)) {
            name = text;
            break;
        }
    }
    return path->expensive ? name + ", hotspot/metered" : name;
}

std::optional<std::string> StartupWatch::wiredOrWifiInterface() const {
    if (!path_) return std::nullopt;
    // Takes the path's own order, so unlike describe it does not prefer Wi-Fi to a wired interface
    // listed earlier.
    for (const auto& interface : path_->interfaces) {
        if (interface.kind == platform::NetworkInterfaceKind::wifi ||
            interface.kind == platform::NetworkInterfaceKind::wiredEthernet) {
            return interface.name;
        }
    }
    return std::nullopt;
}

std::string StartupWatch::label(const std::string& host) { return "Connecting to " + host + "\u2026"; }

std::string StartupWatch::detail(long elapsed, const std::string& network) {
    // A wait of 2 gives an empty line, and 3 gives "3s · network: " followed by the network's
    // description.
    if (elapsed < static_cast<long>(detailAfter.count())) return "";
    return std::to_string(elapsed) + "s \u00b7 network: " + network;
}

}  // namespace workspace
