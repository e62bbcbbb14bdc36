#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace updater {

// The update manifest: the four required keys with exactly their JSON types (any other key is
// ignored), and the archive's Ed25519 signature in base64 under "signature", which is read only
// when it is a text; its absence is found by the installation, not by decoding.
struct UpdateManifest {
    std::string version;
    std::string downloadUrl;
    std::string downloadSha256;
    bool notarized = false;
    std::optional<std::string> signature;

    // Nothing when `body` is not a JSON object with the four keys in their types.
    static std::optional<UpdateManifest> decode(std::string_view body);
};

}  // namespace updater
