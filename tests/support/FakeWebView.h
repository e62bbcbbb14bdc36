#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/WebViewFactory.h"

namespace testing_support {

// A download the test drives as the engine would: ask for a destination, report progress, end.
class FakeWebViewDownload : public platform::WebViewDownload {
public:
    explicit FakeWebViewDownload(std::string url) : url_(std::move(url)) {}

    std::string url() const override { return url_; }
    void cancel() override {
        cancelled = true;
        fail({platform::DownloadFailureKind::cancelled, "cancelled"});
    }

    // The engine's question; nothing (or no callback) cancels the download, as the real one does.
    std::optional<std::filesystem::path> askDestination(const std::string& responseUrl, const std::string& suggested) {
        std::optional<std::filesystem::path> destination;
        if (decideDestination) destination = decideDestination(responseUrl, suggested);
        if (!destination) cancel();
        return destination;
    }
    void progress(std::uint64_t received, double fraction) {
        if (onProgress) onProgress(received, fraction);
    }
    void finish(const std::filesystem::path& file) {
        if (ended) return;
        ended = true;
        if (onFinished) onFinished(file);
    }
    void fail(const platform::DownloadFailure& failure) {
        if (ended) return;
        ended = true;
        if (onFailed) onFailed(failure);
    }

    bool cancelled = false;
    bool ended = false;

private:
    std::string url_;
};

// A web view for unit tests of its owners: it records what the owner asks of it and lets the test
// play the engine and the page (loads, decisions, bridge posts, dialogs, downloads). Scripts, finds
// and snapshots wait until the test settles their promises. Main thread only.
class FakeWebView : public platform::WebView, public std::enable_shared_from_this<FakeWebView> {
public:
    struct Script {
        std::string source;
        std::optional<nlohmann::json> arguments;  // present for callJavaScript
        base::Promise<nlohmann::json> result;
    };
    struct FindStep {
        std::string what;  // "find", "next", "previous"
        std::string text;
        platform::FindOptions options;
        base::Promise<bool> found;
    };
    struct MatchCount {
        std::string text;
        platform::FindOptions options;
        base::Promise<unsigned> count;
    };
    // What a page learns of its post: the owner's answer, or nothing yet.
    struct PostOutcome {
        bool answered = false;
        std::optional<nlohmann::json> result;
        std::string error;
    };
    struct DialogOutcome {
        bool answered = false;
        bool accepted = false;
        std::string text;
    };

    explicit FakeWebView(platform::WebViewConfiguration configuration, std::weak_ptr<FakeWebView> opener = {})
        : configuration(std::move(configuration)), opener(std::move(opener)) {}

    // --- What the owner did -------------------------------------------------------------------
    platform::WebViewConfiguration configuration;
    std::weak_ptr<FakeWebView> opener;
    std::vector<std::string> loadedUrls;
    std::vector<std::pair<std::string, std::string>> loadedHtml;  // html, base
    int reloads = 0;
    int stops = 0;
    int terminations = 0;
    int finishedFinds = 0;
    std::vector<std::string> startedDownloads;
    struct FileDrag {
        double x;
        double y;
        std::string iconName;
        base::Task<std::filesystem::path> file;
    };
    std::vector<FileDrag> fileDrags;
    std::deque<Script> scripts;
    std::deque<FindStep> findSteps;
    std::deque<MatchCount> matchCounts;
    std::deque<base::Promise<platform::Snapshot>> snapshots;
    std::vector<std::shared_ptr<FakeWebView>> children;

    // --- State the test sets ------------------------------------------------------------------
    std::string currentUrl;
    std::string currentTitle;
    bool loading = false;
    double zoomLevel = 1.0;
    std::optional<platform::Colour> underPageColour;
    bool responsive = true;
    bool webProcessRunning = true;  // what terminateWebProcess answers

