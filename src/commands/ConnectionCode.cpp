#include "commands/ConnectionCode.h"

#include "BuildSettings.h"
#include "base/Text.h"

namespace commands {

namespace {
constexpr std::size_t longestDialogToken = 99;
}

bool isPairingOrigin(const base::Url& url) {
    return url.scheme() == "https" && url.host() && !url.host()->empty() && !url.user() && !url.password() &&
           !url.query() && !url.fragment() && (url.encodedPath().empty() || url.encodedPath() == "/");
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
