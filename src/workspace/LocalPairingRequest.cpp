/*
 * Checks a pairing message in stages and returns its token only if every stage passes: first the
 * frame that sent it, then the shape of the body, then the token's form through isToken.
 */
#include "workspace/LocalPairingRequest.h"

#include <algorithm>

#include "BuildSettings.h"
#include "workspace/WorkspaceAddress.h"

namespace workspace::LocalPairingRequest {

namespace {

constexpr std::size_t minimumTail = 20;
constexpr std::size_t maximumTail = 90;
constexpr std::string_view connectPath = "/companions";

bool isTokenCharacter(char c) {
    // Explicit ASCII ranges keep the result independent of the locale.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

bool isToken(std::string_view text) {
    const std::string_view prefix = build::pairingTokenPrefix;
    if (!text.starts_with(prefix)) return false;
    const std::string_view tail = text.substr(prefix.size());
    // The limits count only what follows the prefix: a tail of 19 characters fails, 20 and 90
    // pass.
    return tail.size() >= minimumTail && tail.size() <= maximumTail &&
           std::all_of(tail.begin(), tail.end(), isTokenCharacter);
}

std::optional<std::string> token(const nlohmann::json& body, const base::Url& frameURL, const base::Url& origin,
                                 bool mainFrame) {
    if (!mainFrame || !WorkspaceAddress::sameOrigin(frameURL, origin)) return std::nullopt;
    // The path exactly as the frame's address writes it: "/companions/" or an escaped form is another page.
    if (frameURL.encodedPath() != connectPath) return std::nullopt;
    // The object test is needed because size() is 1 for a plain JSON string too. One extra key
    // refuses the request.
    if (!body.is_object() || body.size() != 1) return std::nullopt;
    const auto entry = body.find("token");
    if (entry == body.end() || !entry->is_string()) return std::nullopt;
    const auto& value = entry->get_ref<const std::string&>();
    if (!isToken(value)) return std::nullopt;
    return value;
}

}  // namespace workspace::LocalPairingRequest
