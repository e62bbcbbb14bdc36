#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/WebView.h"

namespace platform::gtk {

class GtkBridgeConfiguration;
class GtkWebContext;

// A WebKitWebView behind the neutral web-view interface. Its bridge configuration names its
// handlers to the web-process extension, so every frame of every page it shows gets exactly the
// configured handlers, and their messages arrive here, on the view whose frame posted
// them. Load events are normalised (a failed load never reports finished), decisions are answered
// inside the engine's callbacks, and a loopback certificate of the extra authority is accepted (the
// load is retried once the view is in a window).
class GtkWebView final : public WebView, public std::enable_shared_from_this<GtkWebView> {
public:
    // `opener` makes a related view for a new window the opener's page asked for.
    static std::shared_ptr<GtkWebView> make(std::shared_ptr<GtkWebContext> context,
                                            const WebViewConfiguration& configuration, GtkWebView* opener = nullptr);
    ~GtkWebView() override;

    WebKitWebView* webKitView() const { return view_; }
    // The view object behind a WebKitWebView made here, or nullptr.
    static GtkWebView* fromWebKitView(WebKitWebView* view);
    // A download the engine started for this view's page.
    void takeDownload(WebKitDownload* download);
    // Gives the engine's download-image item of a context menu opening at (x, y) the owner's
    // address, or removes it (see `imageDownloadFor`).
    void adjustContextMenu(WebKitContextMenu* menu, double x, double y);
    // The label of the item that downloads the described image.
    static constexpr const char* downloadImageLabel = "Download Image";
    // The engine's own reason for a load to a port it refuses to connect to.
    static constexpr const char* restrictedPortMessage = "Not allowed to use restricted network port";

    void loadUrl(const std::string& url) override;
    void loadHtml(const std::string& html, const std::string& baseUrl) override;
    void reload() override;
    void stopLoading() override;
    std::string url() const override;
    std::string title() const override;
    bool isLoading() const override;
    double zoom() const override;
    void setUnderPageColour(Colour colour) override;

    base::Task<nlohmann::json> evaluateJavaScript(const std::string& script) override;
    base::Task<nlohmann::json> callJavaScript(const std::string& functionBody, const nlohmann::json& arguments) override;

    base::Task<bool> find(const std::string& text, FindOptions options) override;
    base::Task<bool> findNext() override;
    base::Task<bool> findPrevious() override;
    base::Task<unsigned> countMatches(const std::string& text, FindOptions options) override;
    void finishFind() override;

    base::Task<Snapshot> snapshot() override;
    bool terminateWebProcess() override;
    bool isWebProcessResponsive() const override;
    void startDownload(const std::string& url) override;
    void beginFileDrag(double x, double y, const std::string& iconName, base::Task<std::filesystem::path> file) override;
    std::shared_ptr<WebView> createChild(const WebViewConfiguration& configuration) override;

private:
    GtkWebView(std::shared_ptr<GtkWebContext> context, const WebViewConfiguration& configuration, GtkWebView* opener);
    void connectSignals();
    void emitLoadEvent(LoadEvent event);
    void receiveBridgeMessage(WebKitUserMessage* message);
    base::Task<bool> findStep(void (*step)(WebKitFindController*));
    void retryAfterTls();
    bool retryCancelledFirstLoad(const char* uri, const GError* error);
    // Reports the owner's load of `requested` as refused when the engine replaced it by an empty page.
    bool refusedByEngine(const std::string& requested);

