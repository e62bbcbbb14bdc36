#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Task.h"
#include "platform/AnswerOnce.h"
#include "platform/BridgeMessage.h"
#include "platform/WebViewDownload.h"
#include "platform/Window.h"

namespace platform {

// Where a view keeps cookies, storage and caches.
enum class WebsiteData {
    persistent,  // the application's one shared store on disk
    ephemeral,   // a fresh store in memory for this view alone, gone when the view is
};

// What a view is made with; fixed for the view's life.
struct WebViewConfiguration {
    WebsiteData websiteData = WebsiteData::persistent;
    // Appended to the engine's user agent, e.g. "TernHollowMac/1.2.0"; empty: nothing appended.
    std::string applicationName;
    // The bridge handlers every frame of the view's pages gets; no other name exists for them.
    std::vector<BridgeHandler> bridgeHandlers;
};

enum class PolicyDecision { cancel, allow, download };

enum class NavigationType { linkActivated, formSubmitted, backForward, reload, formResubmitted, other };

// A navigation asking whether it may start. The engine does not say which frame it targets, only
// whether it asks for a new window, except for a link the main frame's page followed (`mainFrame`);
// `NavigationResponse::isMainFrameMainResource` tells the main frame's page apart once its response
// arrives.
struct NavigationAction {
    std::string url;
    NavigationType type = NavigationType::other;
    bool userGesture = false;
    bool redirect = false;
    bool newWindow = false;       // a request for a new window: a link target, window.open
    std::string targetFrameName;  // the window name a link or window.open asked for, or ""
    bool mainFrame = false;       // known to navigate the main frame: a link its page followed
};

// The response of a navigation, asking whether to show it, download it or drop it.
struct NavigationResponse {
    std::string url;
    bool isMainFrameMainResource = false;
    std::string contentDisposition;  // the response's Content-Disposition header, "" without one
    std::string mimeType;
    bool canShowMimeType = false;
    int statusCode = 0;              // 0 for a response that is not HTTP
};

enum class LoadEventKind { started, committed, finished, failed };

// Why a page load failed, as kinds rather than the engine's error numbers.
enum class LoadErrorKind {
    cancelled,            // a newer navigation or a stop replaced it
    interruptedByPolicy,  // the response was turned into a download or refused by the response decision
    tls,                  // the server's certificate is not trusted
    network,              // no connection, name not found, connection lost
    noResponse,           // the server took the connection, and the network layer gave up waiting for it
    refused,              // the engine would not start the load (a port it never connects to)
    other,
};

struct LoadError {
    LoadErrorKind kind = LoadErrorKind::other;
    std::string message;  // the engine's description, for the user
    std::string code;     // the engine's error domain and number, for display only

    bool operator==(const LoadError&) const = default;
};

// One step of the main frame's page load. Every load that starts ends in exactly one of
// `finished` and `failed`; a load that is replaced by a newer one fails with `cancelled`.
struct LoadEvent {
    LoadEventKind kind = LoadEventKind::started;
    std::string url;                 // the page's address; for `failed`, the address that failed
    std::optional<LoadError> error;  // only for `failed`

    bool operator==(const LoadEvent&) const = default;
};

enum class ScriptDialogKind { alert, confirm, prompt, beforeUnload };

// alert(), confirm(), prompt() or a before-unload question of a page, waiting for its answer.
struct ScriptDialog {
    ScriptDialogKind kind = ScriptDialogKind::alert;
    std::string message;
    std::string defaultText;  // the prompt's default text; "" for the other kinds
};

// The answer to a script dialog, exactly once. `accept` is OK (true for confirm, the text for a
// prompt, leaving the page for a before-unload question); `dismiss` is Cancel (false, null,
// staying). Dropped unanswered it dismisses, except a before-unload question, which then leaves.
class ScriptDialogReply {
public:
    using Sink = std::function<void(bool accepted, std::string text)>;

    ScriptDialogReply(Sink sink, bool acceptWhenDropped) : answer_(std::move(sink), acceptWhenDropped, std::string()) {}

