/*
 * Wraps one WebKitGTK view as a platform web view: engine signals become plain records for the
 * owner's callbacks, and the owner's calls and answers become engine calls. make() builds the
 * object, then connects signals that carry a raw pointer to it, which the destructor disconnects.
 * Load signals share a set of flags, so that retries and refusals reach the owner as one load.
 * Script, find and snapshot calls return tasks that later engine callbacks complete. Work the
 * engine cannot take inside a signal is posted to the main loop.
 */
#include "platform/gtk/GtkWebView.h"

#include <libsoup/soup.h>

#include <cctype>
#include <cmath>
#include <utility>

#include "base/Json.h"
#include "platform/gtk/GtkBridgeConfiguration.h"
#include "platform/gtk/GtkFileDragContent.h"
#include "platform/gtk/GtkWebContext.h"
#include "platform/gtk/GtkWebViewDownload.h"
#include "platform/webext/BridgeProtocol.h"

namespace platform::gtk {

namespace protocol = platform::bridge_protocol;

namespace {

// Key under which a WebKitWebView carries a plain pointer to its GtkWebView. The constructor sets
// it, the destructor clears it, and fromWebKitView() reads it.
GQuark ownerQuark() { return g_quark_from_static_string("quillon-web-view"); }

constexpr const char* bodyNotJson = "The message body cannot be sent as JSON.";
constexpr const char* unknownHandler = "This page has no such message handler.";

base::Error webViewError(WebViewError code, const std::string& message) {
    return base::Error(webViewErrorDomain, static_cast<int>(code), message);
}

// Many engine getters return null for "nothing there", and building a std::string from null is
// undefined, so their results pass through here and null becomes an empty string.
std::string text(const char* value) { return value ? value : ""; }

// The engine reports a load replaced by another, or stopped, as its own cancellation; the network
// layer's cancellation is a connection given up on (a handshake that never ends, for one), and is
// a cancelled load only when the owner stopped it.
LoadErrorKind classify(const GError* error, bool tlsRefused, bool ownerStopped) {
    // The refusal flag comes first because tlsErrorsSignal() has already established the cause,
    // whatever error the engine then attaches to the failure.
    if (tlsRefused || (error && error->domain == G_TLS_ERROR)) return LoadErrorKind::tls;
    // The tests below read error->domain, so a failure without an error has to leave here.
    if (!error) return LoadErrorKind::other;
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        (ownerStopped && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))) {
        return LoadErrorKind::cancelled;
    }
    // This must stay above the domain test further down, which would take any G_IO_ERROR for a
    // plain network failure. A cancelled connection with ownerStopped false ends here as
    // noResponse; the same error with it true has already returned as cancelled.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return LoadErrorKind::noResponse;
    if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
        return LoadErrorKind::interruptedByPolicy;
    }
    if (error->domain == WEBKIT_NETWORK_ERROR || error->domain == G_IO_ERROR || error->domain == G_RESOLVER_ERROR ||
        error->domain == SOUP_SESSION_ERROR) {
        return LoadErrorKind::network;
    }
    return LoadErrorKind::other;
}

NavigationType navigationType(WebKitNavigationType type) {
    switch (type) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: return NavigationType::linkActivated;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED: return NavigationType::formSubmitted;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD: return NavigationType::backForward;
    case WEBKIT_NAVIGATION_TYPE_RELOAD: return NavigationType::reload;
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED: return NavigationType::formResubmitted;
    // This case and a value that has no case of its own both leave the switch and are reported as
    // other.
    case WEBKIT_NAVIGATION_TYPE_OTHER: break;
    }
    return NavigationType::other;
}

NavigationAction actionRecord(WebKitNavigationAction* action, bool newWindow) {
    NavigationAction record;
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    // An action without a request gives an empty URL rather than a failure.
    record.url = text(request ? webkit_uri_request_get_uri(request) : nullptr);
    record.type = navigationType(webkit_navigation_action_get_navigation_type(action));
    record.userGesture = webkit_navigation_action_is_user_gesture(action);
    record.redirect = webkit_navigation_action_is_redirect(action);
    record.newWindow = newWindow;
    record.targetFrameName = text(webkit_navigation_action_get_frame_name(action));
    return record;
}

NavigationResponse responseRecord(WebKitResponsePolicyDecision* decision) {
    NavigationResponse record;
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
    record.url = text(webkit_uri_response_get_uri(response));
    record.isMainFrameMainResource = webkit_response_policy_decision_is_main_frame_main_resource(decision);
    record.mimeType = text(webkit_uri_response_get_mime_type(response));
    record.canShowMimeType = webkit_response_policy_decision_is_mime_type_supported(decision);
    record.statusCode = static_cast<int>(webkit_uri_response_get_status_code(response));
    // Headers exist for HTTP responses only; for other schemes the disposition keeps its default.
    if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
        record.contentDisposition = text(soup_message_headers_get_one(headers, "Content-Disposition"));
    }
    return record;
}

// Gives the engine its one answer to a policy question. A value outside the three cases falls out
// of the switch and is treated as a cancel, so the decision is not left open.
void apply(WebKitPolicyDecision* decision, PolicyDecision answer) {
    switch (answer) {
    case PolicyDecision::allow: webkit_policy_decision_use(decision); return;
    case PolicyDecision::download: webkit_policy_decision_download(decision); return;
    case PolicyDecision::cancel: webkit_policy_decision_ignore(decision); return;
    }
    webkit_policy_decision_ignore(decision);
}

// Turns a script value into JSON by way of its JSON text. A null value, a value that has no JSON
// text and text that does not parse all come out as JSON null, so a caller cannot tell these apart
// from a script that returned null.
nlohmann::json jsonOf(JSCValue* value) {
    if (!value) return nullptr;
    char* json = jsc_value_to_json(value, 0);
    if (!json) return nullptr;
    auto parsed = base::parseJson(json);
    g_free(json);
    return parsed ? std::move(*parsed) : nlohmann::json();
}

// Guards the names that callJavaScript() pastes into script source as well as passing as argument
// names. "$el" and "item_2" pass; "", "2nd" and "a-b" do not. The casts to unsigned char matter
// because the <cctype> functions are undefined for negative values, which bytes of non-ASCII text
// can be.
bool isIdentifier(const std::string& name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
    for (unsigned char c : name) {
        if (!std::isalnum(c) && c != '_' && c != '$') return false;
    }
    return true;
}

// The outcome of a script call: its JSON value, or the reason it has none.
void finishScript(base::Promise<nlohmann::json>& promise, JSCValue* value, GError* error) {
    // Takes over both the error and the value and releases whichever it was given. The cancelled
    // code is what the destructor's g_cancellable_cancel() produces, so it is reported as a view
    // that is gone and not as a fault in the script.
    if (error) {
        const bool gone = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        promise.reject(webViewError(gone ? WebViewError::gone : WebViewError::script, text(error->message)));
        g_error_free(error);
        return;
    }
    promise.resolve(jsonOf(value));
    if (value) g_object_unref(value);
}

