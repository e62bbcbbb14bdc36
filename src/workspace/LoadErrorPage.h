#pragma once

#include <optional>
#include <string>

#include "base/Url.h"

namespace workspace {

// The page a workspace window shows instead of one it could not or may not load: the heading, one
// sentence, the address, the error, the network and a Retry link, every value HTML-escaped.
namespace LoadErrorPage {

// "&", "<" and '"' escaped, in that order; ">" and "'" stay.
std::string escaped(const std::string& text);

std::string html(const std::optional<base::Url>& retry, const std::string& title, const std::string& reason,
                 const std::string& code, const std::string& network);

}  // namespace LoadErrorPage

}  // namespace workspace
