/*
 * Decides whether a view may load an address, and which side effect goes with a refusal. action
 * and response turn the engine's events into a Navigation for decide, which runs its tests in a
 * fixed order where the first match wins; child answers requests for new windows with similar
 * rules. allowedInWindow and serverLink are shared between these paths, so a change there affects
 * both. A default Decision cancels without an effect, so returning {} is a silent refusal.
 */
#include "workspace/NavigationPolicy.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "BuildSettings.h"
#include "workspace/StackLinks.h"
#include "workspace/WorkspaceAddress.h"

namespace workspace {

namespace {

using platform::PolicyDecision;
using Effect = NavigationPolicy::Effect;
using Target = NavigationPolicy::Target;

std::string asciiLower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower;
}

// The scheme as the address writes it, also for addresses the strict parser does not take
// (a data: URL with raw spaces, say); "" when it has none.
std::string schemeOf(const std::string& text) {
    const auto colon = text.find(':');
    // A colon must follow at least one character, which also makes reading scheme[0] below valid.
    // "data:text/html,a b" gives "data", while "/a:b" gives "" because "/" cannot be part of a
    // scheme.
    if (colon == std::string::npos || colon == 0) return {};
    const std::string_view scheme(text.data(), colon);
    const auto valid = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
               c == '.';
    };
    const bool letterFirst = (scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z');
    if (!letterFirst || !std::all_of(scheme.begin(), scheme.end(), valid)) return {};
    return std::string(scheme);
}

bool isInPlaceScheme(const std::string& scheme) { return scheme == "about" || scheme == "blob" || scheme == "data"; }

bool isOutsideScheme(const std::string& scheme) {
    static constexpr std::array<std::string_view, 4> schemes{"https", "http", "mailto", "tel"};
    const std::string lower = asciiLower(scheme);
    return std::find(schemes.begin(), schemes.end(), lower) != schemes.end();
}

bool hasCredentials(const base::Url& url) { return url.user() || url.password(); }

bool isSuperVoiceRequest(const base::Url& url) {
    const auto items = url.queryItems();
    return items && std::any_of(items->begin(), items->end(), [](const base::QueryItem& item) {
               return item.name == "super_voice" && item.value == "1";
           });
}

Effect openExternal(const base::Url& url) { return {Effect::Kind::openExternal, url, std::nullopt, {}}; }

base::Url feedOrigin(const std::string& host) {
    auto parsed = base::Url::parse("https://" + host);
    // The setting must be a bare host: one with a path or a port added throws here, at
    // construction, rather than giving an origin that matches nothing.
    if (!parsed || !parsed->host() || parsed->path() != "" || parsed->port()) {
        throw std::logic_error("The voice feed host is not a host name.");
    }
    return *parsed;
}

}  // namespace

NavigationPolicy::Settings NavigationPolicy::Settings::fromBuild() {
    Settings settings{std::string(build::voiceFeedHost), std::string(build::signInReturnDomain), {}};
    for (std::string_view domain : build::hostedServerDomains) settings.hostedServerDomains.emplace_back(domain);
    return settings;
}

// voiceFeedOrigin_ is built from settings_, so settings_ must stay declared before it. The store
// is held by reference and must outlive the policy.
NavigationPolicy::NavigationPolicy(const SavedStacks& store, Settings settings)
    : store_(store), settings_(std::move(settings)), voiceFeedOrigin_(feedOrigin(settings_.voiceFeedHost)) {}

bool NavigationPolicy::allowedInWindow(const base::Url& url, const View& view) const {
    if (!view.workspaceOrigin) return false;
    // For the stack's own origin this answer is final; the rules below, https on port 443 without
    // credentials, apply to other servers only.
    if (WorkspaceAddress::sameOrigin(url, *view.workspaceOrigin)) return !StackLinks::refusesWindow(url);
    if (url.scheme() != "https" || hasCredentials(url) || !url.host()) return false;
    if (url.port() && *url.port() != 443) return false;
    const std::string host = asciiLower(*url.host());
    const std::string& domain = settings_.signInReturnDomain;
    // The dot test keeps the match on whole labels: for the domain "sign.test", "a.sign.test"
    // passes and "asign.test" does not. Only the host is lowercased, so the settings must be in
    // lower case.
    if (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                           host[host.size() - domain.size() - 1] == '.')) {
        return true;
    }
    return view.isAuxiliary && host == settings_.voiceFeedHost;
}

std::optional<Effect> NavigationPolicy::serverLink(const View& view, const base::Url& url, Target target) const {
    if (view.isAuxiliary || !view.workspaceOrigin || !view.pageUrl) return std::nullopt;
    const base::Url& origin = *view.workspaceOrigin;
    // A view that is showing another server's page, such as a sign-in page, hands no links over.
    if (!WorkspaceAddress::sameOrigin(*view.pageUrl, origin)) return std::nullopt;
    // The engine does not say which frame a link came from; a view showing its own stack stands
    // for its main frame.
    const bool leaves = target == Target::newWindow ||
                        (target == Target::mainFrame && !WorkspaceAddress::sameOrigin(url, origin));
    if (!leaves) return std::nullopt;
    const auto server = StackLinks::serverOrigin(url, store_.entries(), settings_.hostedServerDomains);
    if (!server) return std::nullopt;
    return Effect{Effect::Kind::openServerLink, StackLinks::pageAddress(url, *server), server, {}};
}

