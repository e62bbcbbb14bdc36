#include "commands/ConnectionCode.h"

#include <arpa/inet.h>

#include <algorithm>

#include "BuildSettings.h"
#include "base/Text.h"

namespace commands {

namespace {
constexpr std::size_t longestDialogToken = 99;
}

namespace {

// A DNS name or an IP address: a decoded host may otherwise hold line breaks, spaces or a "/".
bool isHostName(const std::string& host) {
    if (host.empty()) return false;
    in6_addr address{};
    if (inet_pton(AF_INET6, host.c_str(), &address) == 1) return true;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

}  // namespace

bool isPairingOrigin(const base::Url& url) {
    return url.scheme() == "https" && url.host() && isHostName(*url.host()) && url.port() != 0 && !url.user() &&
           !url.password() &&
           !url.query() && !url.fragment() && !url.hadDotSegments() &&
           (url.encodedPath().empty() || url.encodedPath() == "/");
}

bool isDialogToken(std::string_view token) {
    return token.starts_with(build::pairingTokenPrefix) && base::text::isValidUtf8(token) &&
           base::text::graphemeCount(token) <= longestDialogToken && !base::text::containsControlOrFormat(token);
}

std::optional<ConnectionCode> ConnectionCode::parse(std::string_view text) {
    std::string code = base::text::trimmed(text);
    auto bar = code.find('|');
    if (bar == std::string::npos || code.find('|', bar + 1) != std::string::npos) return std::nullopt;
    auto origin = base::Url::parse(std::string_view(code).substr(0, bar));
    std::string token = code.substr(bar + 1);
    if (!origin || !isPairingOrigin(*origin) || !isDialogToken(token)) return std::nullopt;
    return ConnectionCode{*origin, std::move(token)};
}

}  // namespace commands
