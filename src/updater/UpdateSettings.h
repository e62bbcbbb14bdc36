#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

// Where the updater looks for updates, whom it trusts and what it replaces.
struct UpdateSettings {
    std::string manifestUrl;
    std::vector<std::string> downloadHosts;  // exact host names an archive may come from
    std::string publicKey;                   // the 32 raw bytes of the Ed25519 key; empty: none
    std::uint64_t maxArchiveBytes = 0;
    // The running application's bundle; absent when the process runs from no bundle.
    std::optional<std::filesystem::path> bundle;

    using Environment = std::function<const char*(const char* name)>;

    // The build's settings for `bundle`. A loopback update site named in the environment
    // (QUILLON_UPDATE_MANIFEST_URL, QUILLON_UPDATE_DOWNLOAD_HOSTS separated by ",", and
    // QUILLON_UPDATE_PUBLIC_KEY in hexadecimal) replaces them only when the manifest address is an
    // https URL on a literal 127.x.x.x address and every download host is one: real update hosts
    // are always checked against the built-in key.
    static UpdateSettings standard(std::optional<std::filesystem::path> bundle,
                                   const Environment& environment = ::getenv);

    // The raw bytes of 64 hexadecimal digits, or empty for any other text.
    static std::string keyFromHex(std::string_view hex);
};

}  // namespace updater