NavigationPolicy::Decision NavigationPolicy::decide(const View& view, const Navigation& navigation) const {
    // Later tests rely on earlier ones having returned, so their order matters. An address that
    // does not parse leaves url empty and can then pass only as a subframe load or by its in-place
    // scheme.
    if (navigation.url.empty()) return {};
    const auto url = base::Url::parse(navigation.url);
    const auto& origin = view.workspaceOrigin;
    const bool ownServer = url && origin && WorkspaceAddress::sameOrigin(*url, *origin);

    if (navigation.download) return {ownServer ? PolicyDecision::download : PolicyDecision::cancel, {}};

    // In a super voice window, a link to a workspace page of the same server moves to the stack's
    // main window, unless its query has super_voice=1.
    if (view.isSuperVoice && view.pageUrl && navigation.target != Target::subframe && ownServer &&
        StackLinks::isWorkspacePath(url->path()) && !isSuperVoiceRequest(*url)) {
        return {PolicyDecision::cancel, {Effect::Kind::followInStackWindow, url, origin, {}}};
    }
    if (url) {
        if (auto link = serverLink(view, *url, navigation.target)) return {PolicyDecision::cancel, *link};
    }
    if (navigation.target == Target::newWindow && url && WorkspaceAddress::sameOrigin(*url, voiceFeedOrigin())) {
        return {PolicyDecision::allow, {}};
    }
    // Subframes may load whatever the tests above let through; everything below concerns main
    // frames and new windows.
    if (navigation.target == Target::subframe) return {PolicyDecision::allow, {}};
    const std::string scheme = schemeOf(navigation.url);
    if (isInPlaceScheme(scheme)) return {PolicyDecision::allow, {}};
    if (url && allowedInWindow(*url, view)) return {PolicyDecision::allow, {}};

    // No page has been committed yet, so a silent refusal would leave the window empty. The
    // address is passed on as raw text because it may not have parsed.
    if (!view.isAuxiliary && !view.pageUrl && navigation.target == Target::mainFrame) {
        return {PolicyDecision::cancel, {Effect::Kind::showLoadError, std::nullopt, origin, navigation.url}};
    }
    // In a main window, a main-frame navigation that no link click started, such as one by script,
    // ends here and opens no other application.
    if (!navigation.linkActivated && navigation.target != Target::newWindow && !view.isAuxiliary) return {};
    if (url && isOutsideScheme(scheme) && !hasCredentials(*url)) return {PolicyDecision::cancel, openExternal(*url)};
    return {};
}

NavigationPolicy::Decision NavigationPolicy::action(const View& view, const platform::NavigationAction& action) const {
    const bool linkActivated = action.type == platform::NavigationType::linkActivated;
    if (action.newWindow) return decide(view, {action.url, Target::newWindow, linkActivated, false});
    if (action.url.empty()) return {};
    if (action.mainFrame) return decide(view, {action.url, Target::mainFrame, linkActivated, false});
    // The engine has not said that this is the main frame, so web addresses pass for now and
    // response judges them if they turn out to be the main frame's.
    const std::string scheme = asciiLower(schemeOf(action.url));
    if (scheme == "https" || scheme == "http") return {PolicyDecision::allow, {}};
    // Other schemes bring no response to judge later; a subframe could show none of them but the
    // in-place ones, so they are judged as the main frame's.
    return decide(view, {action.url, Target::mainFrame, linkActivated, false});
}

NavigationPolicy::Decision NavigationPolicy::response(const View& view, const platform::NavigationResponse& response,
                                                      bool linkActivated) const {
    // An action allowed earlier without a known frame gets its real judgement here; a refusal is
    // returned together with its effect.
    if (response.isMainFrameMainResource) {
        auto decision = decide(view, {response.url, Target::mainFrame, linkActivated, false});
        if (decision.policy != PolicyDecision::allow) return decision;
    }
    const bool attachment = asciiLower(response.contentDisposition).starts_with("attachment");
    // Attachments and types the engine cannot show go on to the origin check, which downloads them
    // from the stack's own server and cancels them from elsewhere.
    if (!attachment && response.canShowMimeType) return {PolicyDecision::allow, {}};
    const auto url = base::Url::parse(response.url);
    if (!url || !view.workspaceOrigin) return {};
    return {WorkspaceAddress::sameOrigin(*url, *view.workspaceOrigin) ? PolicyDecision::download
                                                                      : PolicyDecision::cancel,
            {}};
}

NavigationPolicy::Child NavigationPolicy::child(const View& opener, const std::string& url) const {
    if (url.empty()) return {};
    const auto parsed = base::Url::parse(url);
    if (parsed) {
        // Asked first, so that a link to a stack's workspace page opens in that stack's window
        // instead of a child view.
        if (auto link = serverLink(opener, *parsed, Target::newWindow)) return {false, *link};
    }
    if (!opener.workspaceOrigin) return {};
    // about:blank is accepted by its exact text; other in-place addresses, such as blob: ones, get
    // a child only if allowedInWindow accepts them.
    if (url == "about:blank" ||
        (parsed && (allowedInWindow(*parsed, opener) || WorkspaceAddress::sameOrigin(*parsed, voiceFeedOrigin())))) {
        return {true, {}};
    }
    if (parsed && isOutsideScheme(parsed->scheme()) && !hasCredentials(*parsed)) return {false, openExternal(*parsed)};
    return {};
}

}  // namespace workspace
