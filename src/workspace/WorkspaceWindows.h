#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Defaults.h"
#include "base/Task.h"
#include "base/Url.h"
#include "diagnostics/DiagnosticsPlatform.h"
#include "platform/Application.h"
#include "platform/Desktop.h"
#include "platform/Dialogs.h"
#include "platform/HttpClient.h"
#include "platform/NetworkPathMonitor.h"
#include "platform/WebViewFactory.h"
#include "platform/Window.h"
#include "voice/VoiceRecorders.h"
#include "workspace/DictationRequests.h"
#include "workspace/Downloads.h"
#include "workspace/FindBar.h"
#include "workspace/HiddenWindows.h"
#include "workspace/ImageFileDragSource.h"
#include "workspace/LoadFailures.h"
#include "workspace/NavigationPolicy.h"
#include "workspace/PageAppearance.h"
#include "workspace/PageBridge.h"
#include "workspace/PagePanels.h"
#include "workspace/PageWatch.h"
#include "workspace/RecordingView.h"
#include "workspace/SavedStacks.h"
#include "workspace/StartupWatch.h"
#include "workspace/ThemeIcon.h"
#include "workspace/WindowInventory.h"
#include "workspace/WindowReleases.h"
#include "workspace/WorkspaceWebView.h"

namespace diagnostics {
class ConnectivityDiagnostics;
class NativeDiagnostics;
}  // namespace diagnostics
namespace voice {
class MicrophoneConsent;
}  // namespace voice

namespace workspace {

// The workspace window manager: it owns the saved stacks, every stack page window and auxiliary
// window with its web view, and its collaborators (diagnostics, microphone consent, the voice
// registry), each made on first use. It opens one page window per stack unless asked for another,
// saves the list of open page windows of saved stacks (never while restoring them) and reopens
// it at the next launch. Main thread only; create it with `std::make_shared`.
class WorkspaceWindows : public std::enable_shared_from_this<WorkspaceWindows> {
public:
    // The operating-system services the window manager draws on.
    struct Platform {
        platform::Application& application;
        platform::Dialogs& dialogs;
        platform::WebViewFactory& webViews;
        // Opens a URL in the user's default application.
        std::function<void(const base::Url& url)> openUrl;
        // Icons and recent files; without it no theme icon shows and saved files are not announced.
        platform::Desktop* desktop = nullptr;
        // For images dragged out of a page; without it no drag starts.
        platform::HttpClient* http = nullptr;
        // Makes the network path monitor of the start-up watch; without it no path is reported.
        std::function<std::unique_ptr<platform::NetworkPathMonitor>()> networkMonitor = {};
        // What diagnostics draws on; by default nothing, which leaves crash reports, sampling and
        // the connectivity probe out.
        diagnostics::DiagnosticsPlatform diagnostics{};
        // What the voice registry is made with; without it pages cannot dictate (their voice
        // messages are left unanswered) and the registry is never made.
        std::function<voice::VoiceRecorders::Services()> voice = {};
    };

    // One window and its web view, in `pages` or `auxiliaries`.
    struct Page {
        std::shared_ptr<WorkspaceWebView> view;
        std::unique_ptr<platform::Window> window;  // destroyed before the view it shows
    };

    using ConnectLocal = BridgeRequests::ConnectLocal;

    static constexpr base::Seconds requestTimeout{30};
    static constexpr platform::Size pageSize{1100, 860};
    static constexpr platform::Size superVoiceSize{440, 340};
    static constexpr platform::Size superVoiceMinimumSize{340, 240};
    static constexpr const char* workspaceAutosaveName = "TernHollowWorkspace";
    static constexpr const char* superVoiceAutosaveName = "TernHollowSuperVoice";
    static constexpr const char* userAgentName = "TernHollowMac/";
    static constexpr const char* titleSeparator = " \u00b7 ";
    static constexpr const char* imageNotSaved = "Image not saved";

    WorkspaceWindows(std::string version, base::Defaults& defaults, Platform platform);
    ~WorkspaceWindows();
    WorkspaceWindows(const WorkspaceWindows&) = delete;
    WorkspaceWindows& operator=(const WorkspaceWindows&) = delete;

    // Installed by the shell: pairs this computer when a page's Connect window hands over a token.
    ConnectLocal connectLocal;
    // Installed by the shell: the paired commands service's public origin, or nothing.
    std::function<std::optional<base::Url>()> localDiagnosticsOrigin;
    // Opens a URL outside the workspace; by default in the user's default application.
    std::function<void(const base::Url& url)> openExternal;
    // A window has opened and shows; and the last window has closed while the application goes on.
    std::function<void()> windowShown;
    std::function<void()> lastWindowClosed;
    // The view receiving each stack's dictation, by the stack origin's text.
    std::map<std::string, RecordingView> recordingViews;

