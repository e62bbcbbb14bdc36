/*
 * Decides which links lead to a stack's workspace page and moves such a link onto another server.
 * serverOrigin chains the checks: path and query first, then the bare origin through
 * SavedStacks::permanent, and last either a hosted-service host or an entry in the caller's list
 * of saved stacks. The functions keep no state of their own; lists and domains come in as
 * arguments.
 */
#include "workspace/StackLinks.h"

#include <algorithm>
#include <array>

#include "workspace/SavedStacks.h"

namespace workspace::StackLinks {

namespace {

constexpr std::size_t maxLabelLength = 63;

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool isLabel(std::string_view label) {
    if (label.empty() || label.size() > maxLabelLength) return false;
    if (!isLowerAlnum(label.front()) || !isLowerAlnum(label.back())) return false;
    return std::all_of(label.begin(), label.end(), [](char c) { return isLowerAlnum(c) || c == '-'; });
}

}  // namespace

bool isWorkspacePath(std::string_view path) {
    static constexpr std::array<std::string_view, 4> paths{"", "/", "/workspace", "/workspace/"};
    return std::find(paths.begin(), paths.end(), path) != paths.end();
}

bool refusesWindow(const base::Url& url) {
    const auto items = url.queryItems();
    if (!items) return false;
    return std::any_of(items->begin(), items->end(), [](const base::QueryItem& item) {
        return (item.name == "browser" || item.name == "focused") && item.value == "1";
    });
}

bool isHostedStackServer(std::string_view host, std::span<const std::string> hostedDomains) {
    for (std::string_view domain : hostedDomains) {
        // The extra 1 is the dot. With domain "example.com" (11 characters), ".example.com" (12)
        // is skipped, while "a.example.com" (13) goes on with head "a.". Head is therefore never
        // empty, and "myexample.com" fails on the dot test below.
        if (host.size() <= domain.size() + 1 || !host.ends_with(domain)) continue;
        const std::string_view head = host.substr(0, host.size() - domain.size());
        if (head.back() == '.' && isLabel(head.substr(0, head.size() - 1))) return true;
    }
    return false;
}

std::optional<base::Url> serverOrigin(const base::Url& url, const std::vector<SavedStack>& stacks,
                                      std::span<const std::string> hostedDomains) {
    if (!isWorkspacePath(url.path()) || refusesWindow(url)) return std::nullopt;
    auto parts = url.parts();
    parts.path.clear();
    parts.queryItems.reset();
    parts.fragment.reset();
    const auto bare = base::Url::build(parts);
    if (!bare) return std::nullopt;
    const auto origin = SavedStacks::permanent(*bare);
    if (!origin) return std::nullopt;
    // A hosted server needs no saved entry, but only without an explicit port; with one it must be
    // in `stacks` like other origins.
    if (!origin->port() && origin->host() && isHostedStackServer(*origin->host(), hostedDomains)) return origin;
    const bool saved =
        std::any_of(stacks.begin(), stacks.end(), [&](const SavedStack& stack) { return stack.url == *origin; });
    return saved ? origin : std::nullopt;
}

base::Url pageAddress(const base::Url& url, const base::Url& server) {
    // The authority is swapped in the text itself, so the path, query and fragment keep their escapes.
    const std::string& text = url.string();
    const auto start = text.find("://");
    if (start == std::string::npos || !server.host()) return url;
    const auto authority = start + 3;
    const auto end = std::min(text.find_first_of("/?#", authority), text.size());
    std::string host = *server.host();
    if (server.port()) host += ":" + std::to_string(*server.port());
    return base::Url::parse(text.substr(0, authority) + host + text.substr(end)).value_or(url);
}

}  // namespace workspace::StackLinks
