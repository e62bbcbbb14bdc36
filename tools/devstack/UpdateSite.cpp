/*
 * Packs a bundle folder into a zip archive, signs it and answers two routes from memory: a JSON
 * manifest and the archive it points to. The signature is made before the optional byte flip and
 * the digest after it; that order lets a tampered offer pass the digest but fail the signature.
 * The caller may fill `origin` after the routes are registered, but must do so before the server
 * handles requests.
 */
#include "UpdateSite.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/TestArchive.h"
#include "support/TestSigningKey.h"

namespace {

namespace fs = std::filesystem;

std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(digits[digest[i] >> 4]);
        hex.push_back(digits[digest[i] & 0x0f]);
    }
    return hex;
}

// Removes the folder when the last owner lets go. Errors are dropped through the error_code
// overload, since a destructor must not throw.
struct Packed {
    fs::path folder;
    ~Packed() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

}  // namespace

std::shared_ptr<void> serveUpdate(httplib::SSLServer& server, const UpdateOffer& offer,
                                  std::shared_ptr<const std::string> origin) {
    auto packed = std::make_shared<Packed>();
    packed->folder = fs::temp_directory_path() / ("quillon-devstack-update-" + std::to_string(getpid()));
    fs::create_directories(packed->folder);
    const auto archive = packed->folder / "update.zip";
    testing_support::TestArchive().tree(offer.bundle, "TernHollow.app").write(archive);

    std::ifstream in(archive, std::ios::binary);
    std::stringstream read;
    read << in.rdbuf();
    auto bytes = std::make_shared<std::string>(read.str());
    const auto signature = testing_support::TestSigningKey::standard().signBase64(*bytes);
    // A 1001-byte archive has the lowest bit of byte 500 flipped.
    if (offer.tampered) (*bytes)[bytes->size() / 2] ^= 0x01;

    const std::string path = "/downloads/TernHollow-" + offer.version + ".zip";
    auto manifest = std::make_shared<nlohmann::json>(nlohmann::json{
        {"version", offer.version}, {"download_sha256", sha256Hex(*bytes)}, {"notarized", true}, {"signature", signature}});
    server.Get("/assets/linux-update.json", [manifest, origin, path](const httplib::Request&, httplib::Response& response) {
        // Each request fills its own copy, so handlers on several threads never write the shared
        // manifest.
        auto body = *manifest;
        body["download_url"] = *origin + path;
        response.set_header("Cache-Control", "no-store");
        response.set_content(body.dump(), "application/json");
    });
    server.Get(path, [bytes](const httplib::Request&, httplib::Response& response) {
        response.set_content(*bytes, "application/zip");
    });
    return packed;
}
