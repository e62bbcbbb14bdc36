/*
 * Builds the updater's settings from the build's constants, then lets the environment replace the
 * manifest address, the download hosts and the key together or not at all. Each check that fails
 * returns the build's settings unchanged. The archive limit and the bundle are never taken from
 * the environment.
 */
#include "updater/UpdateSettings.h"

#include <arpa/inet.h>

#include "BuildSettings.h"
#include "base/Url.h"

namespace updater {

namespace {

// Only literal addresses count: a name like "localhost" could be made to resolve elsewhere.
bool isLoopbackAddress(const std::string& host) {
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

std::vector<std::string> splitHosts(std::string_view text) {
    std::vector<std::string> hosts;
    while (!text.empty()) {
        const auto comma = text.find(',');
        if (auto host = text.substr(0, comma); !host.empty()) hosts.emplace_back(host);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return hosts;
}

}  // namespace

UpdateSettings UpdateSettings::standard(std::optional<std::filesystem::path> bundle, const Environment& environment) {
    UpdateSettings settings;
    settings.manifestUrl = std::string(build::updateManifestUrl);
    settings.downloadHosts.assign(build::updateDownloadHosts.begin(), build::updateDownloadHosts.end());
    settings.publicKey = keyFromHex(build::updatePublicKey);
    settings.maxArchiveBytes = build::updateMaxArchiveBytes;
    settings.bundle = std::move(bundle);

    const char* manifest = environment("QUILLON_UPDATE_MANIFEST_URL");
    const char* hosts = environment("QUILLON_UPDATE_DOWNLOAD_HOSTS");
    const char* key = environment("QUILLON_UPDATE_PUBLIC_KEY");
    if (!manifest || !hosts || !key) return settings;
    auto url = base::Url::parse(manifest);
    if (!url || url->scheme() != "https" || !url->host() || !isLoopbackAddress(*url->host())) return settings;
    auto loopbackHosts = splitHosts(hosts);
    if (loopbackHosts.empty()) return settings;
    for (const auto& host : loopbackHosts) {
        if (!isLoopbackAddress(host)) return settings;
    }
    settings.manifestUrl = manifest;
    settings.downloadHosts = std::move(loopbackHosts);
    // A key text that does not decode leaves the key empty; the built-in key is not kept for a
    // loopback site.
    settings.publicKey = keyFromHex(key);
    return settings;
}

std::string UpdateSettings::keyFromHex(std::string_view hex) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() != 64) return {};
    std::string key;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit(hex[i]), low = digit(hex[i + 1]);
        if (high < 0 || low < 0) return {};
        // Two digits make one byte, the high one first: "7f" gives 7 << 4 | 15, which is 127.
        key.push_back(static_cast<char>(high << 4 | low));
    }
    return key;
}

}  // namespace updater