WebKitFindOptions findFlags(const FindOptions& options) {
    // Combining C enum values with | gives an int in C++, so the flags are gathered in one and
    // cast back at the end.
    int flags = WEBKIT_FIND_OPTIONS_NONE;
    if (options.backwards) flags |= WEBKIT_FIND_OPTIONS_BACKWARDS;
    if (options.caseInsensitive) flags |= WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE;
    if (options.wrapAround) flags |= WEBKIT_FIND_OPTIONS_WRAP_AROUND;
    return static_cast<WebKitFindOptions>(flags);
}

}  // namespace

std::shared_ptr<GtkWebView> GtkWebView::make(std::shared_ptr<GtkWebContext> context,
                                             const WebViewConfiguration& configuration, GtkWebView* opener) {
    // The signals are connected once a shared_ptr owns the object, because handlers such as
    // terminatedSignal() call weak_from_this(), which yields an empty pointer while the
    // constructor is still running.
    std::shared_ptr<GtkWebView> view(new GtkWebView(std::move(context), configuration, opener));
    view->connectSignals();
    return view;
}

GtkWebView::GtkWebView(std::shared_ptr<GtkWebContext> context, const WebViewConfiguration& configuration,
                       GtkWebView* opener)
    : context_(std::move(context)), configuration_(configuration) {
    WebKitSettings* settings = webkit_settings_new();
    if (!configuration_.applicationName.empty()) {
        // The engine appends "name/version" itself.
        const auto& application = configuration_.applicationName;
        const auto slash = application.find('/');
        // "Browser/1.2" splits into "Browser" and "1.2". Without a slash, find() gives npos,
        // substr(0, npos) keeps the whole text as the name, and the empty version is passed on as
        // null.
        const std::string name = application.substr(0, slash);
        const std::string version = slash == std::string::npos ? "" : application.substr(slash + 1);
        webkit_settings_set_user_agent_with_application_details(settings, name.c_str(),
                                                                version.empty() ? nullptr : version.c_str());
    }
    webkit_settings_set_enable_fullscreen(settings, TRUE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, TRUE);

    // Each view gets a content manager of its own, related views included; what a related view
    // shares with its opener is the bridge configuration.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (opener) {
        // A related view shares the opener's web process and network session; the engine insists
        // that the view it gets for a new window was made this way. It joins its opener's bridge
        // family, since its first page runs with the opener's user content manager.
        opener_ = opener->view_;
        bridge_ = opener->bridge_;
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener->view_,
                                             "user-content-manager", content, "settings", settings, nullptr));
    } else {
        WebKitNetworkSession* session = nullptr;
        if (configuration_.websiteData == WebsiteData::ephemeral) {
            // An ephemeral session comes with a reference that this view owns and drops in its
            // destructor. The persistent one belongs to the context, so ownSession_ stays unset
            // for it.
            ownSession_ = context_->newEphemeralSession();
            session = ownSession_;
        } else {
            session = context_->persistentSession();
        }
        bridge_ = std::make_shared<GtkBridgeConfiguration>();
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_->webContext(),
                                             "network-session", session, "user-content-manager", content,
                                             "settings", settings, nullptr));
    }
    // A new widget starts with a floating reference. Sinking it makes this object a real owner, so
    // the view survives being taken out of a container and is released by the unref in the
    // destructor.
    g_object_ref_sink(view_);
    g_object_unref(settings);
    // The bridge knows its members by content manager and page id. The id can change later, and
    // pageIdSignal() then passes the new one on under this same member handle.
    bridgeMember_ = bridge_->join(content, webkit_web_view_get_page_id(view_), configuration_.bridgeHandlers);
    g_object_unref(content);
    // Stored without a destroy function, since the widget does not own this object. The destructor
    // must therefore clear it, or a widget that lives on would lead fromWebKitView() to freed
    // memory.
    g_object_set_qdata(G_OBJECT(view_), ownerQuark(), this);
    // One cancellable serves the script and snapshot calls of this view, so a single cancel in the
    // destructor ends them together.
    cancellable_ = g_cancellable_new();
}

GtkWebView::~GtkWebView() {
    // Teardown runs from the outside in: callbacks are cut off first, then waiting tasks are
    // failed, and view_ is released near the end because the steps before it still use the widget.
    if (pressDevice_) g_object_unref(pressDevice_);
    // The widget may outlive this object; its controllers must not call back into it.
    for (GtkEventController* controller : {motion_, pointer_}) {
        if (controller) gtk_widget_remove_controller(GTK_WIDGET(view_), controller);
    }
    // Script and snapshot callbacks still in flight then fail as "gone"; they never touch this object.
    g_cancellable_cancel(cancellable_);
    // Matches on the user data, which is why connectSignals() passes this same pointer for its
    // handlers. The find controller is a separate object and needs its own call.
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_find_controller(view_), this);
    g_object_set_qdata(G_OBJECT(view_), ownerQuark(), nullptr);
    // The find handlers are disconnected by now, so no signal could complete these promises any
    // more. Without the rejection their callers would wait forever.
    for (auto& step : findSteps_) step.reject(webViewError(WebViewError::gone, "The web view was closed."));
    for (auto& count : matchCounts_) count.reject(webViewError(WebViewError::gone, "The web view was closed."));
    g_object_unref(cancellable_);
    // The bridge configuration may be shared with the opener or with children, so this ends just
    // this view's membership and leaves the others in place.
    bridge_->leave(bridgeMember_);
    g_object_unref(view_);
    if (ownSession_) g_object_unref(ownSession_);
}

// Gives null for a null view, for a view that no GtkWebView made, and for one whose GtkWebView has
// been destroyed. The session's download handler relies on this to recognise a download without an
// owner.
GtkWebView* GtkWebView::fromWebKitView(WebKitWebView* view) {
    if (!view) return nullptr;
    return static_cast<GtkWebView*>(g_object_get_qdata(G_OBJECT(view), ownerQuark()));
}