    bool accept(std::string text = {}) const { return answer_.answer(true, std::move(text)); }
    bool dismiss() const { return answer_.answer(false, std::string()); }

private:
    AnswerOnce<bool, std::string> answer_;
};

enum class PermissionKind { mediaCapture, geolocation, notifications, other };

struct PermissionRequest {
    PermissionKind kind = PermissionKind::other;
    bool audio = false;  // for mediaCapture: the microphone is asked for
    bool video = false;  // for mediaCapture: the camera is asked for
};

// The answer to a page's permission request, exactly once; dropped unanswered it denies.
class PermissionReply {
public:
    using Sink = std::function<void(bool allowed)>;

    explicit PermissionReply(Sink sink) : answer_(std::move(sink), false) {}

    bool allow() const { return answer_.answer(true); }
    bool deny() const { return answer_.answer(false); }

private:
    AnswerOnce<bool> answer_;
};

// A page's file input asks the user for files.
struct FileChooserRequest {
    bool multiple = false;     // several may be chosen
    bool directories = false;  // folders may be chosen (the engine does not report this yet)
};

// The answer to a file chooser, exactly once: the chosen paths, or nothing when the user cancelled.
// Dropped unanswered it cancels.
class FileChooserReply {
public:
    using Sink = std::function<void(std::optional<std::vector<std::string>> paths)>;

    explicit FileChooserReply(Sink sink) : answer_(std::move(sink), std::nullopt) {}

    bool choose(std::vector<std::string> paths) const { return answer_.answer(std::move(paths)); }
    bool cancel() const { return answer_.answer(std::nullopt); }

private:
    AnswerOnce<std::optional<std::vector<std::string>>> answer_;
};

// A press of the primary pointer button on the view, in view coordinates (logical pixels, origin
// at the top left).
struct PointerPress {
    double x = 0;
    double y = 0;
    int clickCount = 1;
    bool shift = false;
    bool control = false;
    bool alt = false;
    bool super = false;
};

enum class WebProcessTermination { crashed, exceededMemoryLimit, terminatedByApi };

struct FindOptions {
    bool backwards = false;
    bool caseInsensitive = true;
    bool wrapAround = true;
};

// A PNG picture of the visible part of a page.
struct Snapshot {
    std::string png;
    int width = 0;   // pixels
    int height = 0;
};

inline constexpr const char* webViewErrorDomain = "WebView";

// Codes of the base::Error values the view's tasks fail with (domain "WebView").
enum class WebViewError : int {
    script = 1,    // the script threw, did not parse, or its result could not be read
    snapshot = 2,  // no picture could be taken (the view is not shown, for example)
    gone = 3,      // the view was destroyed before the answer came
};

// A web view showing one page at a time, with the page bridge, the decisions of its navigations,
// downloads, dialogs and permissions handed to its owner through the callbacks below. Callbacks run
// on the main thread, from the engine's own events; decisions are answered before they return.
// The owner may destroy the view from inside any callback. Main thread only.
class WebView {
public:
    virtual ~WebView() = default;

    // --- Callbacks the owner sets -------------------------------------------------------------

    std::function<void(const LoadEvent&)> onLoadEvent;
    std::function<void(const std::string& title)> onTitleChanged;
    // Without a decider every navigation and response is allowed.
    std::function<PolicyDecision(const NavigationAction&)> decideNavigation;
    std::function<PolicyDecision(const NavigationResponse&)> decideResponse;
    // A page asks for a new window. Return a view made by this view's `createChild` to show it
    // there, or nullptr to refuse; without a callback every new window is refused.
    std::function<std::shared_ptr<WebView>(const NavigationAction&)> onCreateChild;
    // The page asked to close its window (window.close()).
    std::function<void()> onCloseRequested;
    // A message posted on one of the view's bridge handlers; `reply` is present exactly for
    // handlers with replies. Without a callback replies answer "The message was not answered.".
    std::function<void(const BridgeMessage& message, std::optional<BridgeReply> reply)> onBridgeMessage;
    // A download of this view began: set its callbacks before returning. Without a callback the
    // download is cancelled.
    std::function<void(std::shared_ptr<WebViewDownload> download)> onDownloadStarted;
    // The context menu is opening over an image, with the engine's item that downloads it: the
    // address that item is to download instead (through `startDownload`), or nothing to remove the
    // item. (x, y) is the pointer in view coordinates. Without a callback the item is removed.
    std::function<std::optional<std::string>(double x, double y)> imageDownloadFor;
    // Without a callback dialogs are dismissed at once (a before-unload question leaves the page).
    std::function<void(const ScriptDialog& dialog, ScriptDialogReply reply)> onScriptDialog;
    // Without a callback every file chooser is cancelled.
    std::function<void(const FileChooserRequest& request, FileChooserReply reply)> onFileChooser;
    // Without a callback every request is denied; camera and microphone are never granted unless
    // the owner allows them.
    std::function<void(const PermissionRequest& request, PermissionReply reply)> onPermissionRequest;
    // A primary-button press: true when the owner follows it, and then hears where the pointer
    // moves and that the press ended. The page receives the press in any case.
    std::function<bool(const PointerPress& press)> onPointerPressed;
    std::function<void(double x, double y)> onPointerDragged;
    std::function<void()> onPointerReleased;
    // The page's web process ended; the view is empty until it loads again.
    std::function<void(WebProcessTermination reason)> onWebProcessTerminated;
    std::function<void(bool responsive)> onResponsivenessChanged;

