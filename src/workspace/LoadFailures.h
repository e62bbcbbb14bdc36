#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Loop.h"
#include "base/Url.h"
#include "platform/WebView.h"
#include "workspace/StartupWatch.h"
#include "workspace/WorkspaceWebView.h"

namespace workspace {

// What becomes of a workspace page that cannot be shown: a failed load shows the error page with
// the address to retry and puts the page on the start-up watch's failed list; a cancelled load or
// one turned into a download shows nothing; a navigation the policy would not have shown here goes
// where the policy sends it, and the page stays; a server that takes the connection and never
// answers is tried again until the start-up's limit. The error page's Retry and a reload start
// its address again as a new start-up. A page whose web process ended, or that stopped answering
// and could not be ended, is recorded for diagnostics and reloaded. Main thread only.
class LoadFailures {
public:
    static constexpr const char* failedTitle = "Quillon could not load";

    struct Services {
        // The start-up watch, made on first use.
        std::function<StartupWatch&()> startup;
        // Whether the navigation policy lets `url` load in `view`.
        std::function<bool(const base::Url& url, const WorkspaceWebView& view)> allowedInWindow;
        // Whether the voice registry records at `origin`; false while there is no registry.
        std::function<bool(const base::Url& origin)> recording;
        // Records the end of a page's web process for diagnostics.
        std::function<void(const base::Url& origin, bool microphoneActive, std::optional<base::Seconds> unresponsiveFor)>
            recordTermination;
        // Ends the open microphone-consent request of `view`.
        std::function<void(const WorkspaceWebView& view)> cancelConsent;
        // A main-frame load of `url` in `view` failed before the policy could judge its response:
        // when the policy would not have shown it here, does what the policy does with it instead
        // and answers true.
        std::function<bool(const std::shared_ptr<WorkspaceWebView>& view, const std::string& url)> divert;
    };

    explicit LoadFailures(Services services) : services_(std::move(services)) {}

    // Writes the error page into `view`; with `retry` the page is reloaded there when the network
    // returns.
    void showLoadError(const std::shared_ptr<WorkspaceWebView>& view, const std::optional<base::Url>& retry,
                       const std::string& title, const std::string& reason, const std::string& code);
    // A load of `url` in `view` failed with `error`.
    void loadFailed(const std::shared_ptr<WorkspaceWebView>& view, const std::string& url,
                    const platform::LoadError& error);
    // Starts the address of `view`'s error page again, its overlay at once; false when the page
    // has no address to retry.
    bool retry(const std::shared_ptr<WorkspaceWebView>& view);
    // Whether `action` is the click on the Retry link of the error page `view` shows.
    bool isRetryLink(const WorkspaceWebView& view, const platform::NavigationAction& action);

    // The page's web process has ended: a crash, or the page watch ending it.
    void processTerminated(const std::shared_ptr<WorkspaceWebView>& view);
    // The page has not answered for `waited`: its web process is ended, which reports back through
    // `processTerminated`, or, when there is none to end, the page is recorded and reloaded here.
    void stoppedResponding(const std::shared_ptr<WorkspaceWebView>& view, base::Seconds waited);

    // The time-out of a start-up watched for `elapsed`.
    static std::string timeoutReason(const base::Url& url, base::Seconds elapsed);

private:
    void record(const WorkspaceWebView& view, std::optional<base::Seconds> unresponsiveFor);

    Services services_;
};

}  // namespace workspace