    // Launch-time set-up from the full process argument list: diagnostics, theme icon, the default
    // stack, "--ternhollow-activate" and "--ternhollow-origin ORIGIN".
    void adopt(const std::vector<std::string>& arguments);
    // Reopens the windows saved at the last exit; only when no list was ever saved, the selected
    // stack.
    void restore();
    // Records an origin handed over by the launch or a dialog: the try-out session, else a stack.
    void registerOrigin(const base::Url& origin);

    // Saves the window list and gives the launch arguments of the next instance.
    std::vector<std::string> resumeArguments();
    // Set when the application terminates: open consent requests are refused, the list is saved.
    void setTerminating(bool terminating);
    bool terminating() const { return terminating_; }
    // Stops performance sampling and records the clean exit.
    void finishDiagnostics();

    // The current page: the focused view's, else the active window's, else the first.
    const Page* current() const;
    // The current page's stack, else the selected stack, else the try-out session.
    std::optional<base::Url> origin() const;
    bool hasVisibleWindows() const;

    // Menu actions; `show` also answers a reopen of the application: it brings back every window
    // that Hide hid, the current one in front, else raises the current page.
    void show();
    void newWindow();
    void reload();
    // The menu's "Add Stack by Address…".
    void changeAddress();
    // The Edit menu's find actions, on the page of the active window; nothing without one.
    void findOnPage();
    void findNext();
    void findPrevious();
    void findSelection();
    // One second after launch: the welcome dialog when nothing is open, saved or tried out.
    void welcomeIfNeeded();
    // Forgets the current stack's microphone decision and ends its dictation.
    void resetMicrophonePermission();
    // Raises the current stack's super voice window, or opens one.
    void superVoiceWindow();
    // Ends `origin`'s consent requests refused, forgets its decision and stops its dictation.
    void clearMicrophoneConsent(const base::Url& origin);

    // The window with the keyboard focus among the page and auxiliary windows, or null.
    platform::Window* keyWindow() const;
    // Minimizes every window of the application that shows, for `show` to bring back.
    void hideWindows();

    // The app actions' and the restart's questions (see WindowInventory).
    nlohmann::json windowList() const { return inventory_.windowList(); }
    std::optional<WindowInventory::Closed> closeWindows(const std::string& origin) {
        return inventory_.closeWindows(origin);
    }
    void snapshot(const std::optional<std::string>& origin, const std::filesystem::path& root,
                  WindowInventory::SnapshotDone done) {
        inventory_.snapshot(origin, root, std::move(done));
    }
    void canRestartForUpdate(std::function<void(bool)> done) { inventory_.canRestartForUpdate(std::move(done)); }
    WindowInventory& inventory() { return inventory_; }
    // Dictation holds a restart back: busy and not quiet enough.
    bool restartBlocked() const;

    // Opens a session link in the window of the saved stack it names; refuses other links.
    void openSessionLink(const base::Url& url);
    void openSessionLink(const std::string& link);

    // Shows a stack: raises the page window already showing it unless `newWindow`, else opens one.
    std::shared_ptr<WorkspaceWebView> openStack(const base::Url& origin, bool newWindow, bool activate);

    SavedStacks& store() { return store_; }
    const std::vector<Page>& pages() const { return pages_; }
    const std::vector<Page>& auxiliaries() const { return auxiliaries_; }
    std::shared_ptr<WorkspaceWebView> focusedView() const { return focusedView_.lock(); }
    const std::optional<base::Url>& trialSession() const { return trialSession_; }
    bool activateOnResume() const { return activateOnResume_; }
    const std::string& version() const { return version_; }

    diagnostics::NativeDiagnostics& diagnostics();
    Downloads& downloads();
    voice::MicrophoneConsent& microphoneConsent();
    // The watches of page start-ups and of hanging pages, made on first use.
    StartupWatch& startup();
    PageWatch& pageWatch();
    // What a closing window lets go of; collaborators add their own releases.
    WindowReleases& releases() { return releases_; }
    // The voice registry, or nothing before the first voice message.
    voice::VoiceRecorders* recorder() const { return recorder_.get(); }
    // The voice registry, made on first use; nothing only without voice services.
    voice::VoiceRecorders* voice();
    // Pages' dictation requests and the ways the window layer ends a dictation.
    DictationRequests& dictation() { return dictation_; }

