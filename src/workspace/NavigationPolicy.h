#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/Url.h"
#include "platform/WebView.h"
#include "workspace/SavedStacks.h"

namespace workspace {

// The navigation policy of the workspace views: each window stays on its own stack's server; the
// sign-in return pages load anywhere and the voice feed in auxiliary views and new windows; links to
// a stack's workspace page go to that stack's own window; refused web, mail and telephone links go
// to the default handler; a fresh window refused its first page shows the error page instead; and
// attachments and unshowable responses of the stack's own server become downloads. It decides and
// names the side effect; the window manager carries the effect out. Main thread only.
class NavigationPolicy {
public:
    // What the policy reads of a web view.
    struct View {
        std::optional<base::Url> workspaceOrigin;
        bool isAuxiliary = false;
        bool isSuperVoice = false;
        // The page it shows; absent before its first page commits.
        std::optional<base::Url> pageUrl;
    };

    enum class Target { newWindow, mainFrame, subframe };

    // A navigation with the facts the decision rests on.
    struct Navigation {
        std::string url;  // as the engine gives it; "" when the request has none
        Target target = Target::mainFrame;
        bool linkActivated = false;
        bool download = false;  // the action itself asks for a download
    };

    // What the window manager does besides answering the engine.
    struct Effect {
        enum class Kind {
            none,
            // Bring up `origin`'s main window and hand `url` to its page (a super voice window's link).
            followInStackWindow,
            // Raise or open the window of stack `origin` for the page address `url`.
            openServerLink,
            // Hand `url` to the user's default application.
            openExternal,
            // Show the load-error page for the refused address `reason`, retrying `origin`.
            showLoadError,
        };
        Kind kind = Kind::none;
        std::optional<base::Url> url;
        std::optional<base::Url> origin;
        std::string reason;
    };

    struct Decision {
        platform::PolicyDecision policy = platform::PolicyDecision::cancel;
        Effect effect;
    };

    // The outside services a window may show; a build setting each.
    struct Settings {
        std::string voiceFeedHost;
        std::string signInReturnDomain;
        std::vector<std::string> hostedServerDomains;

        static Settings fromBuild();
    };

    static constexpr const char* blockedTitle = "This window cannot open that address";
    static constexpr const char* blockedCode = "blocked: not this server's address";

    // Throws std::logic_error when the voice feed host forms no https origin.
    explicit NavigationPolicy(const SavedStacks& store, Settings settings = Settings::fromBuild());

    // The https origin of the voice feed host.
    const base::Url& voiceFeedOrigin() const { return voiceFeedOrigin_; }
    // Whether `url` may load inside the view.
    bool allowedInWindow(const base::Url& url, const View& view) const;

    // The stack window that takes a link over: the stack's origin and the page address, when the
    // view shows its own stack and the link leaves it for a stack's workspace page.
    std::optional<Effect> serverLink(const View& view, const base::Url& url, Target target) const;

    // The decision for a navigation whose target frame is known.
    Decision decide(const View& view, const Navigation& navigation) const;

    // The engine's navigation action, which tells the main frame only for a link the page's main
    // frame followed: any other action that would be allowed in a subframe and has an HTTP response
    // to come is allowed here and judged when the main frame's response arrives, or its failure.
    Decision action(const View& view, const platform::NavigationAction& action) const;
    // The engine's response decision; `linkActivated` is the kind of the action that led to it.
    Decision response(const View& view, const platform::NavigationResponse& response, bool linkActivated) const;

    // A page's request for a new window: make a child view, or refuse with an effect.
    struct Child {
        bool make = false;
        Effect effect;
    };
    Child child(const View& opener, const std::string& url) const;

private:
    const SavedStacks& store_;
    Settings settings_;
    base::Url voiceFeedOrigin_;
};

}  // namespace workspace