void GtkWebView::connectSignals() {
    // The handlers get a raw pointer and hold no reference, so a connected signal does not keep
    // the object alive. A signal added on another object needs its own disconnect in the
    // destructor.
    gpointer self = this;
    g_signal_connect(view_, "load-changed", G_CALLBACK(loadChangedSignal), self);
    g_signal_connect(view_, "load-failed", G_CALLBACK(loadFailedSignal), self);
    g_signal_connect(view_, "load-failed-with-tls-errors", G_CALLBACK(tlsErrorsSignal), self);
    g_signal_connect(view_, "notify::title", G_CALLBACK(titleSignal), self);
    g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(responsiveSignal), self);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(decidePolicySignal), self);
    g_signal_connect(view_, "create", G_CALLBACK(createSignal), self);
    g_signal_connect(view_, "close", G_CALLBACK(closeSignal), self);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(scriptDialogSignal), self);
    g_signal_connect(view_, "permission-request", G_CALLBACK(permissionSignal), self);
    g_signal_connect(view_, "run-file-chooser", G_CALLBACK(fileChooserSignal), self);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(terminatedSignal), self);
    g_signal_connect(view_, "user-message-received", G_CALLBACK(userMessageSignal), self);
    g_signal_connect(view_, "notify::page-id", G_CALLBACK(pageIdSignal), self);
    g_signal_connect(view_, "realize", G_CALLBACK(realizeSignal), self);
    g_signal_connect(view_, "context-menu", G_CALLBACK(contextMenuSignal), self);
    // Remembers where the pointer last was, in view coordinates, because the context-menu signal
    // brings no position that contextMenuSignal() could use. The widget takes ownership of the
    // controller when it is added, so motion_ is a borrowed pointer kept for removal.
    GtkEventController* motion = motion_ = gtk_event_controller_motion_new();
    g_signal_connect(motion, "motion", G_CALLBACK(+[](GtkEventControllerMotion*, double x, double y, gpointer data) {
                         auto* view = static_cast<GtkWebView*>(data);
                         view->pointerX_ = x;
                         view->pointerY_ = y;
                     }),
                     self);
    gtk_widget_add_controller(GTK_WIDGET(view_), motion);
    // Raw events, seen before the engine's own gestures and never taken from them.
    GtkEventController* pointer = pointer_ = gtk_event_controller_legacy_new();
    gtk_event_controller_set_propagation_phase(pointer, GTK_PHASE_CAPTURE);
    g_signal_connect(pointer, "event", G_CALLBACK(pointerEvent), self);
    gtk_widget_add_controller(GTK_WIDGET(view_), pointer);
    WebKitFindController* finder = webkit_web_view_get_find_controller(view_);
    g_signal_connect(finder, "found-text", G_CALLBACK(foundTextSignal), self);
    g_signal_connect(finder, "failed-to-find-text", G_CALLBACK(notFoundSignal), self);
    g_signal_connect(finder, "counted-matches", G_CALLBACK(countedSignal), self);
}

// --- Pages --------------------------------------------------------------------------------------

void GtkWebView::loadUrl(const std::string& url) {
    // Remembered until the next load starts, where loadChangedSignal() compares it with the
    // starting URL to tell the owner's load from one the page began.
    ownerRequested_ = url;
    // A loopback server's certificate is fetched while the engine starts its processes, so that
    // the navigation it asks about next is not held up by the fetch.
    context_->prepareLoopbackTrust(webkit_web_view_get_network_session(view_), url, [] {});
    webkit_web_view_load_uri(view_, url.c_str());
}

void GtkWebView::loadHtml(const std::string& html, const std::string& baseUrl) {
    // An HTML load requests no address. Leaving an earlier one here could make a start with the
    // same URL pass for the owner's request.
    ownerRequested_.clear();
    webkit_web_view_load_html(view_, html.c_str(), baseUrl.empty() ? nullptr : baseUrl.c_str());
}

void GtkWebView::reload() {
    webkit_web_view_reload(view_);
}
// The flag is raised before the engine is told to stop, so a failure reported during that call
// already counts as the owner's. With no load running it stays down; otherwise a later connection
// that was given up on would be classified as cancelled.
void GtkWebView::stopLoading() {
    // The stopped load reports its end later, often after the owner has started the next one.
    if (webkit_web_view_is_loading(view_)) ownerStopped_ = true;
    webkit_web_view_stop_loading(view_);
}
std::string GtkWebView::url() const { return text(webkit_web_view_get_uri(view_)); }
std::string GtkWebView::title() const { return text(webkit_web_view_get_title(view_)); }
bool GtkWebView::isLoading() const { return webkit_web_view_is_loading(view_); }
double GtkWebView::zoom() const { return webkit_web_view_get_zoom_level(view_); }
void GtkWebView::setUnderPageColour(Colour colour) {
    // Scales 0 to 255 channels to the 0 to 1 range GDK uses: 255 becomes 1.0 and 51 becomes 0.2.
    // The alpha is fixed at 1, so the colour is opaque.
    const GdkRGBA rgba{colour.red / 255.0f, colour.green / 255.0f, colour.blue / 255.0f, 1.0f};
    webkit_web_view_set_background_color(view_, &rgba);
}

// Calls a copy of the callback, so the function stays alive even if the owner replaces it or drops
// the view while it runs. The load handlers make this their last step and do not touch the object
// afterwards; keep it so when adding code.
void GtkWebView::emitLoadEvent(LoadEvent event) {
    if (auto callback = onLoadEvent) callback(event);
}

void GtkWebView::loadChangedSignal(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    switch (event) {
    case WEBKIT_LOAD_STARTED: {
        // A start wipes what the previous load left behind. A leftover loadFailed_ would swallow
        // this load's "finished", and a leftover tlsRefused_ would make an unrelated failure look
        // like a certificate problem.
        self->loadFailed_ = false;
        self->tlsRefused_ = false;
        self->tlsRetry_.clear();  // a newer load replaces a retry still waiting for the window
        // Counts starts so that a retry waiting in the main loop can notice that another load
        // began after it was posted.
        ++self->loadStarts_;
        self->webProcessRunning_ = true;
        const std::string url = text(webkit_web_view_get_uri(view));
        // Keeps the URL when this load is the one the owner asked for, and is empty for a load the
        // page began. The commit case uses it to recognise a request that ended on an empty page.
        self->ownerStarted_ = url == self->ownerRequested_ ? url : std::string();
        self->ownerRequested_.clear();
        // The retry of a load the engine cancelled on its own continues that load for the owner.
        if (!self->ownRetry_.empty() && url == std::exchange(self->ownRetry_, std::string())) return;
        self->emitLoadEvent({LoadEventKind::started, url, std::nullopt});
        return;
    }
    case WEBKIT_LOAD_REDIRECTED:
        return;
    case WEBKIT_LOAD_COMMITTED: {
        // From here on retryCancelledFirstLoad() declines, since its retry is meant for a view
        // that has not shown anything yet.
        self->everCommitted_ = true;
        self->ownerStopped_ = false;
        const std::string url = text(webkit_web_view_get_uri(view));
        // The exchange uses up the request, so one load can be reported as refused at most once.
        // An about:blank that the owner asked for itself carries no port, so refusedByEngine()
        // returns false and the commit is reported as usual.
        if (url == "about:blank" && self->refusedByEngine(std::exchange(self->ownerStarted_, std::string()))) return;
        self->emitLoadEvent({LoadEventKind::committed, url, std::nullopt});
        return;
    }
    case WEBKIT_LOAD_FINISHED:
        self->ownerStopped_ = false;
        // The engine reports every failure as finished too; the failure was the load's last word.
        if (self->loadFailed_) {
            // The mark covers a single "finished". Clearing it here lets the next load report its
            // own end.
            self->loadFailed_ = false;
            return;
        }
        self->emitLoadEvent({LoadEventKind::finished, text(webkit_web_view_get_uri(view)), std::nullopt});
        return;
    }
}