    // --- Pages ------------------------------------------------------------------------------------

    virtual void loadUrl(const std::string& url) = 0;
    // Shows `html` as if it came from `baseUrl` (its origin and relative links); an empty base
    // makes the page about:blank.
    virtual void loadHtml(const std::string& html, const std::string& baseUrl) = 0;
    virtual void reload() = 0;
    virtual void stopLoading() = 0;

    // The current page's address ("" before the first one), its title ("" when it has none).
    virtual std::string url() const = 0;
    virtual std::string title() const = 0;
    virtual bool isLoading() const = 0;
    // The page zoom, 1 for 100 %.
    virtual double zoom() const = 0;
    // The colour shown where the page draws nothing: before it paints, and around it.
    virtual void setUnderPageColour(Colour colour) = 0;

    // --- Scripts in the page's main frame ---------------------------------------------------

    // The value of the script's last expression as JSON (null for undefined or a value JSON
    // cannot carry). Fails with base::Error (domain "WebView") when the script throws.
    virtual base::Task<nlohmann::json> evaluateJavaScript(const std::string& script) = 0;
    // Runs `functionBody` as the body of a function whose parameters are the members of
    // `arguments` (a JSON object whose keys are JavaScript identifiers), each the member's value.
    // The values travel as data, never as script text. A returned promise is awaited.
    virtual base::Task<nlohmann::json> callJavaScript(const std::string& functionBody,
                                                      const nlohmann::json& arguments) = 0;

    // --- Find on page -------------------------------------------------------------------------

    // Searches for `text` and selects the first match from the current selection on; true when
    // it was found. `findNext` and `findPrevious` step from there with the same text and options.
    virtual base::Task<bool> find(const std::string& text, FindOptions options) = 0;
    virtual base::Task<bool> findNext() = 0;
    virtual base::Task<bool> findPrevious() = 0;
    virtual base::Task<unsigned> countMatches(const std::string& text, FindOptions options) = 0;
    // Ends the search and removes its highlights.
    virtual void finishFind() = 0;

    // --- Other -----------------------------------------------------------------------------------

    // A picture of the visible part of the page, as large as the view in device pixels.
    virtual base::Task<Snapshot> snapshot() = 0;

    // Ends the page's web process; `onWebProcessTerminated` follows with `terminatedByApi`. False,
    // and nothing follows, when the view has no web process: before its first load, or after its
    // process ended until it loads again.
    virtual bool terminateWebProcess() = 0;
    virtual bool isWebProcessResponsive() const = 0;

    // While a followed press is down: drags a file out of the view from (x, y), under the icon
    // `iconName`. The drop target gets the file once `file` has it; a failed `file` gives it none.
    // Only other applications can take the file.
    virtual void beginFileDrag(double x, double y, const std::string& iconName,
                               base::Task<std::filesystem::path> file) = 0;

    // Starts a download of `url` in this view's website data; `onDownloadStarted` follows.
    virtual void startDownload(const std::string& url) = 0;

    // A view related to this one, sharing its web process and website data (the configuration's
    // `websiteData` is not used), to return from `onCreateChild`.
    virtual std::shared_ptr<WebView> createChild(const WebViewConfiguration& configuration) = 0;
};

}  // namespace platform
