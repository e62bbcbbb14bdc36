#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/Url.h"

namespace commands {

// A connection code as the pairing page shows it: the server's origin and an agent token joined by
// one "|". `parse` trims white space and line breaks at both ends and accepts only a pairing origin
// and a token the pairing dialog may take.
struct ConnectionCode {
    base::Url origin;
    std::string token;

    static std::optional<ConnectionCode> parse(std::string_view text);
};

// An https URL whose host is a host name or an IP address, with a port other than 0, no user,
// password, query or fragment, and a path that is empty or "/" as written.
bool isPairingOrigin(const base::Url& url);

// The fixed prefix, at most 99 characters in all, and no control or format characters, which could
// otherwise end up inside a request header.
bool isDialogToken(std::string_view token);

}  // namespace commands