gboolean GtkWebView::loadFailedSignal(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    // Handled here in every case, so the engine never shows its own error page.
    if (self->loadFailed_) return TRUE;
    // Set before the retry is considered, because the "finished" that follows this failure must be
    // swallowed whether the load is retried or reported.
    self->loadFailed_ = true;
    if (self->retryCancelledFirstLoad(uri, error)) return TRUE;
    LoadError failure;
    // Both flags are read and cleared in one step, so they describe this failure and do not colour
    // the next one.
    failure.kind = classify(error, std::exchange(self->tlsRefused_, false), std::exchange(self->ownerStopped_, false));
    failure.message = text(error ? error->message : nullptr);
    // Joins the domain's name and the number: a cancelled GIO operation gives "g-io-error-quark
    // 19". The number alone would be ambiguous, since each domain counts its own codes.
    if (error) failure.code = text(g_quark_to_string(error->domain)) + " " + std::to_string(error->code);
    self->emitLoadEvent({LoadEventKind::failed, text(uri), std::move(failure)});
    return TRUE;
}

gboolean GtkWebView::tlsErrorsSignal(WebKitWebView* view, const char* uri, GTlsCertificate* certificate,
                                     GTlsCertificateFlags, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    // True means the session has just been told to accept this certificate. A second refusal of
    // the same certificate for that host gives false and goes down the failure path, which keeps
    // the retry from looping.
    if (self->context_->acceptLoopbackCertificate(webkit_web_view_get_network_session(view), uri, certificate)) {
        // The refused attempt still ends with the engine's "finished"; the retry, started once the
        // engine is done with this one, is the load now.
        self->loadFailed_ = true;
        self->tlsRetry_ = uri;
        // A realized view can retry at once. For one that is not, tlsRetry_ keeps the address
        // until realizeSignal() picks it up or a newer load clears it.
        if (gtk_widget_get_realized(GTK_WIDGET(view))) self->retryAfterTls();
        return TRUE;
    }
    // Returning FALSE lets the engine carry on with its failure report; the flag makes
    // loadFailedSignal() classify that report as tls.
    self->tlsRefused_ = true;
    return FALSE;
}

bool GtkWebView::refusedByEngine(const std::string& requested) {
    // WebKit shows an empty page instead of a load to a port it never connects to, and reports no
    // failure; a load the owner asked for with an explicit port that ends there was refused so.
    GUri* uri = requested.empty() ? nullptr : g_uri_parse(requested.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return false;
    const std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
    // The port is -1 when the URL does not write one. It has to be read before the unref, like the
    // scheme, which is copied for the same reason.
    const bool portGiven = g_uri_get_port(uri) > 0;
    g_uri_unref(uri);
    if ((scheme != "https" && scheme != "http") || !portGiven) return false;
    loadFailed_ = true;  // its "finished" is not the owner's
    LoadError failure;
    failure.kind = LoadErrorKind::refused;
    failure.message = restrictedPortMessage;
    // Composed in the same "domain number" form as in loadFailedSignal(), so the owner can handle
    // both failures alike although the engine raised no error here.
    failure.code = text(g_quark_to_string(WEBKIT_POLICY_ERROR)) + " " +
                   std::to_string(WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT);
    emitLoadEvent({LoadEventKind::failed, requested, std::move(failure)});
    return true;
}

// Retries a view's first load when the connection was cancelled without the owner asking. It
// applies once per view and just before anything has committed; true means the failure is to be
// kept from the owner.
bool GtkWebView::retryCancelledFirstLoad(const char* uri, const GError* error) {
    if (everCommitted_ || ownerStopped_ || firstLoadRetried_ || !uri) return false;
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return false;
    // Set before the retry is posted, so a second cancellation is reported as a failure and cannot
    // start an endless series.
    firstLoadRetried_ = true;
    // A load started meanwhile (the page or the owner navigated) is the load now.
    base::mainLoop().post([alive = weak_from_this(), retry = std::string(uri), starts = loadStarts_] {
        auto view = alive.lock();
        // The retry is dropped if the view is gone, if another load has started since, or if the
        // owner has stopped loading; each of these outranks repeating the old address.
        if (!view || view->loadStarts_ != starts || view->ownerStopped_) return;
        view->loadUrl(retry);
        view->ownRetry_ = retry;
    });
    return true;
}

void GtkWebView::retryAfterTls() {
    if (tlsRetry_.empty()) return;
    // The exchange empties tlsRetry_ as the task is made, so a realize signal that arrives before
    // the task runs finds nothing and does not post a second load. The weak pointer covers a view
    // destroyed in between.
    base::mainLoop().post([alive = weak_from_this(), retry = std::exchange(tlsRetry_, std::string())] {
        if (auto view = alive.lock()) view->loadUrl(retry);
    });
}

void GtkWebView::realizeSignal(GtkWidget*, gpointer data) {
    // WebKit 2.50 crashes on this retry in a view that was never shown, so it waits for the window.
    static_cast<GtkWebView*>(data)->retryAfterTls();
}

void GtkWebView::titleSignal(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (auto callback = self->onTitleChanged) callback(self->title());
}

// Keeps the bridge's record of this member in step when the engine gives the view another page id;
// the id handed over in the constructor would otherwise go stale.
void GtkWebView::pageIdSignal(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    self->bridge_->movePage(self->bridgeMember_, webkit_web_view_get_page_id(self->view_));
}

void GtkWebView::responsiveSignal(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (auto callback = self->onResponsivenessChanged) callback(self->isWebProcessResponsive());
}

// --- Decisions ------------------------------------------------------------------------------------

gboolean GtkWebView::decidePolicySignal(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    // Without a callback from the owner the question is answered with allow.
    PolicyDecision answer = PolicyDecision::allow;
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        auto record = actionRecord(webkit_navigation_policy_decision_get_navigation_action(navigation),
                                   type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION);
        // The web process reports a link its main frame follows just before the engine asks about it.
        if (!record.newWindow) {
            // Taken out of the member so that one reported link serves one question. If it stayed,
            // a later navigation to the same address could pass for a main-frame click.
            const std::string link = std::exchange(self->mainFrameLink_, std::string());
            // True just for a followed link whose address equals the reported one. A link to /a
            // reported by the web process, followed by a question about /b, leaves it false, as
            // does a form, a reload or a redirect of another type.
            record.mainFrame = record.type == NavigationType::linkActivated && !link.empty() && link == record.url;
        }
        if (auto decide = self->decideNavigation) answer = decide(record);
        // A cancelled navigation leaves before the certificate fetch, so the server is not
        // contacted for a load that will not happen.
        if (answer == PolicyDecision::cancel) break;
        // Any frame's load of a loopback server waits until that server's certificate is judged.
        g_object_ref(decision);
        self->context_->prepareLoopbackTrust(webkit_web_view_get_network_session(self->view_), record.url,
                                             [decision, answer] {
                                                 apply(decision, answer);
                                                 g_object_unref(decision);
                                             });
        // TRUE tells the engine that the decision is being taken care of, even while the answer is
        // still pending. For other addresses the lambda has already run by now.
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        const auto record = responseRecord(WEBKIT_RESPONSE_POLICY_DECISION(decision));
        if (auto decide = self->decideResponse) answer = decide(record);
        break;
    }
    }
    apply(decision, answer);
    return TRUE;
}

