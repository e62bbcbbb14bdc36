#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "BuildSettings.h"
#include "base/Url.h"

namespace workspace {

// A frame's security origin as the web engine reports it; port 0 stands for the protocol's default.
struct SecurityOrigin {
    std::string protocol;
    std::string host;
    std::uint16_t port = 0;
};

// The workspace page a session link leads to, and the saved stack it belongs to.
struct SessionPage {
    base::Url origin;
    base::Url page;
};

// Pure operations on stack addresses. An origin is "https://" + lower-case host, plus ":" + port
// unless the port is 443, and nothing else; every origin the workspace keeps comes from `parse` or
// is a built-in one of the same form, so origins compare exactly by URL equality.
namespace WorkspaceAddress {

// The origin a typed or stored address stands for, or nothing when it is no acceptable address.
std::optional<base::Url> parse(std::string_view text);

// Whether a page URL (or a frame's security origin) belongs to `origin`: https only, no user or
// password, the host compared lower-cased, an absent port counting as 443.
bool sameOrigin(const base::Url& candidate, const base::Url& origin);
bool sameOrigin(const SecurityOrigin& candidate, const base::Url& origin);

// The workspace page of a "quillon://session/<12 hex digits>" link: the origin named by its
// "origin" query item, or the selected stack when it names none; only saved stacks qualify.
std::optional<SessionPage> sessionPage(const base::Url& link, const std::vector<base::Url>& stacks,
                                       const std::optional<base::Url>& selected);

// The stack's workspace page: `origin` with the path "/workspace/".
base::Url workspacePage(const base::Url& origin);

// The hosted try-out server; it is never a saved stack.
const base::Url& trialOrigin();

// Old host names of hosted stacks and the host names that serve them now.
std::span<const build::MovedHost> movedHosts();

}  // namespace WorkspaceAddress

}  // namespace workspace
