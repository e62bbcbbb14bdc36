/*
 * Turns the manifest's JSON into a struct or into nothing, with no partial result and no error
 * text. A signature that is missing or not a text still decodes and is passed on as absent.
 */
#include "updater/UpdateManifest.h"

#include "base/Json.h"

namespace updater {

std::optional<UpdateManifest> UpdateManifest::decode(std::string_view body) {
    auto json = base::parseJson(body);
    if (!json || !json->is_object()) return std::nullopt;
    auto version = base::stringAt(*json, "version");
    auto url = base::stringAt(*json, "download_url");
    auto digest = base::stringAt(*json, "download_sha256");
    auto notarized = base::boolAt(*json, "notarized");
    if (!version || !url || !digest || !notarized) return std::nullopt;
    return UpdateManifest{*version, *url, *digest, *notarized, base::stringAt(*json, "signature")};
}

}  // namespace updater