GtkWidget* GtkWebView::createSignal(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    // A copy, because the owner may replace the callback or close this view from inside it. For
    // the same reason a weak pointer is checked after the call, before self is used again.
    auto create = self->onCreateChild;
    if (!create) return nullptr;
    const auto alive = self->weak_from_this();
    auto child = create(actionRecord(action, true));
    // Null tells the engine that no window opens. That is the answer when the owner declines and
    // when this view was destroyed during the callback.
    if (!child || alive.expired()) return nullptr;
    auto* made = dynamic_cast<GtkWebView*>(child.get());
    // The child must have been made with this view as its opener, as createChild() does. A view
    // made in any other way is not related to this one, and the engine would not take it for the
    // new window.
    if (!made || made->opener_ != self->view_) return nullptr;
    // The engine takes a reference of its own; the child object keeps its own.
    return GTK_WIDGET(made->view_);
}

void GtkWebView::closeSignal(WebKitWebView*, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (auto callback = self->onCloseRequested) callback();
}

gboolean GtkWebView::scriptDialogSignal(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    ScriptDialog record;
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT: record.kind = ScriptDialogKind::alert; break;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM: record.kind = ScriptDialogKind::confirm; break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
        record.kind = ScriptDialogKind::prompt;
        record.defaultText = text(webkit_script_dialog_prompt_get_default_text(dialog));
        break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM: record.kind = ScriptDialogKind::beforeUnload; break;
    }
    record.message = text(webkit_script_dialog_get_message(dialog));

    // An answer given before the callback returns is left for the engine to deliver when it lets the
    // dialog go; a later one closes the dialog itself.
    webkit_script_dialog_ref(dialog);
    // Shared with the reply, which the owner may keep long after this function and its locals are
    // gone.
    auto answeringNow = std::make_shared<bool>(true);
    const ScriptDialogKind kind = record.kind;
    std::optional<ScriptDialogReply> reply;
    reply.emplace(
        [dialog, kind, answeringNow](bool accepted, std::string answer) {
            // Each kind has its own way of being answered: confirm and beforeunload record yes or
            // no, and a prompt records its text when accepted. A dismissed prompt sets nothing, so
            // the page receives null, and an alert has nothing to record.
            if (kind == ScriptDialogKind::confirm || kind == ScriptDialogKind::beforeUnload) {
                webkit_script_dialog_confirm_set_confirmed(dialog, accepted);
            } else if (kind == ScriptDialogKind::prompt && accepted) {
                webkit_script_dialog_prompt_set_text(dialog, answer.c_str());
            }
            // A late answer finds the flag false and has to close the dialog, since the engine is
            // no longer waiting for this handler to return. The unref balances the reference taken
            // above, so the reply must run once.
            if (!*answeringNow) webkit_script_dialog_close(dialog);
            webkit_script_dialog_unref(dialog);
        },
        kind == ScriptDialogKind::beforeUnload);
    if (auto callback = self->onScriptDialog) callback(record, *reply);
    // This has to come before answeringNow turns false. An answer given during the reset then
    // counts as immediate and leaves the closing to the engine.
    reply.reset();  // a reply neither answered nor kept answers now
    *answeringNow = false;
    return TRUE;
}

gboolean GtkWebView::permissionSignal(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    PermissionRequest record;
    // A request of a type not listed here keeps the record's default kind and is still put to the
    // owner.
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        record.kind = PermissionKind::mediaCapture;
        record.audio = webkit_user_media_permission_is_for_audio_device(media);
        record.video = webkit_user_media_permission_is_for_video_device(media);
    } else if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
        record.kind = PermissionKind::geolocation;
    } else if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
        record.kind = PermissionKind::notifications;
    }
    // The owner may answer long after the signal is over. The reply holds this reference and gives
    // it up once it has allowed or denied the request.
    g_object_ref(request);
    PermissionReply reply([request](bool allowed) {
        if (allowed) {
            webkit_permission_request_allow(request);
        } else {
            webkit_permission_request_deny(request);
        }
        g_object_unref(request);
    });
    if (auto callback = self->onPermissionRequest) callback(record, std::move(reply));
    return TRUE;
}

gboolean GtkWebView::fileChooserSignal(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    FileChooserRequest record;
    record.multiple = webkit_file_chooser_request_get_select_multiple(request);
    g_object_ref(request);
    FileChooserReply reply([request](std::optional<std::vector<std::string>> paths) {
        // Both no list and an empty list cancel the request, so the page is told that nothing was
        // chosen.
        if (paths && !paths->empty()) {
            // The engine wants a null-terminated array. The entries point into the strings of
            // paths, which live until the call below has returned.
            std::vector<const char*> files;
            for (const auto& path : *paths) files.push_back(path.c_str());
            files.push_back(nullptr);
            webkit_file_chooser_request_select_files(request, files.data());
        } else {
            webkit_file_chooser_request_cancel(request);
        }
        g_object_unref(request);
    });
    if (auto callback = self->onFileChooser) callback(record, std::move(reply));
    return TRUE;
}

void GtkWebView::terminatedSignal(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    // Crashed is the starting value, so it also stands for any reason that the two tests below do
    // not name.
    WebProcessTermination termination = WebProcessTermination::crashed;
    if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) termination = WebProcessTermination::exceededMemoryLimit;
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) termination = WebProcessTermination::terminatedByApi;
    // Lowered at once and not in the posted task, so that terminateWebProcess() already returns
    // false before the owner has been told.
    self->webProcessRunning_ = false;
    // The engine reports an end it was asked for from inside that request, when the view cannot
    // load yet; the owner hears of it once the engine is done with it.
    base::mainLoop().post([alive = self->weak_from_this(), termination] {
        auto view = alive.lock();
        if (!view) return;
        if (auto callback = view->onWebProcessTerminated) callback(termination);
    });
}

// --- Bridge -----------------------------------------------------------------------------------------

gboolean GtkWebView::userMessageSignal(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    const std::string name = text(webkit_user_message_get_name(message));
    if (name == protocol::mainFrameLinkMessageName) {
        GVariant* parameters = webkit_user_message_get_parameters(message);
        const char* href = nullptr;
        // The type is checked first because g_variant_get() requires a matching format. "&s"
        // borrows the string from the message, and text() copies it before the message can go
        // away. A message of another shape leaves href null and so clears the stored link.
        if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::mainFrameLinkFormat))) {
            g_variant_get(parameters, "(&s)", &href);
        }
        static_cast<GtkWebView*>(data)->mainFrameLink_ = text(href);
        return TRUE;
    }
    // FALSE leaves messages with other names unhandled, for the engine's default treatment.
    if (name != protocol::postMessageName) return FALSE;
    static_cast<GtkWebView*>(data)->receiveBridgeMessage(message);
    return TRUE;
}