    static void loadChangedSignal(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static gboolean loadFailedSignal(WebKitWebView* view, WebKitLoadEvent event, const char* uri, GError* error, gpointer self);
    static gboolean tlsErrorsSignal(WebKitWebView* view, const char* uri, GTlsCertificate* certificate,
                                    GTlsCertificateFlags errors, gpointer self);
    static void realizeSignal(GtkWidget* widget, gpointer self);
    static void titleSignal(GObject* view, GParamSpec* property, gpointer self);
    static void pageIdSignal(GObject* view, GParamSpec* property, gpointer self);
    static void responsiveSignal(GObject* view, GParamSpec* property, gpointer self);
    static gboolean decidePolicySignal(WebKitWebView* view, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer self);
    static GtkWidget* createSignal(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
    static void closeSignal(WebKitWebView* view, gpointer self);
    static gboolean scriptDialogSignal(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer self);
    static gboolean permissionSignal(WebKitWebView* view, WebKitPermissionRequest* request, gpointer self);
    static gboolean fileChooserSignal(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer self);
    static void terminatedSignal(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
    static gboolean userMessageSignal(WebKitWebView* view, WebKitUserMessage* message, gpointer self);
    static void foundTextSignal(WebKitFindController* controller, guint count, gpointer self);
    static void notFoundSignal(WebKitFindController* controller, gpointer self);
    static void countedSignal(WebKitFindController* controller, guint count, gpointer self);
    static gboolean pointerEvent(GtkEventControllerLegacy* controller, GdkEvent* event, gpointer self);
    // A point of the view's native surface in view coordinates, and back.
    bool surfaceToView(double sx, double sy, double& x, double& y) const;
    bool viewToSurface(double x, double y, double& sx, double& sy) const;
    static gboolean contextMenuSignal(WebKitWebView* view, WebKitContextMenu* menu, WebKitHitTestResult* hit,
                                      gpointer self);

    std::shared_ptr<GtkWebContext> context_;
    WebViewConfiguration configuration_;
    WebKitWebView* view_ = nullptr;
    WebKitWebView* opener_ = nullptr;  // identity only, to recognise children made by createChild
    WebKitNetworkSession* ownSession_ = nullptr;  // an ephemeral session only this view uses
    std::shared_ptr<GtkBridgeConfiguration> bridge_;  // shared with the views of the same family
    std::uint64_t bridgeMember_ = 0;
    GCancellable* cancellable_ = nullptr;
    bool loadFailed_ = false;  // the current load has reported its failure
    bool tlsRefused_ = false;  // the failure about to be reported is a refused certificate
    std::string tlsRetry_;     // the address to load again once a loopback certificate is accepted
    // WebKit 2.50 now and then cancels the very first load of a fresh view on its own (a failure
    // "Operation was cancelled" before any request is sent); that load is retried once. This can go
    // once the engine no longer does it (tests/e2e's launch test shows it).
    bool everCommitted_ = false;
    // The owner stopped a load that has not ended yet; its end is a cancellation, whatever the
    // engine calls it.
    bool ownerStopped_ = false;
    std::string ownerRequested_;  // the address the owner last asked for, until its load starts
    std::string ownerStarted_;    // the load that started on the owner's request, until it commits
    std::string mainFrameLink_;   // the link the main frame's page just followed, until the engine asks
    std::string ownRetry_;        // the address this view loads again itself, until that load starts
    bool firstLoadRetried_ = false;
    unsigned loadStarts_ = 0;
    bool webProcessRunning_ = false;  // a load has started since the last end of the web process
    std::deque<base::Promise<bool>> findSteps_;      // answered in order by the find controller
    std::deque<base::Promise<unsigned>> matchCounts_;
    double pointerX_ = 0;  // the pointer's last position over the view
    double pointerY_ = 0;
    GtkEventController* motion_ = nullptr;   // owned by the widget
    GtkEventController* pointer_ = nullptr;  // owned by the widget
    // The primary-button press the owner follows, and what counts clicks.
    bool followingPress_ = false;
    GdkDevice* pressDevice_ = nullptr;
    guint32 lastPressTime_ = 0;
    double lastPressX_ = 0;
    double lastPressY_ = 0;
    int clickCount_ = 0;
};

// The widget of a view made by the GTK factory, for a window to place; nullptr for any other view.
GtkWidget* widgetOf(platform::WebView& view);

}  // namespace platform::gtk
