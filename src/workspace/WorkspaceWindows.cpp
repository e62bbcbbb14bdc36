/*
 * Keeps the lists of open stack windows and of the windows their pages opened, and connects each
 * new view to navigation policy, page bridge, dialogs, downloads and dictation. Requests from
 * menus, links and pages end in open or in raising a listed window; engine callbacks return
 * through weak pointers and find their window with pageOf. adopt has to run before restore, which
 * reads the flag it sets. windowClosed takes down what open set up, and the saved window list
 * follows as stack windows open, close or finish a load.
 */
#include "workspace/WorkspaceWindows.h"

#include <algorithm>
#include <utility>

#include "BuildSettings.h"
#include "base/Error.h"
#include "base/Xdg.h"
#include "diagnostics/ConnectivityDiagnostics.h"
#include "diagnostics/NativeDiagnostics.h"
#include "voice/MicrophoneConsent.h"
#include "voice/VoiceRecorders.h"
#include "workspace/PageBridge.h"
#include "workspace/WorkspaceAddress.h"

namespace workspace {

namespace {

// resumeArguments hands this to the next process and adopt looks for it. With it restore presents
// the selected stack's window; without it the windows are shown but none is presented.
constexpr const char* activateArgument = "--ternhollow-activate";
constexpr const char* originArgument = "--ternhollow-origin";

// Asks the page to open a session link in place; false when it lacks the globals or declines.
constexpr const char* followScript = R"JS(
const open = window.TernHollowOpenSessionLink;
const surfaces = window.TernHollowPlatformSurfaces;
if (typeof open !== "function" || !surfaces || !surfaces.sessionDestination(href, location.href)) {
  return false;
}
open(href);
return true;
)JS";

// The stack's workspace page: the origin with the path "workspace/".
base::Url workspacePage(const base::Url& origin) { return WorkspaceAddress::workspacePage(origin); }

// "?super_voice=1" matches, "?super_voice=0" and "?super_voice" do not. open decides by this
// query, so a super voice window saved with its address comes back as one after a relaunch.
bool isSuperVoiceRequest(const base::Url& url) {
    auto items = url.queryItems();
    if (!items) return false;
    return std::any_of(items->begin(), items->end(),
                       [](const base::QueryItem& item) { return item.name == "super_voice" && item.value == "1"; });
}

std::string hostOf(const std::optional<base::Url>& url) {
    return url && url->host() ? *url->host() : std::string();
}

// Passes pageUrl, the last committed page, because the engine's own address may already name the
// load that is being judged. The values are matched by position and must keep the order
// NavigationPolicy::View expects.
NavigationPolicy::View policyView(const WorkspaceWebView& view) {
    return {view.workspaceOrigin, view.isAuxiliary, view.isSuperVoice, view.pageUrl};
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here:
// openExternal has to copy platform.openUrl before platform is moved into platform_. The lambdas
// given to failures_ fetch the start-up watch, diagnostics and consent when they run, so passing
// them creates none of these.
WorkspaceWindows::WorkspaceWindows(std::string version, base::Defaults& defaults, Platform platform)
    : openExternal(platform.openUrl),
      version_(std::move(version)),
      store_(defaults),
      platform_(std::move(platform)),
      failures_(LoadFailures::Services{
          [this]() -> StartupWatch& { return startup(); },
          [this](const base::Url& url, const WorkspaceWebView& view) {
              return policy_.allowedInWindow(url, policyView(view));
          },
          [this](const base::Url& origin) {
              // The registry is only read here; a page's failure never creates it.
              if (!recorder_) return false;
              // The microphone counts as active for a page when its stack is recording, whichever
              // of the stack's windows began the recording.
              const auto origins = recorder_->recordingOrigins();
              return std::find(origins.begin(), origins.end(), origin) != origins.end();
          },
          [this](const base::Url& origin, bool microphoneActive, std::optional<base::Seconds> unresponsiveFor) {
              diagnostics().webProcessTerminated(origin, microphoneActive, unresponsiveFor);
          },
          [this](const WorkspaceWebView& view) { microphoneConsent().cancel(&view); },
          [this](const std::shared_ptr<WorkspaceWebView>& view, const std::string& url) {
              // False leaves the failure to the caller; true says that an effect of the policy has
              // taken its place. Without an address there is nothing to judge.
              if (url.empty()) return false;
              // Judged as the action that asked for it, the way its response would have been.
              const auto asked = view->navigations.asked(url);
              // With a noted action, its original address and whether a link started it are
              // judged. Without one the failing address itself is judged, as a main-frame load
              // that no link started.
              const auto decision = policy_.decide(
                  policyView(*view),
                  {asked ? asked->url : url, NavigationPolicy::Target::mainFrame, asked && asked->linkActivated, false});
              if (decision.policy == platform::PolicyDecision::allow) return false;
              carryOut(view, decision.effect);
              return true;
          },
      }) {
    releases_.add([this](WorkspaceWebView& view) { microphoneConsent().cancel(&view); });
    releases_.add([this](WorkspaceWebView& view) {
        startup().end(view);
        startup().forget(view);
    });
    releases_.add([this](WorkspaceWebView& view) { dictation_.windowClosing(view); });
    // The bridge is a member, so its services may hold this window manager directly.
    auto& requests = bridge_.requests;
    requests.openStack = [this](const base::Url& origin) { openStack(origin, false, true); };
    requests.saw = [this](const base::Url& origin, std::optional<bool> active) { diagnostics().saw(origin, active); };
    requests.collectCrashes = [this](const base::Url& origin, std::function<void()> completion) {
        diagnostics().collectCrashes(origin, std::move(completion));
    };
    requests.snapshot = [this](const base::Url& origin) { return diagnostics().snapshot(origin); };
    requests.acknowledge = [this](const std::vector<std::string>& ids, const base::Url& origin) {
        diagnostics().acknowledge(ids, origin);
    };
    // Read at each request instead of being copied here, so a value set after construction still
    // reaches the page.
    requests.connectLocal = [this] { return connectLocal; };
    requests.applyThemeIcon = [this](WorkspaceWebView& view, const std::string& theme) {
        return applyTheme(view, theme);
    };
    bridge_.pageMessage = [this](const std::shared_ptr<WorkspaceWebView>& view, const base::Url& origin,
                                 const platform::BridgeMessage& message) { pageMessage(view, origin, message); };
    requests.probeInterface = [this] { return startup().wiredOrWifiInterface(); };
    // Left unset without a voice factory, as there would be no recorder registry to command.
    if (platform_.voice) {
        requests.commandRecorder = [this](const nlohmann::json& body, const std::shared_ptr<WorkspaceWebView>& view,
                                          const base::Url& origin, const BridgeRequests::Reply& reply) {
            dictation_.commandRecorder(body, view, origin, reply);
        };
    }
    installConnectivityProbe();
}

// The drag begins with the pending file that write returns and does not wait for it to be
// complete; a failed write is reported when it ends. Without an HTTP client there is no drag. The
// drag source is made at the first drag and kept for later ones.
void WorkspaceWindows::dragImage(const std::shared_ptr<WorkspaceWebView>& view, const DraggableImage& image, double x,
                                 double y) {
    if (!platform_.http) return;
    if (!imageDrags_) {
        imageDrags_ = std::make_unique<ImageFileDragSource>(*platform_.http, base::xdg::cacheHome() / "Quillon" / "Dragged");
    }
    auto file = imageDrags_->write(image);
    std::weak_ptr<WorkspaceWindows> weak = weak_from_this();
    std::weak_ptr<WorkspaceWebView> weakView = view;
    // Registered before file is moved into the drag below. The handler needs its own copy to read
    // the outcome, and it holds the window manager and the view weakly because either may be gone
    // before the write ends.
    file.onDone([file, weak, weakView] {
        auto self = weak.lock();
        if (!self || !file.failed()) return;
        try {
            std::rethrow_exception(file.error());
        } catch (const base::Error& error) {
            platform::Alert alert;
            alert.style = platform::AlertStyle::warning;
            alert.message = imageNotSaved;
            alert.informative = error.message();
            // If the view is gone, pageOf gets a null pointer and matches no page, and the alert
            // opens without a parent window.
            auto* page = self->pageOf(weakView.lock().get());
            self->platform_.dialogs.alert(page ? page->window.get() : nullptr, std::move(alert), [](platform::AlertAnswer) {});
        } catch (...) {
            // A cancelled drag is no failure to show.
        }
    });
    // The type's own icon is the desktop's; every described type is an image.
    view->view().beginFileDrag(x, y, "image-x-generic", std::move(file));
}

// Handles an image description, which is kept on the view for a later press, and reads a message
// of another name as an appearance. An appearance that does not parse, or whose view has no
// window, changes nothing. A good one is applied at once and stored, where open finds it for the
// next stack window.
void WorkspaceWindows::pageMessage(const std::shared_ptr<WorkspaceWebView>& view, const base::Url& origin,
                                   const platform::BridgeMessage& message) {
    if (message.name == PageBridge::dragHandler) {
        // A description that does not read clears the previous one.
        view->draggable = DraggableImage::from(message.body, origin);
        return;
    }
    const auto appearance = PageAppearance::parse(message.body);
    auto* page = appearance ? pageOf(view.get()) : nullptr;
    if (!page) return;
    appearance->apply(*page->window, view->view());
    try {
        store_.defaults().set(PageAppearance::defaultsKey, appearance->record());
    } catch (const base::Error&) {
        // The window has its appearance; only later windows miss it.
    }
}

// Without sockets and an HTTP client of its own there is no probe, and a connectivity request is
// left to the bridge's fallback answer.
void WorkspaceWindows::installConnectivityProbe() {
    const auto& services = platform_.diagnostics;
    if (!services.sockets || !services.http) return;
    connectivity_ = std::make_unique<diagnostics::ConnectivityDiagnostics>(*services.sockets, *services.http);
    bridge_.requests.probe = [this](const base::Url& origin, std::optional<std::string> interface,
                            std::function<void(nlohmann::json)> completion) {
        connectivity_->probe(origin, std::move(interface), std::move(completion));
    };
}

// The waiting dialog is cancelled before its alert is dismissed, so the dismissal has no dialog
// left to resume. At this point the weak pointer in the alert's callback no longer locks, so that
// callback leaves openAlert_ alone.
WorkspaceWindows::~WorkspaceWindows() {
    dialog_.cancel();
    if (auto open = std::exchange(openAlert_, std::nullopt)) platform_.dialogs.dismiss(*open);
}

// Made on first use and not in the constructor, because weak_from_this gives an empty pointer
// until a shared_ptr owns this object. The origin callback looks at localDiagnosticsOrigin when it
// runs, so that function may be set later.
diagnostics::NativeDiagnostics& WorkspaceWindows::diagnostics() {
    if (!diagnostics_) {
        std::weak_ptr<WorkspaceWindows> weak = weak_from_this();
        diagnostics_ = std::make_unique<diagnostics::NativeDiagnostics>(
            store_.defaults(), version_, nullptr,
            [weak]() -> std::optional<base::Url> {
                auto self = weak.lock();
                if (!self || !self->localDiagnosticsOrigin) return std::nullopt;
                return self->localDiagnosticsOrigin();
            },
            platform_.diagnostics);
    }
    return *diagnostics_;
}

// The window for a download is looked up when it is asked for, so a view whose window has closed
// meanwhile gives null. desktop is captured as a plain pointer and has to outlive the Downloads
// object.
Downloads& WorkspaceWindows::downloads() {
    if (!downloads_) {
        auto* desktop = platform_.desktop;
        downloads_ = std::make_unique<Downloads>(Downloads::Platform{
            platform_.dialogs, [] { return base::xdg::downloadDir(); },
            [desktop](const std::filesystem::path& file) {
                if (desktop) desktop->fileArrived(file);
            },
            [this](const WorkspaceWebView* view) -> platform::Window* {
                auto* page = pageOf(view);
                return page ? page->window.get() : nullptr;
            }});
    }
    return *downloads_;
}

// Creates the registry at first use and returns null when the platform offers no voice. Checks
// such as restartBlocked read recorder_ directly, so that asking about a recording does not create
// it.
voice::VoiceRecorders* WorkspaceWindows::voice() {
    if (!recorder_ && platform_.voice) {
        recorder_ = std::make_unique<voice::VoiceRecorders>(std::nullopt, platform_.voice());
        std::weak_ptr<WorkspaceWindows> weak = weak_from_this();
        recorder_->diagnostics = [weak](const base::Url& origin, const nlohmann::json& record) {
            if (auto self = weak.lock()) self->diagnostics().recordVoice(record, origin);
        };
    }
    return recorder_.get();
}

voice::MicrophoneConsent& WorkspaceWindows::microphoneConsent() {
    if (!microphoneConsent_) microphoneConsent_ = std::make_unique<voice::MicrophoneConsent>(store_, &platform_.dialogs);
    return *microphoneConsent_;
}

// Created once, with a null network monitor when the platform provides none. When a start takes
// too long, the watch reports the view, address and elapsed time, and failures_ shows the error
// page for that address.
StartupWatch& WorkspaceWindows::startup() {
    if (!startup_) {
        startup_ = std::make_unique<StartupWatch>(
            platform_.networkMonitor ? platform_.networkMonitor() : nullptr,
            [this](const WorkspaceWebView& view) { return windowOf(view); },
            [this](const std::shared_ptr<WorkspaceWebView>& view, const base::Url& url, base::Seconds elapsed) {
                failures_.showLoadError(view, url, StartupWatch::timeoutTitle, LoadFailures::timeoutReason(url, elapsed),
                                        StartupWatch::timeoutCode);
            });
    }
    return *startup_;
}

// The list of pages is built afresh whenever the watch asks, so it follows windows that open,
// close or disappear from view. Its shared pointers keep the views alive while the watch works
// through it.
PageWatch& WorkspaceWindows::pageWatch() {
    if (!pageWatch_) {
        pageWatch_ = std::make_unique<PageWatch>(
            [this] {
                std::vector<PageWatch::Page> watched;
                for (const auto& page : pages_) {
                    // A page waiting on its own sheet is never taken for a hung one.
                    const bool watchable = page.window->isVisible() && platform_.dialogs.openOn(*page.window) == 0;
                    watched.push_back({page.view, watchable});
                }
                return watched;
            },
            [this](const std::shared_ptr<WorkspaceWebView>& view, base::Seconds waited) {
                failures_.stoppedResponding(view, waited);
            });
    }
    return *pageWatch_;
}

void WorkspaceWindows::resetMicrophonePermission() {
    if (const auto current = origin()) clearMicrophoneConsent(*current);
}

// Besides forgetting the answer, this stops a recording under way for the same origin, as it ran
// on the consent just cleared. Recordings of other stacks go on.
void WorkspaceWindows::clearMicrophoneConsent(const base::Url& origin) {
    microphoneConsent().reset(origin);
    if (!recorder_) return;
    const auto recording = recorder_->recordingOrigins();
    if (std::find(recording.begin(), recording.end(), origin) == recording.end()) return;
    dictation_.stopRecording(origin, DictationRequests::permissionReset, "permission_reset");
}

// An open super voice window of the current stack is presented, so asking twice makes no second
// one. Otherwise the workspace page opens with "super_voice=1" added, the query by which open
// gives the window its own size and title.
void WorkspaceWindows::superVoiceWindow() {
    const auto stack = origin();
    if (!stack) return;
    for (const auto& page : pages_) {
        if (page.view->workspaceOrigin == stack && page.view->isSuperVoice) {
            page.window->present();
            return;
        }
    }
    auto parts = workspacePage(*stack).parts();
    parts.queryItems = std::vector<base::QueryItem>{{"super_voice", "1"}};
    if (const auto page = base::Url::build(parts)) open(*page, *stack, std::nullopt, true, nullptr);
}

// The try-out origin is held in trialSession_ and stays out of the saved stacks. isSaved is
// therefore false for it, so select ignores it and persistWindows skips its windows.
void WorkspaceWindows::registerOrigin(const base::Url& origin) {
    if (origin == WorkspaceAddress::trialOrigin()) {
        trialSession_ = origin;
    } else {
        store_.add(origin);
    }
}

void WorkspaceWindows::adopt(const std::vector<std::string>& arguments) {
    diagnostics().start();
    applyThemeIcon();
    store_.seedDefault();
    activateOnResume_ = std::find(arguments.begin(), arguments.end(), activateArgument) != arguments.end();

    auto flag = std::find(arguments.begin(), arguments.end(), originArgument);
    if (flag == arguments.end() || std::next(flag) == arguments.end()) return;
    auto origin = WorkspaceAddress::parse(*std::next(flag));
    if (!origin) return;
    // The command line cannot add just any stack: an origin that is neither permanent nor the
    // try-out one is dropped without a message.
    if (SavedStacks::permanent(*origin) || *origin == WorkspaceAddress::trialOrigin()) registerOrigin(*origin);
}

// The application icon follows the theme it showed last; the desktop does not keep it across launches.
void WorkspaceWindows::applyThemeIcon() {
    const auto stored = store_.defaults().string(ThemeIcon::defaultsKey);
    if (const auto icon = stored ? themeIcon_.image(*stored) : std::nullopt) platform_.application.setIconName(*icon);
}

// Returns false and changes nothing when the theme has no icon. Otherwise the name is kept on the
// view, so that windowBecameKey can show the icon for the application again when the window gets
// the focus.
bool WorkspaceWindows::applyTheme(WorkspaceWebView& view, const std::string& theme) {
    const auto icon = themeIcon_.image(theme);
    if (!icon) return false;
    view.iconTheme = theme;
    if (auto* page = pageOf(&view)) page->window->setIconName(*icon);
    // A page in the background changes only its own window; the application follows when it becomes key.
    if (const auto* shown = current(); shown && shown->view.get() == &view) showApplicationIcon(theme, *icon);
    return true;
}

void WorkspaceWindows::showApplicationIcon(const std::string& theme, const std::string& icon) {
    platform_.application.setIconName(icon);
    try {
        store_.defaults().set(ThemeIcon::defaultsKey, theme);
    } catch (const base::Error&) {
        // The icon shows now; only the next launch misses it.
    }
}

void WorkspaceWindows::windowBecameKey(const platform::Window* window) {
    auto page = std::find_if(pages_.begin(), pages_.end(), [window](const Page& entry) { return entry.window.get() == window; });
    if (page == pages_.end()) return;  // an auxiliary window leaves focus, icon and selection alone
    const auto view = page->view;
    // Kept when the window later loses the focus, so current still returns the page used last.
    focusedView_ = view;
    if (view->iconTheme) {
        if (const auto icon = themeIcon_.image(*view->iconTheme)) showApplicationIcon(*view->iconTheme, *icon);
    }
    // Windows may gain the focus while restore opens them. Selecting their stacks would overwrite
    // the stored selection, which restore reads only after the saved windows are open.
    if (!restoring_ && view->workspaceOrigin) select(*view->workspaceOrigin);
}

// Opens the saved windows in their stored order, then picks the selected stack's window as the
// focused one. It does nothing when a page is already open, so a second call does not double the
// windows.
void WorkspaceWindows::restore() {
    if (!pages_.empty()) return;
    // While this is set, open neither selects nor saves. Saving after the first of three windows
    // would cut the stored list down to one.
    restoring_ = true;
    for (const auto& saved : store_.windows()) open(saved.url, saved.origin, std::nullopt, false, nullptr);
    // Tells an empty list from one that was never written: whoever closed the last window gets
    // none back, while a first launch with a selected stack opens that stack.
    const bool everSaved = store_.defaults().value(std::string(SavedStacks::windowsKey)).has_value();
    auto selected = store_.selected();
    if (pages_.empty() && !everSaved && selected) openStack(*selected, false, activateOnResume_);
    if (selected) {
        auto shown = std::find_if(pages_.begin(), pages_.end(),
                                  [&](const Page& page) { return page.view->workspaceOrigin == selected; });
        if (shown != pages_.end()) {
            focusedView_ = shown->view;
            if (activateOnResume_) shown->window->present();
        }
    }
    // Cleared before the save, which returns at once while the flag is set.
    restoring_ = false;
    persistWindows();
}

void WorkspaceWindows::persistWindows() {
    if (restoring_) return;
    std::vector<SavedStackWindow> windows;
    for (const auto& page : pages_) {
        const auto& origin = page.view->workspaceOrigin;
        if (!origin || !isSaved(*origin)) continue;
        auto shown = base::Url::parse(page.view->view().url());
        windows.push_back({*origin, shown && WorkspaceAddress::sameOrigin(*shown, *origin) ? *shown
                                                                                          : workspacePage(*origin)});
    }
    store_.setWindows(windows);
}

// Saves first, because the next process rebuilds its windows from the store. The argument is given
// only if the application is active now, so a relaunch in the background does not present a
// window.
std::vector<std::string> WorkspaceWindows::resumeArguments() {
    persistWindows();
    if (platform_.application.isActive()) return {activateArgument};
    return {};
}

void WorkspaceWindows::setTerminating(bool terminating) {
    terminating_ = terminating;
    if (!terminating) return;
    auto& consent = microphoneConsent();
    // The owners and ids are copied because cancel may change pending while it is being walked.
    // Each is then looked up again and cancelled only if the id still matches, so a request that
    // has ended is skipped and a newer one of the same owner is not mistaken for it.
    std::vector<std::pair<const void*, base::Uuid>> open;
    for (const auto& [owner, request] : consent.pending) open.emplace_back(owner, request.id);
    for (const auto& [owner, id] : open) {
        auto still = consent.pending.find(owner);
        if (still != consent.pending.end() && still->second.id == id) consent.cancel(owner);
    }
    persistWindows();
}

// The performance timer stops before the last save, and a store that was not started is not saved.
void WorkspaceWindows::finishDiagnostics() {
    auto& store = diagnostics();
    if (store.hasPerformance()) store.performance().timer.cancel();
    if (store.started()) store.persist(true);
}

// The focused page comes before the active window, because no window here is active while another
// application has the focus. If B of pages A and B was used last, B is returned; after B has
// closed, it is the active page or else A, the first in the list. Auxiliary windows do not count.
// The pointer goes into pages_ and holds only until that list changes.
const WorkspaceWindows::Page* WorkspaceWindows::current() const {
    auto focused = focusedView_.lock();
    if (focused) {
        for (const auto& page : pages_) {
            if (page.view == focused) return &page;
        }
    }
    for (const auto& page : pages_) {
        if (page.window->isActive()) return &page;
    }
    return pages_.empty() ? nullptr : &pages_.front();
}

// The stored selection counts only without a current page that has an origin, and the try-out
// session only without a selection as well.
std::optional<base::Url> WorkspaceWindows::origin() const {
    if (auto page = current(); page && page->view->workspaceOrigin) return page->view->workspaceOrigin;
    if (auto selected = store_.selected()) return selected;
    return trialSession_;
}

bool WorkspaceWindows::hasVisibleWindows() const {
    auto visible = [](const Page& page) { return page.window->isVisible(); };
    return std::any_of(pages_.begin(), pages_.end(), visible) ||
           std::any_of(auxiliaries_.begin(), auxiliaries_.end(), visible);
}

// Goes from the smallest change to the largest: hidden windows come back, else the current page is
// presented, else the selected or try-out stack is opened. The welcome dialog runs only when there
// is no stack to open.
void WorkspaceWindows::show() {
    const auto* page = current();
    if (hidden_.restore(page ? page->window.get() : nullptr)) return;
    if (page) {
        page->window->present();
        return;
    }
    auto origin = store_.selected();
    if (!origin) origin = trialSession_;
    if (origin) {
        openStack(*origin, false, true);
        return;
    }
    runDialog([this] { return showFromDialog(); });
}

// This object may be gone after the wait, so it is reached only through the weak pointer taken
// before it. An origin that arrives here has already been registered or set as the try-out session
// by the dialog.
base::Task<void> WorkspaceWindows::showFromDialog() {
    std::weak_ptr<WorkspaceWindows> weak = weak_from_this();
    auto origin = co_await welcome();
    if (auto self = weak.lock(); self && origin) self->openStack(*origin, false, true);
}

// Opens a further window even if the stack already has one, which openStack would reuse. With no
// current page, selection or try-out session it leaves the choice to show.
void WorkspaceWindows::newWindow() {
    std::optional<base::Url> origin;
    if (auto page = current()) origin = page->view->workspaceOrigin;
    if (!origin) origin = store_.selected();
    if (!origin) origin = trialSession_;
    if (!origin) {
        show();
        return;
    }
    open(workspacePage(*origin), *origin, std::nullopt, true, nullptr);
}

void WorkspaceWindows::reload() {
    auto page = current();
    if (!page) return;
    // An error page stands for the address it names; reloading it tries that address again.
    if (!failures_.retry(page->view)) page->view->view().reload();
}

platform::Window* WorkspaceWindows::keyWindow() const {
    for (const auto* list : {&pages_, &auxiliaries_}) {
        for (const auto& page : *list) {
            if (page.window->isActive()) return page.window.get();
        }
    }
    return nullptr;
}

// Looks through stack and auxiliary windows and makes the active one's bar at its first use. Bars
// are keyed by window address, so windowClosed must remove the entry: a later window could get the
// same address and with it a bar bound to another view.
std::shared_ptr<FindBar> WorkspaceWindows::activeFindBar() {
    for (auto* list : {&pages_, &auxiliaries_}) {
        for (auto& page : *list) {
            if (!page.window->isActive()) continue;
            auto& bar = findBars_[page.window.get()];
            if (!bar) {
                bar = std::make_shared<FindBar>(page.window->findBar(), page.view->sharedView());
                bar->attach();
            }
            return bar;
        }
    }
    return nullptr;
}

void WorkspaceWindows::hideWindows() { hidden_.hide(); }

// True only while a recorder is busy and not quiet enough. Without a registry nothing is being
// recorded, so the answer is false and none is created.
bool WorkspaceWindows::restartBlocked() const { return recorder_ && recorder_->busy() && !recorder_->quietForRestart(); }

void WorkspaceWindows::findOnPage() {
    if (auto bar = activeFindBar()) bar->show();
}

void WorkspaceWindows::findNext() {
    if (auto bar = activeFindBar()) bar->findMatch(false);
}

void WorkspaceWindows::findPrevious() {
    if (auto bar = activeFindBar()) bar->findMatch(true);
}

void WorkspaceWindows::findSelection() {
    if (auto bar = activeFindBar()) bar->findSelection();
}

// Asks only when there is neither a page nor a stack that could be opened.
void WorkspaceWindows::welcomeIfNeeded() {
    if (pages_.empty() && !origin()) show();
}

void WorkspaceWindows::changeAddress() {
    runDialog([this] { return addByAddress(); });
}

base::Task<void> WorkspaceWindows::addByAddress() {
    std::weak_ptr<WorkspaceWindows> weak = weak_from_this();
    auto origin = co_await askForAddress();
    if (auto self = weak.lock(); self && origin) self->openStack(*origin, false, true);
}

// One dialog at a time: a request made while another one is unfinished is dropped. The function
// passed in returns the task of a member function, so its own capture may end with the call. A
// lambda that is itself a coroutine would have to outlive its waits.
void WorkspaceWindows::runDialog(std::function<base::Task<void>()> dialog) {
    if (dialog_.valid() && !dialog_.done()) return;
    dialog_ = dialog();
}

// Turns an alert's callback into a task that a dialog can await. openAlert_ keeps the handle so
// that the destructor can dismiss an alert that is still open.
base::Task<platform::AlertAnswer> WorkspaceWindows::ask(platform::Alert alert) {
    base::Promise<platform::AlertAnswer> answer;
    std::weak_ptr<WorkspaceWindows> weak = weak_from_this();
    openAlert_ = platform_.dialogs.alert(nullptr, std::move(alert), [answer, weak](platform::AlertAnswer a) {
        // Cleared before the answer goes out: a dialog that opens its next alert as it resumes
        // stores a new handle, which clearing afterwards would wipe.
        if (auto self = weak.lock()) self->openAlert_.reset();
        answer.resolve(a);
    });
    return answer.task();
}

// The dialogs hold the window manager weakly across their waits: it may be gone when they end.
base::Task<std::optional<base::Url>> WorkspaceWindows::welcome() {
    std::weak_ptr<WorkspaceWindows> weak = weak_from_this();
    platform::Alert alert;
    alert.message = "Welcome to Quillon";
    alert.buttons = {"Add by address…", "Try Quillon", "Not now"};
    auto answer = co_await ask(std::move(alert));
    auto self = weak.lock();
    if (!self) co_return std::nullopt;
    // Buttons count from 0 in the order given above, so 0 adds by address, 1 starts the try-out,
    // and anything else ends without an origin.
    if (answer.button == 1u) {
        self->trialSession_ = WorkspaceAddress::trialOrigin();
        co_return self->trialSession_;
    }
    if (answer.button != 0u) co_return std::nullopt;
    auto address = self->askForAddress();
    self.reset();  // not kept alive by a dialog that waits for the user
    co_return co_await address;
}

base::Task<std::optional<base::Url>> WorkspaceWindows::askForAddress() {
    std::weak_ptr<WorkspaceWindows> weak = weak_from_this();
    platform::Alert alert;
    alert.message = "Add a stack by address";
    alert.buttons = {"Add", "Cancel"};
    alert.field = platform::AlertField{"", "https://your-stack." + std::string(build::signInReturnDomain), 360};
    auto answer = co_await ask(std::move(alert));
    auto self = weak.lock();
    if (!self || answer.button != 0u) co_return std::nullopt;

    auto origin = WorkspaceAddress::parse(answer.text);
    auto marketing = SavedStacks::marketingHosts();
    // A marketing host can pass parse as a well-formed origin, so it is refused here by name, with
    // the same message as text that does not parse.
    if (!origin || std::find(marketing.begin(), marketing.end(), hostOf(origin)) != marketing.end()) {
        platform::Alert refusal;
        refusal.style = platform::AlertStyle::warning;
        refusal.message = "That is not a Quillon address";
        refusal.informative = "Use the HTTPS origin of your stack, without a path.";
        auto shown = self->ask(std::move(refusal));
        self.reset();
        // Waiting for the refusal to close keeps this dialog unfinished, so runDialog starts no
        // other one meanwhile. The address question does not come back by itself.
        co_await shown;
        co_return std::nullopt;
    }
    // Registered before it is returned, because openStack ends in select, which ignores an origin
    // that is not saved yet.
    self->registerOrigin(*origin);
    co_return origin;
}

bool WorkspaceWindows::isSaved(const base::Url& origin) const {
    const auto& entries = store_.entries();
    return std::any_of(entries.begin(), entries.end(), [&](const SavedStack& stack) { return stack.url == origin; });
}

// An origin that is not saved, such as the try-out one, is ignored, so using its window leaves the
// stored selection as it was.
void WorkspaceWindows::select(const base::Url& origin) {
    if (!isSaved(origin)) return;
    try {
        store_.defaults().set(std::string(SavedStacks::selectedKey), origin.string());
    } catch (const base::Error&) {
        // The selection holds in memory and is written with the next change.
    }
}

void WorkspaceWindows::raise(const Page& page, bool activate) {
    if (activate) {
        page.window->present();
    } else {
        page.window->show();
    }
}

// Null for a null view and for one whose window has left the lists. The pointer goes into one of
// the two vectors, so do not keep it across code that opens or closes windows.
WorkspaceWindows::Page* WorkspaceWindows::pageOf(const WorkspaceWebView* view) {
    for (auto* list : {&pages_, &auxiliaries_}) {
        for (auto& page : *list) {
            if (page.view.get() == view) return &page;
        }
    }
    return nullptr;
}

// Only the hosts are compared for the storage choice, so the try-out host under another port is
// ephemeral too. The bridge handlers set here are the full set for stack pages; open replaces them
// for a view opened from a page.
platform::WebViewConfiguration WorkspaceWindows::configurationFor(const base::Url& origin) const {
    platform::WebViewConfiguration configuration;
    // A try-out session keeps no cookies or storage beyond its view.
    configuration.websiteData = origin.host() == WorkspaceAddress::trialOrigin().host()
                                    ? platform::WebsiteData::ephemeral
                                    : platform::WebsiteData::persistent;
    configuration.applicationName = userAgentName + version_;
    configuration.bridgeHandlers = PageBridge::content();
    return configuration;
}

// The host shown is the stack's, except in an auxiliary window, which may have gone elsewhere and
// names the host of its present address. If that address has no readable host, the stack's stays.
// A super voice window ignores the page's title, and an empty title becomes "Quillon".
std::string WorkspaceWindows::windowTitle(const WorkspaceWebView& view, const std::string& pageTitle) const {
    std::string title = view.isSuperVoice ? "Super voice" : pageTitle.empty() ? "Quillon" : pageTitle;
    std::string host = hostOf(view.workspaceOrigin);
    if (view.isAuxiliary) {
        if (auto shown = base::Url::parse(view.view().url()); shown && shown->host()) host = *shown->host();
    }
    return title + titleSeparator + host;
}

// Creates the view and its window, connects the callbacks, lists the pair and only then loads the
// request. With an opener the window is auxiliary: its view is a child of the opener's, and it is
// neither saved nor selected. The view and the window hold these callbacks, so strong pointers
// back to the view would keep it alive in a circle; weak or raw ones are used instead.
std::shared_ptr<WorkspaceWebView> WorkspaceWindows::open(const std::optional<base::Url>& request,
                                                        const base::Url& origin,
                                                        std::optional<platform::WebViewConfiguration> configuration,
                                                        bool activate,
                                                        const std::shared_ptr<WorkspaceWebView>& opener) {
    auto settings = configuration ? std::move(*configuration) : configurationFor(origin);
    // A view opened from a page may only pair; the workspace's other handlers stay with the stack's pages.
    if (opener) settings.bridgeHandlers = PageBridge::connectOnly();
    const bool superVoice = !opener && request && isSuperVoiceRequest(*request);

    auto view = std::make_shared<WorkspaceWebView>(opener ? opener->view().createChild(settings)
                                                          : platform_.webViews.create(settings));
    view->isSuperVoice = superVoice;
    view->workspaceOrigin = origin;
    view->isAuxiliary = opener != nullptr;
    view->opener = opener;

    auto window = platform_.application.makeWindow();
    window->setTitle(std::string(superVoice ? "Super voice" : "Quillon") + titleSeparator + hostOf(origin));
    window->setContent(view->view());
    if (!opener) {
        window->usePageTitleBar();
        // The appearance the last page asked for seeds the new window.
        const auto stored = store_.defaults().object(PageAppearance::defaultsKey);
        if (const auto appearance = stored ? PageAppearance::parse(*stored) : std::nullopt) {
            appearance->apply(*window, view->view());
        }
    }
    std::weak_ptr<WorkspaceWindows> weak = weak_from_this();
    // The key by which the window is found in the lists. The callbacks using it are the window's
    // own, and windowClosed puts off its destruction, so it is valid while they run.
    platform::Window* rawWindow = window.get();
    window->closed = [weak, rawWindow] {
        if (auto self = weak.lock()) self->windowClosed(rawWindow);
    };
    // The page counts as focused only if hidden_ accepts the activation. Focus given to a window
    // that is still hidden is made up for in minimizedChanged below.
    window->activeChanged = [weak, rawWindow](bool active) {
        auto self = weak.lock();
        if (self && active && self->hidden_.activated(*rawWindow)) self->windowBecameKey(rawWindow);
    };
    window->minimizedChanged = [weak, rawWindow](bool minimized) {
        auto self = weak.lock();
        if (!self) return;
        if (minimized) {
            self->hidden_.minimized(*rawWindow);
        } else if (self->hidden_.unminimized(*rawWindow)) {
            // Brought back from the desktop with the focus it was given while still hidden.
            self->windowBecameKey(rawWindow);
        }
    };
    hidden_.opened(*rawWindow);

    if (superVoice) {
        window->setMinimumSize(superVoiceMinimumSize);
        window->setSize(superVoiceSize);
        window->setAutosaveName(superVoiceAutosaveName);
    } else if (!pages_.empty()) {
        // Placing it off the last window is the window system's; only the first keeps its size.
        window->setSize(pageSize);
    } else {
        window->setSize(pageSize);
        window->setAutosaveName(workspaceAutosaveName);
    }

    // A raw pointer is enough for these callbacks: pageOf only compares it, and the view is read
    // after its page was found in the lists.
    WorkspaceWebView* rawView = view.get();
    view->view().onTitleChanged = [weak, rawView](const std::string& title) {
        auto self = weak.lock();
        if (!self) return;
        if (auto* page = self->pageOf(rawView)) page->window->setTitle(self->windowTitle(*rawView, title));
    };
    std::weak_ptr<WorkspaceWebView> weakView = view;
    view->view().onLoadEvent = [weak, weakView](const platform::LoadEvent& event) {
        auto shown = weakView.lock();
        // Recorded before loadEvent passes the commit on, so whatever judges by pageUrl then sees
        // the new page. An address that does not parse clears it.
        if (shown && event.kind == platform::LoadEventKind::committed) shown->pageUrl = base::Url::parse(event.url);
        auto self = weak.lock();
        if (self && shown) self->loadEvent(shown, event);
    };
    view->view().onWebProcessTerminated = [weak, weakView](platform::WebProcessTermination) {
        auto self = weak.lock();
        auto shown = weakView.lock();
        if (self && shown) self->failures_.processTerminated(shown);
    };
    view->view().onCloseRequested = [weak, rawView] {
        if (auto self = weak.lock()) self->closeWindowOf(rawView);
    };
    attach(view);

    (opener ? auxiliaries_ : pages_).push_back(Page{view, std::move(window)});
    if (!opener) {
        pageWatch().start();
        // Made before the first load starts, so that the network is known by the time it can fail.
        startup();
    }
    // Loading waits until the callbacks are connected and the page is listed, because load events
    // and navigation decisions look for both.
    if (request) view->view().loadUrl(request->string());

    // restore sets focus and selection itself and saves once at its end. An auxiliary window takes
    // no part in focus, selection or the saved list.
    if (!restoring_ && !opener) {
        focusedView_ = view;
        select(origin);
        persistWindows();
    }
    if (auto* page = pageOf(rawView)) raise(*page, activate);
    if (windowShown) windowShown();
    return view;
}

// A super voice window does not count as the stack's window, so a stack with only that one open
// gets an ordinary window besides. newWindow skips the search. The view is returned in either
// case, so that carryOut can follow a link in it.
std::shared_ptr<WorkspaceWebView> WorkspaceWindows::openStack(const base::Url& origin, bool newWindow,
                                                             bool activate) {
    if (!newWindow) {
        auto shown = std::find_if(pages_.begin(), pages_.end(), [&](const Page& page) {
            return page.view->workspaceOrigin == origin && !page.view->isSuperVoice;
        });
        if (shown != pages_.end()) {
            // Set here too, because without activate no window is presented and windowBecameKey
            // may not be called.
            focusedView_ = shown->view;
            select(origin);
            if (activate) shown->window->present();
            return shown->view;
        }
    }
    return open(workspacePage(origin), origin, std::nullopt, activate, nullptr);
}

// A finished navigation changes the page a window shows, which the saved list must follow.
void WorkspaceWindows::pageFinished() { persistWindows(); }

// Takes a load through its stages: the start begins the start-up watch, the commit goes to
// dictation, the finish ends the watch and saves the list. A failure goes to failures_, with a
// default error if the engine gave none.
void WorkspaceWindows::loadEvent(const std::shared_ptr<WorkspaceWebView>& view, const platform::LoadEvent& event) {
    switch (event.kind) {
    case platform::LoadEventKind::started: {
        // A page's consent sheet ends whenever that page starts a navigation.
        microphoneConsent().cancel(view.get());
        if (view->isAuxiliary) return;
        auto url = base::Url::parse(event.url);
        // Auxiliary views and addresses other than https are not timed, so the later end has no
        // watch to stop for them.
        if (url && url->scheme() == "https") startup().begin(view, *url);
        return;
    }
    case platform::LoadEventKind::committed: dictation_.navigationCommitted(*view); return;
    case platform::LoadEventKind::finished:
        startup().end(*view);
        pageFinished();
        return;
    case platform::LoadEventKind::failed:
        failures_.loadFailed(view, event.url, event.error.value_or(platform::LoadError{}));
        return;
    }
}

platform::Window* WorkspaceWindows::windowOf(const WorkspaceWebView& view) {
    auto* page = pageOf(&view);
    return page ? page->window.get() : nullptr;
}

// The page asked to close its window; the window's usual closing follows.
void WorkspaceWindows::closeWindowOf(const WorkspaceWebView* view) {
    if (auto* page = pageOf(view)) page->window->close();
}

// Called from the window's own closed callback. The order matters: replies and collaborators are
// released while the view is still listed, so they can find its window; then the windows its page
// opened close; then the entry leaves its list and is destroyed in a later turn of the main loop.
void WorkspaceWindows::windowClosed(platform::Window* window) {
    findBars_.erase(window);
    hidden_.closed(*window);
    auto find = [window](std::vector<Page>& list) {
        return std::find_if(list.begin(), list.end(), [window](const Page& page) { return page.window.get() == window; });
    };
    // The window reports its closing from inside its own callback; it is destroyed after that returns.
    auto retire = [](Page page) { base::mainLoop().post([held = std::make_shared<Page>(std::move(page))] {}); };
    // The windows are gathered first because closing one can change auxiliaries_, and each is
    // looked up again because an earlier close may have removed it. The children of a child close
    // through that child's own windowClosed.
    auto closeChildren = [this](const WorkspaceWebView* parent) {
        std::vector<platform::Window*> children;
        for (const auto& child : auxiliaries_) {
            if (child.view->opener.lock().get() == parent) children.push_back(child.window.get());
        }
        for (auto* child : children) {
            auto still = std::find_if(auxiliaries_.begin(), auxiliaries_.end(),
                                      [child](const Page& page) { return page.window.get() == child; });
            if (still != auxiliaries_.end()) still->window->close();
        }
    };

    if (auto child = find(auxiliaries_); child != auxiliaries_.end()) {
        auto view = child->view;
        releases_.release(*view);
        closeChildren(view.get());
        view->view().stopLoading();
        // Searched again, since the releases and the closing children may have changed the list
        // and made the first iterator invalid.
        auto entry = find(auxiliaries_);
        if (entry != auxiliaries_.end()) {
            retire(std::move(*entry));
            auxiliaries_.erase(entry);
        }
        // The page itself learns that its window is gone; nothing waits for the answer.
        (void)view->view().evaluateJavaScript("window.close()");
        closedWindow();
        return;
    }
    auto page = find(pages_);
    if (page == pages_.end()) return;
    releases_.release(*page->view);
    // While terminating the entry stays, so the list saved at termination still names the window.
    if (terminating_) return;
    auto view = page->view;
    closeChildren(view.get());
    if (focusedView_.lock() == view) focusedView_.reset();
    view->view().stopLoading();
    auto entry = find(pages_);
    if (entry != pages_.end()) {
        retire(std::move(*entry));
        pages_.erase(entry);
    }
    // The window is already out of the list, so closing the last one saves an empty list, which
    // restore then respects.
    persistWindows();
    closedWindow();
}

// Reports only once both lists are empty, so an auxiliary window that is still open holds the
// report back. Nothing is reported while terminating.
void WorkspaceWindows::closedWindow() {
    if (!terminating_ && pages_.empty() && auxiliaries_.empty() && lastWindowClosed) lastWindowClosed();
}

void WorkspaceWindows::openSessionLink(const std::string& link) {
    if (auto url = base::Url::parse(link)) {
        openSessionLink(*url);
    } else {
        refuseLink(link);
    }
}

// Shows the session in a window of its stack that is already open, or opens a window straight at
// the session page when there is none. A link that sessionPage refuses ends in an alert.
void WorkspaceWindows::openSessionLink(const base::Url& url) {
    std::vector<base::Url> stacks;
    for (const auto& stack : store_.entries()) stacks.push_back(stack.url);
    auto result = WorkspaceAddress::sessionPage(url, stacks, store_.selected());
    if (!result) {
        refuseLink(url.string());
        return;
    }
    const auto& [origin, page] = *result;
    // These point into pages_ and would dangle once the list grows, so open is called only when
    // there are none, and the method returns right after it.
    std::vector<Page*> candidates;
    for (auto& entry : pages_) {
        if (entry.view->workspaceOrigin == origin && !entry.view->isSuperVoice) candidates.push_back(&entry);
    }
    if (candidates.empty()) {
        open(page, origin, std::nullopt, true, nullptr);
        return;
    }
    auto focused = focusedView_.lock();
    auto chosen = std::find_if(candidates.begin(), candidates.end(), [&](Page* entry) { return entry->view == focused; });
    // Of several windows of the stack the focused one is taken, else the one opened first.
    Page* target = chosen != candidates.end() ? *chosen : candidates.front();
    focusedView_ = target->view;
    select(origin);
    target->window->present();
    follow(page, target->view);
}

void WorkspaceWindows::refuseLink(const std::string& link) {
    platform::Alert alert;
    alert.style = platform::AlertStyle::warning;
    alert.message = "Quillon can’t open this link";
    alert.informative = link + " is not a conversation on a saved stack.";
    platform_.dialogs.alert(nullptr, std::move(alert), [](platform::AlertAnswer) {});
}

// Lets the running page switch to the link itself and loads the address only if that does not
// work. Nothing but a true from the script counts as success; a failed call, null or another value
// leads to the load. The address goes in as the argument href, so it needs no escaping in the
// script text.
void WorkspaceWindows::follow(const base::Url& page, const std::shared_ptr<WorkspaceWebView>& view) {
    std::weak_ptr<WorkspaceWebView> weak = view;
    auto task = view->view().callJavaScript(followScript, {{"href", page.string()}});
    task.onDone([task, weak, page] {
        bool opened = !task.failed() && task.get().is_boolean() && task.get().get<bool>();
        if (opened) return;
        if (auto view = weak.lock()) view->view().loadUrl(page.string());
    });
}

// Connects the engine's callbacks for stack and auxiliary views alike; open calls it before the
// first load, so that load is judged too. If the window manager or the view is gone, a navigation
// or response is cancelled and no child view is made.
void WorkspaceWindows::attach(const std::shared_ptr<WorkspaceWebView>& view) {
    std::weak_ptr<WorkspaceWindows> weak = weak_from_this();
    std::weak_ptr<WorkspaceWebView> weakView = view;
    auto& engine = view->view();
    engine.onBridgeMessage = [weak, weakView](const platform::BridgeMessage& message,
                                              std::optional<platform::BridgeReply> reply) {
        auto self = weak.lock();
        if (!self) {
            // The page may be waiting for this reply, so it is told at once that there is no
            // receiver left.
            if (reply) reply->error(PageBridge::receiverGone);
            return;
        }
        auto view = weakView.lock();
        // Held until answered, so that closing the window can answer it.
        if (view && reply) reply = self->releases_.hold(*view, std::move(*reply));
        self->bridge_.receive(view, message, std::move(reply));
    };
    engine.onDownloadStarted = [weak, weakView](std::shared_ptr<platform::WebViewDownload> download) {
        auto self = weak.lock();
        auto view = weakView.lock();
        if (self && view) {
            self->downloads().take(view, std::move(download));
        } else {
            // With the window manager or the view gone nobody would take the download over, so it
            // is stopped.
            download->cancel();
        }
    };
    engine.onScriptDialog = [weak, weakView](const platform::ScriptDialog& dialog, platform::ScriptDialogReply reply) {
        auto self = weak.lock();
        if (!self) return;  // the dropped reply dismisses the dialog
        auto* page = self->pageOf(weakView.lock().get());
        self->panels_.scriptDialog(page ? page->window.get() : nullptr, dialog, std::move(reply));
    };
    engine.onFileChooser = [weak, weakView](const platform::FileChooserRequest& request,
                                            platform::FileChooserReply reply) {
        auto self = weak.lock();
        if (!self) return;
        auto* page = self->pageOf(weakView.lock().get());
        self->panels_.fileChooser(page ? page->window.get() : nullptr, request, std::move(reply));
    };
    engine.onPermissionRequest = &PagePanels::permission;
    engine.onPointerPressed = [weakView](const platform::PointerPress& press) {
        auto view = weakView.lock();
        return view && view->pointerPressed(press);
    };
    engine.onPointerDragged = [weakView](double x, double y) {
        if (auto view = weakView.lock()) view->pointerDragged(x, y);
    };
    engine.onPointerReleased = [weakView] {
        if (auto view = weakView.lock()) view->pointerReleased();
    };
    // The last step of an image drag: the pointer callbacks above feed the view, and the view
    // calls this once the press has moved far enough.
    view->beginFileDrag = [weak, weakView](const DraggableImage& image, double x, double y) {
        auto self = weak.lock();
        auto dragged = weakView.lock();
        if (self && dragged) self->dragImage(dragged, image, x, y);
    };
    engine.imageDownloadFor = [weakView](double x, double y) -> std::optional<std::string> {
        auto view = weakView.lock();
        return view ? view->downloadImageMenu(x, y) : std::nullopt;
    };
    engine.decideNavigation = [weak, weakView](const platform::NavigationAction& action) {
        auto self = weak.lock();
        auto view = weakView.lock();
        return self && view ? self->decideNavigation(view, action) : platform::PolicyDecision::cancel;
    };
    engine.decideResponse = [weak, weakView](const platform::NavigationResponse& response) {
        auto self = weak.lock();
        auto view = weakView.lock();
        return self && view ? self->decideResponse(view, response) : platform::PolicyDecision::cancel;
    };
    engine.onCreateChild = [weak, weakView](const platform::NavigationAction& action) {
        auto self = weak.lock();
        auto view = weakView.lock();
        return self && view ? self->createChild(view, action) : nullptr;
    };
}

// The action is noted before it is judged, because decideResponse and the failure handling later
// look it up by address to learn what the page asked for and whether a link started it.
platform::PolicyDecision WorkspaceWindows::decideNavigation(const std::shared_ptr<WorkspaceWebView>& view,
                                                           const platform::NavigationAction& action) {
    view->navigations.note(action);
    if (failures_.isRetryLink(*view, action)) {
        // Started as the owner's load, which the engine names from its start on.
        base::mainLoop().post([weak = weak_from_this(), retried = std::weak_ptr<WorkspaceWebView>(view)] {
            auto self = weak.lock();
            auto shown = retried.lock();
            if (self && shown) self->failures_.retry(shown);
        });
        return platform::PolicyDecision::cancel;
    }
    const auto decision = policy_.action(policyView(*view), action);
    carryOut(view, decision.effect);
    return decision.policy;
}

platform::PolicyDecision WorkspaceWindows::decideResponse(const std::shared_ptr<WorkspaceWebView>& view,
                                                         const platform::NavigationResponse& response) {
    // Judged under the address the page asked for, so a link leaves with its fragment.
    const auto asked = view->navigations.asked(response.url);
    platform::NavigationResponse judged = response;
    if (asked) judged.url = asked->url;
    const auto decision = policy_.response(policyView(*view), judged, asked && asked->linkActivated);
    carryOut(view, decision.effect);
    return decision.policy;
}

// The effect is carried out even if no child is made, so a link that belongs in another window or
// outside the application still gets there. Null tells the engine that there is no new view.
std::shared_ptr<platform::WebView> WorkspaceWindows::createChild(const std::shared_ptr<WorkspaceWebView>& opener,
                                                                 const platform::NavigationAction& action) {
    const auto child = policy_.child(policyView(*opener), action.url);
    carryOut(opener, child.effect);
    if (!child.make || !opener->workspaceOrigin) return nullptr;
    // The engine loads the new window's first page into the child itself.
    return open(std::nullopt, *opener->workspaceOrigin, std::nullopt, true, opener)->sharedView();
}

// Performs what the policy decided besides its allow or cancel. External links and error pages are
// posted to the main loop, so they run after the present callback; links to a stack or server act
// at once. The fields a kind dereferences must be filled in by the policy: url for an external
// link, url and origin for the two that stay in the application.
void WorkspaceWindows::carryOut(const std::shared_ptr<WorkspaceWebView>& view, const NavigationPolicy::Effect& effect) {
    using Kind = NavigationPolicy::Effect::Kind;
    std::weak_ptr<WorkspaceWindows> weak = weak_from_this();
    switch (effect.kind) {
    case Kind::none: return;
    case Kind::followInStackWindow: follow(*effect.url, openStack(*effect.origin, false, true)); return;
    case Kind::openServerLink: openServerLink(*effect.origin, *effect.url); return;
    case Kind::openExternal:
        // The link leaves once the engine has its answer.
        base::mainLoop().post([weak, url = *effect.url] {
            auto self = weak.lock();
            if (self && self->openExternal) self->openExternal(url);
        });
        return;
    case Kind::showLoadError:
        base::mainLoop().post([weak, refused = std::weak_ptr<WorkspaceWebView>(view), effect] {
            auto self = weak.lock();
            auto shown = refused.lock();
            if (self && shown) {
                self->showLoadError(shown, effect.origin, NavigationPolicy::blockedTitle, effect.reason,
                                    NavigationPolicy::blockedCode);
            }
        });
        return;
    }
}

void WorkspaceWindows::openServerLink(const base::Url& server, const base::Url& page) {
    auto shown = std::find_if(pages_.begin(), pages_.end(), [&](const Page& entry) {
        return entry.view->workspaceOrigin == server && !entry.view->isSuperVoice;
    });
    if (shown == pages_.end()) {
        open(page, server, std::nullopt, true, nullptr);
        return;
    }
    auto view = shown->view;
    focusedView_ = view;
    select(server);
    shown->window->present();
    // A link without a query only raises the window; its page stays where it is.
    if (page.query() && !page.query()->empty()) follow(page, view);
}

// retry is the address that a reload of the error page tries again. For a blocked load carryOut
// passes the effect's origin, not the refused address.
void WorkspaceWindows::showLoadError(const std::shared_ptr<WorkspaceWebView>& view,
                                     const std::optional<base::Url>& retry, const std::string& title,
                                     const std::string& reason, const std::string& code) {
    failures_.showLoadError(view, retry, title, reason, code);
}

}  // namespace workspace