void GtkWebView::receiveBridgeMessage(WebKitUserMessage* message) {
    // The reply goes back through the message itself; a message sent without a reply ignores it.
    auto sendReply = [](WebKitUserMessage* to, bool ok, const std::string& content) {
        // An error text is the owner's and may be any bytes; a message carries UTF-8 only.
        gchar* valid = g_utf8_make_valid(content.data(), static_cast<gssize>(content.size()));
        // The new message starts with a floating reference that the send takes over, and the
        // variant inside it does the same, so the text is the one thing to free here.
        webkit_user_message_send_reply(
            to, webkit_user_message_new(protocol::replyMessageName, g_variant_new(protocol::replyFormat, ok, valid)));
        g_free(valid);
    };

    // The checks go from shape to name to body, and each failure ends the call. Past the first
    // check, the page is told of an error just when it asked for a reply.
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::postFormat))) {
        sendReply(message, false, BridgeReply::notAnswered);
        return;
    }
    const char* name = nullptr;
    const char* body = nullptr;
    gboolean replies = FALSE;
    gboolean mainFrame = FALSE;
    const char* frameUrl = nullptr;
    const char* protocolName = nullptr;
    const char* host = nullptr;
    guint16 port = 0;
    // The "&s" strings are borrowed from the message's parameters and must not be freed. They stay
    // valid while the message does, which covers this call.
    g_variant_get(parameters, "(&s&sbb&s&s&sq)", &name, &body, &replies, &mainFrame, &frameUrl, &protocolName, &host, &port);

    // The web process only posts the names this view configured; anything else is not passed on.
    bool known = false;
    for (const auto& handler : configuration_.bridgeHandlers) {
        // Both the name and the reply mode have to match. With a handler "save" that replies, a
        // post to "save" that expects no reply is unknown and is dropped without a word, as nobody
        // waits for an answer.
        if (handler.name == name && handler.replies == static_cast<bool>(replies)) known = true;
    }
    if (!known) {
        if (replies) sendReply(message, false, unknownHandler);
        return;
    }
    auto parsed = base::parseJson(body);
    if (!parsed) {
        if (replies) sendReply(message, false, bodyNotJson);
        return;
    }

    BridgeMessage record;
    record.name = name;
    record.body = std::move(*parsed);
    record.isMainFrame = mainFrame;
    record.frameUrl = frameUrl;
    // The origin is built from what the web process reported about the frame, so it describes the
    // sender and not the view's main page.
    record.frameOrigin = SecurityOrigin{protocolName, host, port};

    std::optional<BridgeReply> reply;
    if (replies) {
        // Keeps the message alive until the owner answers, which may be after the signal has
        // ended. The reply drops the reference after sending.
        g_object_ref(message);
        reply.emplace([message, sendReply](std::optional<nlohmann::json> result, std::string error) {
            if (result) {
                // A result travels as compact JSON text with ok set, an error as plain text with
                // ok unset. The error argument is ignored when there is a result.
                sendReply(message, true, base::dumpCompact(*result));
            } else {
                sendReply(message, false, error);
            }
            g_object_unref(message);
        });
    }
    // The record is passed with an empty optional when the page expects no answer, so the owner
    // can tell the two modes apart.
    if (auto callback = onBridgeMessage) callback(record, std::move(reply));
}

// --- Scripts ----------------------------------------------------------------------------------------

base::Task<nlohmann::json> GtkWebView::evaluateJavaScript(const std::string& script) {
    base::Promise<nlohmann::json> promise;
    webkit_web_view_evaluate_javascript(
        view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, cancellable_,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes ownership of the heap copy made below, so it is freed on every way out. The
            // callback uses the promise and the engine's view but not this object, which may
            // already be destroyed when it runs.
            std::unique_ptr<base::Promise<nlohmann::json>> promise(static_cast<base::Promise<nlohmann::json>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            finishScript(*promise, value, error);
        },
        new base::Promise<nlohmann::json>(promise));
    // The heap copy and this local promise share one outcome, so the task returned here completes
    // when the callback settles the copy.
    return promise.task();
}

base::Task<nlohmann::json> GtkWebView::callJavaScript(const std::string& functionBody, const nlohmann::json& arguments) {
    base::Promise<nlohmann::json> promise;
    // The arguments are matched to the script by name, so an array or a bare value has nothing to
    // offer and is rejected before the engine is involved.
    if (!arguments.is_object()) {
        promise.reject(webViewError(WebViewError::script, "The arguments of a script call must be a JSON object."));
        return promise.task();
    }
    // Each argument arrives as its JSON text and is decoded before the body runs, since the engine
    // passes only strings, numbers and dictionaries of them.
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    std::string body;
    for (const auto& [name, value] : arguments.items()) {
        if (!isIdentifier(name)) {
            // The builder owns the entries added so far. They have to be cleared on this early way
            // out, since g_variant_builder_end() will not be reached.
            g_variant_builder_clear(&builder);
            promise.reject(webViewError(WebViewError::script, "“" + name + "” cannot name a script argument."));
            return promise.task();
        }
        // For {"id": 5, "tag": "x"} the engine passes the strings 5 and "x", quotes included, and
        // the body begins with id = JSON.parse(id); and tag = JSON.parse(tag); so the script sees
        // the number 5 and the text x.
        g_variant_builder_add(&builder, "{sv}", name.c_str(), g_variant_new_string(base::dumpCompact(value).c_str()));
        body += name + " = JSON.parse(" + name + ");\n";
    }
    // The caller's code follows the decoding lines, so line numbers in script errors are shifted
    // by one for each argument.
    body += functionBody;
    webkit_web_view_call_async_javascript_function(
        view_, body.data(), static_cast<gssize>(body.size()), g_variant_builder_end(&builder), nullptr, nullptr,
        cancellable_,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<base::Promise<nlohmann::json>> promise(static_cast<base::Promise<nlohmann::json>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            finishScript(*promise, value, error);
        },
        new base::Promise<nlohmann::json>(promise));
    return promise.task();
}

// --- Find -------------------------------------------------------------------------------------------

base::Task<bool> GtkWebView::find(const std::string& text, FindOptions options) {
    base::Promise<bool> promise;
    if (text.empty()) {
        // An empty text is answered here as not found; nothing is queued and a running search is
        // left as it is.
        promise.resolve(false);
        return promise.task();
    }
    // Queued before the engine is asked, so that a result signal finds its promise. Results carry
    // no identification and are matched to the queue in order, oldest first.
    findSteps_.push_back(promise);
    webkit_find_controller_search(webkit_web_view_get_find_controller(view_), text.c_str(), findFlags(options),
                                  G_MAXUINT);
    return promise.task();
}

base::Task<bool> GtkWebView::findStep(void (*step)(WebKitFindController*)) {
    base::Promise<bool> promise;
    WebKitFindController* finder = webkit_web_view_get_find_controller(view_);
    // The engine keeps the text of the last search. Null or empty means there is nothing to step
    // through, and the step is answered with false without entering the queue.
    const char* searched = webkit_find_controller_get_search_text(finder);
    if (!searched || !*searched) {
        // Stepping needs a search first.
        promise.resolve(false);
        return promise.task();
    }
    // Steps share the queue with find(), because both are answered by the same found and not-found
    // signals.
    findSteps_.push_back(promise);
    step(finder);
    return promise.task();
}

base::Task<bool> GtkWebView::findNext() { return findStep(webkit_find_controller_search_next); }
base::Task<bool> GtkWebView::findPrevious() { return findStep(webkit_find_controller_search_previous); }