    // Opens a window on `request` (nothing loads without one) for the stack `origin`. With an
    // `opener` the window is auxiliary: its view is the opener's child and may only pair.
    // `configuration` replaces the stack's own, for a view the engine asked for.
    std::shared_ptr<WorkspaceWebView> open(const std::optional<base::Url>& request, const base::Url& origin,
                                           std::optional<platform::WebViewConfiguration> configuration,
                                           bool activate, const std::shared_ptr<WorkspaceWebView>& opener);

private:
    platform::WebViewConfiguration configurationFor(const base::Url& origin) const;
    std::string windowTitle(const WorkspaceWebView& view, const std::string& pageTitle) const;
    void persistWindows();
    void applyThemeIcon();
    void installConnectivityProbe();
    void windowClosed(platform::Window* window);
    // After a window has gone: tells the shell when it was the last.
    void closedWindow();
    void loadEvent(const std::shared_ptr<WorkspaceWebView>& view, const platform::LoadEvent& event);
    void closeWindowOf(const WorkspaceWebView* view);
    platform::Window* windowOf(const WorkspaceWebView& view);
    void pageFinished();
    bool isSaved(const base::Url& origin) const;
    void select(const base::Url& origin);
    void raise(const Page& page, bool activate);
    Page* pageOf(const WorkspaceWebView* view);
    // Gives the view the theme's icon, and the application too while the view's page is current;
    // false, changing nothing, for a theme without a picture.
    bool applyTheme(WorkspaceWebView& view, const std::string& theme);
    void showApplicationIcon(const std::string& theme, const std::string& icon);
    // A page window became the one with the keyboard focus: its page is now the focused one.
    void windowBecameKey(const platform::Window* window);
    // Drags the image a press on `view` began out of the page as a file.
    void dragImage(const std::shared_ptr<WorkspaceWebView>& view, const DraggableImage& image, double x, double y);
    // An appearance or drag message that passed its gate.
    void pageMessage(const std::shared_ptr<WorkspaceWebView>& view, const base::Url& origin,
                     const platform::BridgeMessage& message);
    // The find bar of the active window, made on first use; null without an active window.
    std::shared_ptr<FindBar> activeFindBar();
    void follow(const base::Url& page, const std::shared_ptr<WorkspaceWebView>& view);

    // The engine's questions about a view's navigations, new windows and bridge messages.
    void attach(const std::shared_ptr<WorkspaceWebView>& view);
    platform::PolicyDecision decideNavigation(const std::shared_ptr<WorkspaceWebView>& view,
                                              const platform::NavigationAction& action);
    platform::PolicyDecision decideResponse(const std::shared_ptr<WorkspaceWebView>& view,
                                            const platform::NavigationResponse& response);
    std::shared_ptr<platform::WebView> createChild(const std::shared_ptr<WorkspaceWebView>& opener,
                                                   const platform::NavigationAction& action);
    void carryOut(const std::shared_ptr<WorkspaceWebView>& view, const NavigationPolicy::Effect& effect);
    // Raises the page window of stack `server` and hands it a link with a query, or opens one on `page`.
    void openServerLink(const base::Url& server, const base::Url& page);
    void showLoadError(const std::shared_ptr<WorkspaceWebView>& view, const std::optional<base::Url>& retry,
                       const std::string& title, const std::string& reason, const std::string& code);

    base::Task<platform::AlertAnswer> ask(platform::Alert alert);
    base::Task<std::optional<base::Url>> welcome();
    base::Task<std::optional<base::Url>> askForAddress();
    // Runs one dialog at a time; a request while one is open is dropped.
    void runDialog(std::function<base::Task<void>()> dialog);
    base::Task<void> showFromDialog();
    base::Task<void> addByAddress();
    void refuseLink(const std::string& link);

    std::string version_;
    SavedStacks store_;
    Platform platform_;
    PageBridge bridge_{store_};
    NavigationPolicy policy_{store_};
    PagePanels panels_{platform_.dialogs};
    ThemeIcon themeIcon_{platform_.desktop};
    std::unique_ptr<diagnostics::NativeDiagnostics> diagnostics_;
    std::unique_ptr<diagnostics::ConnectivityDiagnostics> connectivity_;
    std::unique_ptr<voice::MicrophoneConsent> microphoneConsent_;
    std::unique_ptr<Downloads> downloads_;
    std::map<const platform::Window*, std::shared_ptr<FindBar>> findBars_;
    std::unique_ptr<ImageFileDragSource> imageDrags_;
    std::unique_ptr<StartupWatch> startup_;
    std::unique_ptr<PageWatch> pageWatch_;
    LoadFailures failures_;
    WindowReleases releases_;
    std::weak_ptr<WorkspaceWebView> focusedView_;
    std::unique_ptr<voice::VoiceRecorders> recorder_;
    DictationRequests dictation_{*this};
    bool restoring_ = false;
    std::vector<Page> pages_;
    std::vector<Page> auxiliaries_;
    HiddenWindows hidden_;
    std::optional<base::Url> trialSession_;
    bool terminating_ = false;
    bool activateOnResume_ = false;
    base::Task<void> dialog_;
    std::optional<platform::DialogId> openAlert_;
    WindowInventory inventory_{*this};
};

}  // namespace workspace