    // --- The engine and the page ---------------------------------------------------------------
    void emit(platform::LoadEventKind kind, const std::string& url, std::optional<platform::LoadError> error = {}) {
        if (kind == platform::LoadEventKind::started) loading = true;
        if (kind == platform::LoadEventKind::committed) currentUrl = url;
        if (kind == platform::LoadEventKind::finished || kind == platform::LoadEventKind::failed) loading = false;
        if (auto callback = onLoadEvent) callback({kind, url, std::move(error)});
    }
    // A whole successful load of `url`: started, committed, finished.
    void completeLoad(const std::string& url) {
        emit(platform::LoadEventKind::started, url);
        emit(platform::LoadEventKind::committed, url);
        emit(platform::LoadEventKind::finished, url);
    }
    void failLoad(const std::string& url, platform::LoadErrorKind kind, std::string message = "failed",
                  std::string code = "fake 1") {
        emit(platform::LoadEventKind::failed, url, platform::LoadError{kind, std::move(message), std::move(code)});
    }
    void changeTitle(const std::string& title) {
        currentTitle = title;
        if (auto callback = onTitleChanged) callback(title);
    }
    platform::PolicyDecision navigate(const platform::NavigationAction& action) {
        auto decide = decideNavigation;
        return decide ? decide(action) : platform::PolicyDecision::allow;
    }
    platform::PolicyDecision respond(const platform::NavigationResponse& response) {
        auto decide = decideResponse;
        return decide ? decide(response) : platform::PolicyDecision::allow;
    }
    // A page's request for a new window: the child the owner gave, or nullptr.
    std::shared_ptr<platform::WebView> requestWindow(const platform::NavigationAction& action) {
        auto create = onCreateChild;
        return create ? create(action) : nullptr;
    }
    void requestClose() {
        if (auto callback = onCloseRequested) callback();
    }
    // A post from the page on `message.name`; nothing when the view has no such handler, which the
    // page would see as a missing handler. Posts without a reply give an outcome that stays unanswered.
    std::shared_ptr<PostOutcome> post(const platform::BridgeMessage& message) {
        const platform::BridgeHandler* handler = nullptr;
        for (const auto& h : configuration.bridgeHandlers) {
            if (h.name == message.name) handler = &h;
        }
        if (!handler) return nullptr;
        auto outcome = std::make_shared<PostOutcome>();
        std::optional<platform::BridgeReply> reply;
        if (handler->replies) {
            reply.emplace([outcome](std::optional<nlohmann::json> result, std::string error) {
                outcome->answered = true;
                outcome->result = std::move(result);
                outcome->error = std::move(error);
            });
        }
        if (auto callback = onBridgeMessage) callback(message, std::move(reply));
        return outcome;
    }
    std::shared_ptr<DialogOutcome> showDialog(const platform::ScriptDialog& dialog) {
        auto outcome = std::make_shared<DialogOutcome>();
        platform::ScriptDialogReply reply(
            [outcome](bool accepted, std::string text) {
                outcome->answered = true;
                outcome->accepted = accepted;
                outcome->text = std::move(text);
            },
            dialog.kind == platform::ScriptDialogKind::beforeUnload);
        if (auto callback = onScriptDialog) callback(dialog, std::move(reply));
        return outcome;
    }
    // The owner's answer to a permission request once given: allowed or not.
    std::shared_ptr<std::optional<bool>> askPermission(const platform::PermissionRequest& request) {
        auto outcome = std::make_shared<std::optional<bool>>();
        platform::PermissionReply reply([outcome](bool allowed) { *outcome = allowed; });
        if (auto callback = onPermissionRequest) callback(request, std::move(reply));
        return outcome;
    }
    // A page's file input opens its chooser; the answer once given: the paths, or nothing.
    std::shared_ptr<std::optional<std::optional<std::vector<std::string>>>> openFileChooser(
        const platform::FileChooserRequest& request) {
        auto outcome = std::make_shared<std::optional<std::optional<std::vector<std::string>>>>();
        platform::FileChooserReply reply([outcome](std::optional<std::vector<std::string>> paths) { *outcome = paths; });
        if (auto callback = onFileChooser) callback(request, std::move(reply));
        return outcome;
    }
    // A download of this view begins; without an owner callback it is cancelled, as the real one is.
    std::shared_ptr<FakeWebViewDownload> beginDownload(const std::string& url) {
        auto download = std::make_shared<FakeWebViewDownload>(url);
        if (auto callback = onDownloadStarted) {
            callback(download);
        } else {
            download->cancel();
        }
        return download;
    }
    // The user's pointer: a press (true when the owner follows it), moves and the release.
    bool press(const platform::PointerPress& at) { return onPointerPressed && onPointerPressed(at); }
    void drag(double x, double y) {
        if (onPointerDragged) onPointerDragged(x, y);
    }
    void release() {
        if (onPointerReleased) onPointerReleased();
    }
    void terminate(platform::WebProcessTermination reason) {
        if (auto callback = onWebProcessTerminated) callback(reason);
    }
    void setResponsive(bool now) {
        responsive = now;
        if (auto callback = onResponsivenessChanged) callback(now);
    }