base::Task<unsigned> GtkWebView::countMatches(const std::string& text, FindOptions options) {
    base::Promise<unsigned> promise;
    if (text.empty()) {
        promise.resolve(0u);
        return promise.task();
    }
    // Counts have a queue of their own: they are answered by counted-matches, so a count and a
    // search under way together do not take each other's result.
    matchCounts_.push_back(promise);
    webkit_find_controller_count_matches(webkit_web_view_get_find_controller(view_), text.c_str(), findFlags(options),
                                         G_MAXUINT);
    return promise.task();
}

void GtkWebView::finishFind() { webkit_find_controller_search_finish(webkit_web_view_get_find_controller(view_)); }

void GtkWebView::foundTextSignal(WebKitFindController*, guint, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    // A signal without a waiting promise is ignored, since front() on an empty queue is undefined.
    if (self->findSteps_.empty()) return;
    // The promise is taken out and the queue shortened before it is resolved, so code that reacts
    // by starting another search finds the queue in order.
    auto step = std::move(self->findSteps_.front());
    self->findSteps_.pop_front();
    step.resolve(true);
}

void GtkWebView::notFoundSignal(WebKitFindController*, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    // The same steps as for a found text, on the same queue; every search or step must use up one
    // entry whichever way it ends, or later answers would go to the wrong caller.
    if (self->findSteps_.empty()) return;
    auto step = std::move(self->findSteps_.front());
    self->findSteps_.pop_front();
    step.resolve(false);
}

void GtkWebView::countedSignal(WebKitFindController*, guint count, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (self->matchCounts_.empty()) return;
    // Moved out and popped before resolving, as with the search steps, so a new count can be
    // queued from the waiting code.
    auto counted = std::move(self->matchCounts_.front());
    self->matchCounts_.pop_front();
    counted.resolve(static_cast<unsigned>(count));
}

// --- Other --------------------------------------------------------------------------------------

base::Task<Snapshot> GtkWebView::snapshot() {
    base::Promise<Snapshot> promise;
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, cancellable_,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<base::Promise<Snapshot>> promise(static_cast<base::Promise<Snapshot>*>(data));
            GError* error = nullptr;
            GdkTexture* texture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            // No texture means failure. The error tells a view being destroyed from a picture that
            // could not be made, and the fixed text stands in when there is no message.
            if (!texture) {
                const bool gone = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
                promise->reject(webViewError(gone ? WebViewError::gone : WebViewError::snapshot,
                                             error && error->message ? error->message : "no image"));
                g_clear_error(&error);
                return;
            }
            Snapshot picture;
            picture.width = gdk_texture_get_width(texture);
            picture.height = gdk_texture_get_height(texture);
            GBytes* png = gdk_texture_save_to_png_bytes(texture);
            gsize size = 0;
            const auto* bytes = static_cast<const char*>(g_bytes_get_data(png, &size));
            // PNG data contains zero bytes, so the length is given explicitly; assigning it as a C
            // string would cut it at the first zero. The copy is made before the bytes are
            // released.
            picture.png.assign(bytes ? bytes : "", size);
            g_bytes_unref(png);
            g_object_unref(texture);
            promise->resolve(std::move(picture));
        },
        new base::Promise<Snapshot>(promise));
    return promise.task();
}

bool GtkWebView::terminateWebProcess() {
    // The flag rises with a load's start and falls when the process ends. A view that has loaded
    // nothing yet, or whose process has already ended, therefore returns false and no termination
    // callback follows from this call.
    if (!webProcessRunning_) return false;
    webkit_web_view_terminate_web_process(view_);
    return true;
}

bool GtkWebView::isWebProcessResponsive() const { return webkit_web_view_get_is_web_process_responsive(view_); }

void GtkWebView::startDownload(const std::string& url) {
    // The session's "download-started" hands the download to this view.
    WebKitDownload* download = webkit_web_view_download_uri(view_, url.c_str());
    if (download) g_object_unref(download);
}

// Reached from the session's download-started handler for downloads that belong to this view.
// Without a callback the download is cancelled, because nobody would choose where it is saved or
// follow it.
void GtkWebView::takeDownload(WebKitDownload* download) {
    auto followed = GtkWebViewDownload::follow(download);
    auto callback = onDownloadStarted;
    if (!callback) {
        followed->cancel();
        return;
    }
    callback(followed);
}

// Turns a position on the window's surface into one in this view. GTK places the widget tree at an
// offset inside the surface, so that is taken off first: 120 with an offset of 20 is 100 in the
// window, and 70 in a view that begins at 30. On false, x and y are unchanged.
bool GtkWebView::surfaceToView(double sx, double sy, double& x, double& y) const {
    GtkNative* native = gtk_widget_get_native(GTK_WIDGET(view_));
    if (!native) return false;
    double dx = 0, dy = 0;
    gtk_native_get_surface_transform(native, &dx, &dy);
    graphene_point_t in = GRAPHENE_POINT_INIT(float(sx - dx), float(sy - dy)), out;
    if (!gtk_widget_compute_point(GTK_WIDGET(native), GTK_WIDGET(view_), &in, &out)) return false;
    x = out.x;
    y = out.y;
    return true;
}

// The reverse of surfaceToView(): 70 in a view that begins at 30 is 100 in the window, and an
// offset of 20 makes it 120 on the surface. The offset is added last here because it was removed
// first there.
bool GtkWebView::viewToSurface(double x, double y, double& sx, double& sy) const {
    GtkNative* native = gtk_widget_get_native(GTK_WIDGET(view_));
    if (!native) return false;
    double dx = 0, dy = 0;
    gtk_native_get_surface_transform(native, &dx, &dy);
    graphene_point_t in = GRAPHENE_POINT_INIT(float(x), float(y)), out;
    if (!gtk_widget_compute_point(GTK_WIDGET(view_), GTK_WIDGET(native), &in, &out)) return false;
    sx = out.x + dx;
    sy = out.y + dy;
    return true;
}

