/*
 * Derives a folder path from an origin's text without touching the disk; slashes inside the text
 * stay, so a path in the origin changes the digest.
 */
#include "voice/ServerDirectory.h"

#include <string_view>

#include "platform/Crypto.h"

namespace voice {

std::filesystem::path serverDirectory(const std::filesystem::path& root, const base::Url& origin) {
    std::string_view text = origin.string();
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    platform::Sha256 digest;
    digest.update(text);
    return root / "servers" / digest.finish();
}

}  // namespace voice
