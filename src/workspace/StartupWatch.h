#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/Loop.h"
#include "base/Url.h"
#include "platform/NetworkPathMonitor.h"
#include "platform/Window.h"
#include "workspace/WorkspaceWebView.h"

namespace workspace {

// Watches the start-up of workspace pages: while a page's https load is on its way its window shows
// the connecting overlay, updated every second with the wait and the network, until the page
// finishes, fails, or reaches the 25-second limit, when the page is stopped and handed to the
// time-out callback. Pages whose last load failed wait in `failed` and are reloaded when the network
// comes back. Views are told apart by identity, never by address. Main thread only.
class StartupWatch {
public:
    static constexpr base::Seconds limit{25};
    static constexpr base::Seconds tickInterval{1};
    // The detail line shows from this wait on.
    static constexpr base::Seconds detailAfter{3};
    static constexpr base::Seconds retryTimeout{60};

    static constexpr const char* timeoutTitle = "Quillon is taking too long to respond";
    static constexpr const char* timeoutCode = "NSURLErrorDomain -1001 (startup limit 25s)";

    // The window that shows `view`, or null when it is in none.
    using WindowOf = std::function<platform::Window*(const WorkspaceWebView& view)>;
    using TimedOut = std::function<void(const std::shared_ptr<WorkspaceWebView>& view, const base::Url& url,
                                        base::Seconds elapsed)>;

    // Starts `monitor` (none: no path is ever reported) and keeps it running until destroyed.
    StartupWatch(std::unique_ptr<platform::NetworkPathMonitor> monitor, WindowOf windowOf, TimedOut timedOut);
    ~StartupWatch();
    StartupWatch(const StartupWatch&) = delete;
    StartupWatch& operator=(const StartupWatch&) = delete;

    // Starts watching a start-up of `view` at `url`, replacing one already watched; `view` leaves
    // the failed list. The start of a load the watch expects (see `expectStart`) continues its
    // start-up instead.
    void begin(const std::shared_ptr<WorkspaceWebView>& view, const base::Url& url);
    // The next start of `view` at the watched address belongs to the start-up watched now: its
    // overlay and count go on, and so does its limit. Nothing for a view not watched.
    void expectStart(const WorkspaceWebView& view);
    // The address of `view`'s start-up, while one is watched.
    std::optional<base::Url> watchedUrl(const WorkspaceWebView& view) const;
    // Stops watching `view` and takes its overlay away; a view not watched is left alone.
    void end(const WorkspaceWebView& view);
    bool watching(const WorkspaceWebView& view) const { return pending_.count(&view) != 0; }

    // Puts `view` on the failed list to be reloaded at `url`, or takes it off without one.
    void setFailed(const std::shared_ptr<WorkspaceWebView>& view, const std::optional<base::Url>& url);
    // Takes `view` off the failed list.
    void forget(const WorkspaceWebView& view) { failed_.erase(&view); }
    // The address `view` waits to reload, when it is on the failed list.
    std::optional<base::Url> failedUrl(const WorkspaceWebView& view) const;

    // The last network path reported, absent before the first report.
    const std::optional<platform::NetworkPath>& path() const { return path_; }
    // The network as the overlay and the error page name it.
    std::string networkDescription() const;
    static std::string describe(const std::optional<platform::NetworkPath>& path);
    // The name of the first Wi-Fi or wired interface of the last path.
    std::optional<std::string> wiredOrWifiInterface() const;

    // The overlay's lines for a wait of `elapsed` whole seconds.
    static std::string label(const std::string& host);
    static std::string detail(long elapsed, const std::string& network);

    // Applies a network report; a return to a satisfied path reloads the failed pages still shown.
    void pathChanged(const platform::NetworkPath& path);

private:
    struct Pending {
        base::Url url;
        base::Seconds started;
        std::string host;
        base::Timer timer;
        bool expectingStart = false;
    };
    struct Failed {
        std::weak_ptr<WorkspaceWebView> view;
        base::Url url;
    };

    void tick(const WorkspaceWebView* key, const std::weak_ptr<WorkspaceWebView>& view);

    std::unique_ptr<platform::NetworkPathMonitor> monitor_;
    WindowOf windowOf_;
    TimedOut timedOut_;
    std::map<const WorkspaceWebView*, Pending> pending_;
    std::map<const WorkspaceWebView*, Failed> failed_;
    std::optional<platform::NetworkPath> path_;
    // Monitor reports may still be posted after this watch is gone.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace workspace
