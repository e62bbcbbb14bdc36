#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Url.h"
#include "workspace/SavedStack.h"

namespace workspace {

// Pure operations on links that lead to a stack's workspace page.
namespace StackLinks {

// Whether `path` is one of the workspace page's paths: "", "/", "/workspace", "/workspace/".
bool isWorkspacePath(std::string_view path);

// Whether the query holds "browser" = "1" or "focused" = "1": a link the page wants shown as it is.
bool refusesWindow(const base::Url& url);

// Whether `host` is one DNS label (lower-case letters, digits, inner hyphens, 1 to 63 characters)
// followed by "." and one of the hosted-service domains.
bool isHostedStackServer(std::string_view host, std::span<const std::string> hostedDomains);

// The stack origin a link to a workspace page leads to: a hosted stack server, or a saved stack;
// nothing for other paths, a refusing query, the try-out server and the marketing hosts.
std::optional<base::Url> serverOrigin(const base::Url& url, const std::vector<SavedStack>& stacks,
                                      std::span<const std::string> hostedDomains);

// The link with its host and port replaced by those of `server`, everything else as written.
base::Url pageAddress(const base::Url& url, const base::Url& server);

}  // namespace StackLinks

}  // namespace workspace