    // --- platform::WebView ----------------------------------------------------------------------
    void loadUrl(const std::string& url) override { loadedUrls.push_back(url); }
    void loadHtml(const std::string& html, const std::string& baseUrl) override { loadedHtml.emplace_back(html, baseUrl); }
    void reload() override { ++reloads; }
    void stopLoading() override { ++stops; }
    std::string url() const override { return currentUrl; }
    std::string title() const override { return currentTitle; }
    bool isLoading() const override { return loading; }
    double zoom() const override { return zoomLevel; }
    void setUnderPageColour(platform::Colour colour) override { underPageColour = colour; }

    base::Task<nlohmann::json> evaluateJavaScript(const std::string& script) override {
        scripts.push_back({script, std::nullopt, {}});
        return scripts.back().result.task();
    }
    base::Task<nlohmann::json> callJavaScript(const std::string& functionBody, const nlohmann::json& arguments) override {
        scripts.push_back({functionBody, arguments, {}});
        return scripts.back().result.task();
    }

    base::Task<bool> find(const std::string& text, platform::FindOptions options) override {
        findSteps.push_back({"find", text, options, {}});
        return findSteps.back().found.task();
    }
    base::Task<bool> findNext() override {
        findSteps.push_back({"next", "", {}, {}});
        return findSteps.back().found.task();
    }
    base::Task<bool> findPrevious() override {
        findSteps.push_back({"previous", "", {}, {}});
        return findSteps.back().found.task();
    }
    base::Task<unsigned> countMatches(const std::string& text, platform::FindOptions options) override {
        matchCounts.push_back({text, options, {}});
        return matchCounts.back().count.task();
    }
    void finishFind() override { ++finishedFinds; }

    base::Task<platform::Snapshot> snapshot() override {
        snapshots.emplace_back();
        return snapshots.back().task();
    }
    bool terminateWebProcess() override {
        ++terminations;
        return webProcessRunning;
    }
    bool isWebProcessResponsive() const override { return responsive; }
    void startDownload(const std::string& url) override { startedDownloads.push_back(url); }
    void beginFileDrag(double x, double y, const std::string& iconName, base::Task<std::filesystem::path> file) override {
        fileDrags.push_back({x, y, iconName, std::move(file)});
    }

    std::shared_ptr<platform::WebView> createChild(const platform::WebViewConfiguration& childConfiguration) override {
        auto child = std::make_shared<FakeWebView>(childConfiguration, weak_from_this());
        children.push_back(child);
        return child;
    }
};

// Makes fake web views and keeps them, in creation order, for the test to drive.
class FakeWebViewFactory : public platform::WebViewFactory {
public:
    std::shared_ptr<platform::WebView> create(const platform::WebViewConfiguration& configuration) override {
        auto view = std::make_shared<FakeWebView>(configuration);
        created.push_back(view);
        return view;
    }

    std::vector<std::shared_ptr<FakeWebView>> created;
};

}  // namespace testing_support
