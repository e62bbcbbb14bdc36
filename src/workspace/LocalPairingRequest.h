#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/Url.h"

namespace workspace {

// A page's request to pair this computer: only the main frame of a stack's "/companions" page may
// hand over a token, and only one of the form the commands service issues.
namespace LocalPairingRequest {

// The build's pairing-token prefix followed by 20 to 90 ASCII letters, digits, "_" or "-".
bool isToken(std::string_view text);

// The token of a pairing request `body` posted from the frame at `frameURL` of a page of `origin`,
// or nothing when anything about it is off.
std::optional<std::string> token(const nlohmann::json& body, const base::Url& frameURL, const base::Url& origin,
                                 bool mainFrame);

}  // namespace LocalPairingRequest

}  // namespace workspace
