/*
 * Turns typed, stored and linked addresses into one strict form of https origin and answers
 * questions about it. parse goes through parseOrigin, which checks the text step by step, swaps a
 * moved host for its new name and rebuilds the address from scheme, host and port alone.
 * sessionPage uses the same parse for the origin named in a link and then requires that origin to
 * be a saved stack. The comparisons rely on this form and lower only the candidate's host.
 */
#include "workspace/WorkspaceAddress.h"

#include <algorithm>
#include <stdexcept>

#include "base/Text.h"

namespace workspace::WorkspaceAddress {

namespace {

constexpr int httpsPort = 443;

// Changes A to Z alone, whatever the locale; other bytes pass through as they are.
std::string asciiLower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower;
}

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A name longer than 253 characters, or with a label longer than 63, cannot be resolved.
bool withinNameLengths(std::string_view host) {
    constexpr size_t longestName = 253, longestLabel = 63;
    if (host.size() > longestName) return false;
    // For "a.bc" start is 0, then 2, then 5, which is past the size of 4 and ends the loop. min
    // turns "no further dot" into the end of the name.
    for (size_t start = 0; start <= host.size();) {
        const auto dot = std::min(host.find('.', start), host.size());
        if (dot - start > longestLabel) return false;
        start = dot + 1;
    }
    return true;
}

// ^[a-z0-9](?:[a-z0-9.-]*[a-z0-9])?\.[a-z0-9-]+$ written out, so that a long host from a page
// cannot exhaust the stack of a backtracking regex engine: the last label holds no dot, and
// everything before the last dot starts and ends with a letter or digit.
bool hasStackHostShape(std::string_view host) {
    if (!withinNameLengths(host)) return false;
    const auto lastDot = host.rfind('.');
    if (lastDot == std::string_view::npos) return false;
    const std::string_view head = host.substr(0, lastDot);
    const std::string_view last = host.substr(lastDot + 1);
    if (head.empty() || last.empty() || !isLowerAlnum(head.front()) || !isLowerAlnum(head.back())) return false;
    return std::all_of(head.begin(), head.end(), [](char c) { return isLowerAlnum(c) || c == '.' || c == '-'; }) &&
           std::all_of(last.begin(), last.end(), [](char c) { return isLowerAlnum(c) || c == '-'; });
}

bool isSessionId(std::string_view id) {
    return id.size() == 12 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<base::Url> parseOrigin(std::string_view text, std::span<const build::MovedHost> moved) {
    std::string address = base::text::trimmed(text);
    if (address.find("://") == std::string::npos) address.insert(0, "https://");
    const auto url = base::Url::parse(address);
    if (!url || url->scheme() != "https" || !url->host()) return std::nullopt;

    std::string host = asciiLower(*url->host());
    // The shape check accepts neighbouring dots before the last label, so "a..b.c" has to be
    // turned away separately.
    if (!hasStackHostShape(host) || host.find("..") != std::string::npos) return std::nullopt;
    if (url->port() && (*url->port() < 1 || *url->port() > 65535)) return std::nullopt;
    if (url->user() || url->password() || url->query() || url->fragment()) return std::nullopt;
    // "/." and "/a/.." are paths other than "/" as written, even though parsing reduced them to it.
    if (const std::string path = url->path(); (!path.empty() && path != "/") || url->hadDotSegments()) {
        return std::nullopt;
    }

    // Only the host is replaced; a port in the address stays. trialOrigin passes an empty list, so
    // its host is taken as configured.
    const auto row = std::find_if(moved.begin(), moved.end(),
                                  [&](const build::MovedHost& entry) { return entry.oldHost == host; });
    if (row != moved.end()) host = std::string(row->newHost);

    base::Url::Parts parts;
    parts.scheme = "https";
    parts.host = std::move(host);
    if (url->port() != httpsPort) parts.port = url->port();
    return base::Url::build(parts);
}

}  // namespace

std::optional<base::Url> parse(std::string_view text) { return parseOrigin(text, movedHosts()); }

bool sameOrigin(const base::Url& candidate, const base::Url& origin) {
    if (candidate.scheme() != "https" || candidate.user() || candidate.password()) return false;
    const auto& candidateHost = candidate.host();
    const auto& originHost = origin.host();
    if (candidateHost && originHost) {
        // origin's host is compared as it stands and must already be lower-case.
        if (asciiLower(*candidateHost) != *originHost) return false;
    } else if (candidateHost || originHost) {
        return false;
    }
    return candidate.port().value_or(httpsPort) == origin.port().value_or(httpsPort);
}

bool sameOrigin(const SecurityOrigin& candidate, const base::Url& origin) {
    if (candidate.protocol != "https" || !origin.host()) return false;
    if (asciiLower(candidate.host) != *origin.host()) return false;
    const int port = candidate.port == 0 ? httpsPort : candidate.port;
    return port == origin.port().value_or(httpsPort);
}

std::optional<SessionPage> sessionPage(const base::Url& link, const std::vector<base::Url>& stacks,
                                       const std::optional<base::Url>& selected) {
    if (asciiLower(link.scheme()) != "quillon") return std::nullopt;
    if (!link.host() || asciiLower(*link.host()) != "session") return std::nullopt;
    const std::string path = link.path();
    const std::string id = path.empty() ? std::string() : path.substr(1);
    if (!isSessionId(id)) return std::nullopt;

    std::optional<base::Url> origin;
    const auto items = link.queryItems().value_or(std::vector<base::QueryItem>{});
    const auto named = std::find_if(items.begin(), items.end(),
                                    [](const base::QueryItem& item) { return item.name == "origin"; });
    // An item without a value counts as naming no origin. One whose value does not parse gives no
    // page at all and does not fall back to the selected stack.
    if (named != items.end() && named->value) {
        origin = parse(*named->value);
    } else {
        origin = selected;
    }
    if (!origin || std::find(stacks.begin(), stacks.end(), *origin) == stacks.end()) return std::nullopt;

    // Built from the saved origin, so apart from the session id nothing of the link reaches the
    // page address.
    base::Url::Parts parts = origin->parts();
    parts.path = "/workspace/";
    parts.queryItems = std::vector<base::QueryItem>{{"session", id}};
    auto page = base::Url::build(parts);
    if (!page) return std::nullopt;
    return SessionPage{*origin, *page};
}

base::Url workspacePage(const base::Url& origin) {
    auto parts = origin.parts();
    parts.path = "/workspace/";
    return base::Url::build(parts).value_or(origin);
}

const base::Url& trialOrigin() {
    // Parsed at the first call and kept. If the setting is refused, the exception leaves the
    // static unset and the next call tries again.
    static const base::Url origin = [] {
        auto parsed = parseOrigin(build::trialOrigin, {});
        if (!parsed) throw std::logic_error("The trialOrigin build setting is not an https origin.");
        return *parsed;
    }();
    return origin;
}

std::span<const build::MovedHost> movedHosts() { return build::movedHosts; }

}  // namespace workspace::WorkspaceAddress
