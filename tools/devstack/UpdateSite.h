#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>

// An update offered by the development stack: the bundle folder `bundle` packed as
// "TernHollow.app" into a zip archive and signed with the build tree's update signing key, under
// the manifest "/assets/linux-update.json" and the archive "/downloads/TernHollow-VERSION.zip".
// A tampered offer changes one byte of the archive after signing and gives the digest of the
// changed bytes, as a download host in other hands could; its signature no longer matches.
struct UpdateOffer {
    std::filesystem::path bundle;
    std::string version;
    bool tampered = false;
};

// Packs and signs `offer` (into a temporary folder that lives as long as the returned value) and
// registers its two routes on `server`; `origin` gives the server's own "https://HOST:PORT" once it
// listens. Throws std::runtime_error when the archive cannot be made.
std::shared_ptr<void> serveUpdate(httplib::SSLServer& server, const UpdateOffer& offer,
                                  std::shared_ptr<const std::string> origin);
