#include "workspace/LoadFailures.h"

#include "workspace/LoadErrorPage.h"
#include "workspace/WorkspaceAddress.h"

namespace workspace {

void LoadFailures::showLoadError(const std::shared_ptr<WorkspaceWebView>& view, const std::optional<base::Url>& retry,
                                 const std::string& title, const std::string& reason, const std::string& code) {
    auto& startup = services_.startup();
    startup.end(*view);
    startup.setFailed(view, retry);
    // Without a base the page is about:blank, so writing it begins no start-up of its own.
    view->view().loadHtml(LoadErrorPage::html(retry, title, reason, code, startup.networkDescription()), "");
}

void LoadFailures::loadFailed(const std::shared_ptr<WorkspaceWebView>& view, const std::string& url,
                              const platform::LoadError& error) {
    // A load replaced by another, or turned into a download, never flashes an error page.
    if (error.kind == platform::LoadErrorKind::cancelled || error.kind == platform::LoadErrorKind::interruptedByPolicy) {
        services_.startup().end(*view);
        return;
    }
    auto& startup = services_.startup();
    if (services_.divert && services_.divert(view, url)) {
        startup.end(*view);
        return;
    }
    // The network layer gives up on a silent server long before the start-up's limit.
    if (error.kind == platform::LoadErrorKind::noResponse) {
        if (const auto watched = startup.watchedUrl(*view); watched && watched->string() == url) {
            startup.expectStart(*view);
            view->view().loadUrl(url);
            return;
        }
    }
    std::optional<base::Url> retry = base::Url::parse(url);
    if (retry && !(services_.allowedInWindow && services_.allowedInWindow(*retry, *view))) retry.reset();
    if (!retry && view->workspaceOrigin) retry = WorkspaceAddress::workspacePage(*view->workspaceOrigin);
    showLoadError(view, retry, failedTitle, error.message, error.code);
}

bool LoadFailures::retry(const std::shared_ptr<WorkspaceWebView>& view) {
    auto& startup = services_.startup();
    const auto address = startup.failedUrl(*view);
    if (!address) return false;
    // The engine reports the start only once the server's certificate is judged; the user sees
    // the attempt begin now.
    if (address->scheme() == "https") {
        startup.begin(view, *address);
        startup.expectStart(*view);
    }
    view->view().loadUrl(address->string());
    return true;
}

bool LoadFailures::isRetryLink(const WorkspaceWebView& view, const platform::NavigationAction& action) {
    if (action.newWindow || action.type != platform::NavigationType::linkActivated) return false;
    const auto address = services_.startup().failedUrl(view);
    return address && address->string() == action.url && view.view().url() == "about:blank";
}

void LoadFailures::processTerminated(const std::shared_ptr<WorkspaceWebView>& view) {
    if (!view->isAuxiliary && view->workspaceOrigin) {
        record(*view, view->unresponsiveFor);
        view->unresponsiveFor.reset();
    }
    if (services_.cancelConsent) services_.cancelConsent(*view);
    view->view().reload();
}

void LoadFailures::stoppedResponding(const std::shared_ptr<WorkspaceWebView>& view, base::Seconds waited) {
    view->unresponsiveFor = waited;
    // The engine reports the ended process, and the termination records and reloads the page.
    if (view->view().terminateWebProcess()) return;
    view->unresponsiveFor.reset();
    if (view->workspaceOrigin) record(*view, waited);
    view->view().reload();
}

void LoadFailures::record(const WorkspaceWebView& view, std::optional<base::Seconds> unresponsiveFor) {
    const base::Url& origin = *view.workspaceOrigin;
    const bool microphoneActive = services_.recording && services_.recording(origin);
    if (services_.recordTermination) services_.recordTermination(origin, microphoneActive, unresponsiveFor);
}

std::string LoadFailures::timeoutReason(const base::Url& url, base::Seconds elapsed) {
    const std::string host = url.host() ? *url.host() : url.string();
    return "No response from " + host + " after " + std::to_string(static_cast<long>(elapsed.count())) + " seconds.";
}

}  // namespace workspace