gboolean GtkWebView::pointerEvent(GtkEventControllerLegacy*, GdkEvent* event, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    const GdkEventType type = gdk_event_get_event_type(event);
    double sx = 0, sy = 0, x = 0, y = 0;
    // Some events have no position, and an unrooted view has no native window to measure against.
    // Presses and drags need placed to be true; a release does not, so a followed press can still
    // end.
    const bool placed = gdk_event_get_position(event, &sx, &sy) && self->surfaceToView(sx, sy, x, y);
    if (type == GDK_BUTTON_PRESS && gdk_button_event_get_button(event) == GDK_BUTTON_PRIMARY && placed) {
        // GTK reports no click count; presses close in time and place count as one series.
        GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(self->view_));
        int doubleTime = 400, doubleDistance = 5;
        g_object_get(settings, "gtk-double-click-time", &doubleTime, "gtk-double-click-distance", &doubleDistance, nullptr);
        const guint32 time = gdk_event_get_time(event);
        // Compared with the previous press, not the first of the series. With a 400 ms limit,
        // presses on one spot at 1000, 1300 and 1650 count 1, 2 and 3, and one at 2100 comes 450
        // ms later and starts again at 1.
        const bool series = self->clickCount_ > 0 && time - self->lastPressTime_ <= guint32(doubleTime) &&
                            std::abs(x - self->lastPressX_) <= doubleDistance && std::abs(y - self->lastPressY_) <= doubleDistance;
        self->clickCount_ = series ? self->clickCount_ + 1 : 1;
        self->lastPressTime_ = time;
        self->lastPressX_ = x;
        self->lastPressY_ = y;

        const GdkModifierType state = gdk_event_get_modifier_state(event);
        PointerPress press{x, y, self->clickCount_, (state & GDK_SHIFT_MASK) != 0, (state & GDK_CONTROL_MASK) != 0,
                           (state & GDK_ALT_MASK) != 0, (state & (GDK_SUPER_MASK | GDK_META_MASK)) != 0};
        auto pressed = self->onPointerPressed;
        // The owner's answer decides whether the drag and release that follow are passed on.
        // Without a callback the press is not followed.
        self->followingPress_ = pressed && pressed(press);
        // The previous press's device is released before the new one is kept. It is held just for
        // a followed press, since beginFileDrag() needs the device that made it.
        if (self->pressDevice_) g_object_unref(self->pressDevice_);
        self->pressDevice_ = self->followingPress_ ? GDK_DEVICE(g_object_ref(gdk_event_get_device(event))) : nullptr;
    } else if (type == GDK_MOTION_NOTIFY && self->followingPress_ && placed) {
        if (auto dragged = self->onPointerDragged) dragged(x, y);
    } else if (type == GDK_BUTTON_RELEASE && gdk_button_event_get_button(event) == GDK_BUTTON_PRIMARY &&
               self->followingPress_) {
        // Cleared before the callback, so the press is already over if the owner reacts by
        // starting something new.
        self->followingPress_ = false;
        if (auto released = self->onPointerReleased) released();
    }
    return FALSE;  // the page sees every event
}

void GtkWebView::beginFileDrag(double x, double y, const std::string& iconName, base::Task<std::filesystem::path> file) {
    GtkNative* native = gtk_widget_get_native(GTK_WIDGET(view_));
    GdkSurface* surface = native ? gtk_native_get_surface(native) : nullptr;
    double sx = 0, sy = 0;
    // pressDevice_ is set by a press the owner chose to follow, so without one there is no drag.
    // Leaving here discards the file task unused.
    if (!surface || !pressDevice_ || !viewToSurface(x, y, sx, sy)) return;
    // The drag takes the pointer over from here on, so the owner gets no further dragged or
    // released callbacks for this press.
    followingPress_ = false;
    GdkContentProvider* content = newFileDragContent(std::move(file));
    GdkDrag* drag = gdk_drag_begin(surface, pressDevice_, content, GDK_ACTION_COPY, sx, sy);
    // The drag keeps its own reference to the content, so this one is dropped whether or not the
    // drag began.
    g_object_unref(content);
    if (!drag) return;
    // A 64-point picture of the type, centred on the press point.
    GtkWidget* picture = gtk_image_new_from_icon_name(iconName.c_str());
    gtk_image_set_pixel_size(GTK_IMAGE(picture), 64);
    gtk_drag_icon_set_child(GTK_DRAG_ICON(gtk_drag_icon_get_for_drag(drag)), picture);
    // Half of 64 in both directions, which puts the middle of the picture under the pointer.
    gdk_drag_set_hotspot(drag, 32, 32);
    // The drag ends once, finished or cancelled; the reference goes with whichever comes first.
    auto release = +[](GdkDrag* ended) {
        // The mark is kept on the drag itself because the view may be gone by the time it ends.
        // Without it, a drag that reports both signals would be released twice.
        if (g_object_get_data(G_OBJECT(ended), "quillon-drag-ended")) return;
        g_object_set_data(G_OBJECT(ended), "quillon-drag-ended", GINT_TO_POINTER(1));
        g_object_unref(ended);
    };
    // Connected swapped, so the handler gets the drag as its first argument whatever other
    // arguments the two signals carry.
    g_signal_connect_swapped(drag, "dnd-finished", G_CALLBACK(release), drag);
    g_signal_connect_swapped(drag, "cancel", G_CALLBACK(release), drag);
}

gboolean GtkWebView::contextMenuSignal(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    self->adjustContextMenu(menu, self->pointerX_, self->pointerY_);
    // FALSE lets the engine go on to show the menu with the changes made above.
    return FALSE;  // the engine shows the menu
}

void GtkWebView::adjustContextMenu(WebKitContextMenu* menu, double x, double y) {
    WebKitContextMenuItem* found = nullptr;
    guint position = 0;
    // The position is counted along with the items, so the replacement can go exactly where the
    // engine's own entry was.
    for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next, ++position) {
        auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
        if (webkit_context_menu_item_get_stock_action(entry) == WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK) {
            found = entry;
            break;
        }
    }
    if (!found) return;
    const auto decide = imageDownloadFor;
    // Asks the owner which image lies at this point. With no callback or no URL the engine's entry
    // is still removed, and nothing takes its place.
    const auto url = decide ? decide(x, y) : std::nullopt;
    webkit_context_menu_remove(menu, found);
    if (!url) return;

    struct Target {
        std::weak_ptr<GtkWebView> view;
        std::string url;
    };
    GSimpleAction* action = g_simple_action_new("quillon-download-image", nullptr);
    // The target is freed together with the signal connection, so it lives as long as the menu
    // entry can be activated. It holds the view weakly, and choosing the entry after the view has
    // closed does nothing.
    g_signal_connect_data(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                              const auto& target = *static_cast<Target*>(data);
                              if (auto view = target.view.lock()) view->startDownload(target.url);
                          }),
                          new Target{weak_from_this(), *url},
                          [](gpointer data, GClosure*) { delete static_cast<Target*>(data); }, GConnectFlags(0));
    WebKitContextMenuItem* replacement = webkit_context_menu_item_new_from_gaction(G_ACTION(action), downloadImageLabel, nullptr);
    // The menu item holds its own reference to the action, so the one from its creation can go.
    g_object_unref(action);
    // With the engine's entry at index 2, removing it moves the next item to 2, and inserting at 2
    // puts the replacement back in the old place.
    webkit_context_menu_insert(menu, replacement, static_cast<gint>(position));
}

std::shared_ptr<WebView> GtkWebView::createChild(const WebViewConfiguration& configuration) {
    // Passing this view as the opener is what makes the child related to it and lets
    // createSignal() accept it. The child shares the context but takes its own configuration.
    return make(context_, configuration, this);
}

GtkWidget* widgetOf(platform::WebView& view) {
    auto* gtkView = dynamic_cast<GtkWebView*>(&view);
    // Null when the view is another implementation of the interface. The widget is borrowed, so a
    // caller that wants to keep it beyond the view's life needs its own reference.
    return gtkView ? GTK_WIDGET(gtkView->webKitView()) : nullptr;
}

}  // namespace platform::gtk
