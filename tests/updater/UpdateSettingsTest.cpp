/*
 * Checks which settings the updater runs with when environment variables try to replace the
 * built-in ones. Each row hands a small environment to the settings factory through a lookup
 * function and compares the result: either the manifest address, download hosts and key are all
 * replaced together, or all three keep their built-in values. The second test pins the decoding of
 * the hexadecimal key, which the first test relies on for its expected values.
 */
#include <gtest/gtest.h>

#include <map>

#include "BuildSettings.h"
#include "updater/UpdateSettings.h"

namespace {

using updater::UpdateSettings;

// Sixty-four digits of 'a' decode to 32 bytes of 0xaa, the key expected below when the override is
// taken.
const std::string keyHex(64, 'a');

TEST(UpdateSettings, TheEnvironmentNamesOnlyALoopbackUpdateSite) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        bool replaced;
    };
    const std::string manifest = "https://127.0.0.1:8443/assets/linux-update.json";
    const Case cases[] = {
        {"nothing set", {}, false},
        {"loopback", {{"QUILLON_UPDATE_MANIFEST_URL", manifest}, {"QUILLON_UPDATE_DOWNLOAD_HOSTS", "127.0.0.1,127.0.0.2"}, {"QUILLON_UPDATE_PUBLIC_KEY", keyHex}}, true},
        {"a real manifest host", {{"QUILLON_UPDATE_MANIFEST_URL", "https://updates.example/m.json"}, {"QUILLON_UPDATE_DOWNLOAD_HOSTS", "127.0.0.1"}, {"QUILLON_UPDATE_PUBLIC_KEY", keyHex}}, false},
        {"localhost by name", {{"QUILLON_UPDATE_MANIFEST_URL", "https://localhost:8443/m.json"}, {"QUILLON_UPDATE_DOWNLOAD_HOSTS", "127.0.0.1"}, {"QUILLON_UPDATE_PUBLIC_KEY", keyHex}}, false},
        {"plain http", {{"QUILLON_UPDATE_MANIFEST_URL", "http://127.0.0.1:8080/m.json"}, {"QUILLON_UPDATE_DOWNLOAD_HOSTS", "127.0.0.1"}, {"QUILLON_UPDATE_PUBLIC_KEY", keyHex}}, false},
        {"a real download host", {{"QUILLON_UPDATE_MANIFEST_URL", manifest}, {"QUILLON_UPDATE_DOWNLOAD_HOSTS", "127.0.0.1,downloads.example"}, {"QUILLON_UPDATE_PUBLIC_KEY", keyHex}}, false},
        {"no download host", {{"QUILLON_UPDATE_MANIFEST_URL", manifest}, {"QUILLON_UPDATE_DOWNLOAD_HOSTS", ","}, {"QUILLON_UPDATE_PUBLIC_KEY", keyHex}}, false},
        {"no key", {{"QUILLON_UPDATE_MANIFEST_URL", manifest}, {"QUILLON_UPDATE_DOWNLOAD_HOSTS", "127.0.0.1"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes the place of the process environment: a missing name gives null, as getenv does.
        // The returned pointer belongs to the case's map, which outlives the call.
        auto settings = UpdateSettings::standard("/apps/Quillon.app", [&](const char* name) -> const char* {
            auto it = c.environment.find(name);
            return it == c.environment.end() ? nullptr : it->second.c_str();
        });
        EXPECT_EQ(settings.bundle, std::filesystem::path("/apps/Quillon.app"));
        EXPECT_EQ(settings.maxArchiveBytes, build::updateMaxArchiveBytes);
        if (c.replaced) {
            EXPECT_EQ(settings.manifestUrl, manifest);
            EXPECT_EQ(settings.downloadHosts, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
            EXPECT_EQ(settings.publicKey, std::string(32, '\xaa'));
        } else {
            // In these rows one unfit or absent value drops all three, so nothing from the
            // environment mixes with the built-in values.
            EXPECT_EQ(settings.manifestUrl, build::updateManifestUrl);
            EXPECT_EQ(settings.downloadHosts.size(), 3u);
            EXPECT_EQ(settings.publicKey, UpdateSettings::keyFromHex(build::updatePublicKey));
        }
    }
}

TEST(UpdateSettings, AKeyIsExactlySixtyFourHexadecimalDigits) {
    EXPECT_EQ(UpdateSettings::keyFromHex(std::string(64, 'F')), std::string(32, '\xff'));
    EXPECT_EQ(UpdateSettings::keyFromHex(std::string(62, 'a')), "");
    EXPECT_EQ(UpdateSettings::keyFromHex(std::string(66, 'a')), "");
    // The length is right but the last digit is not: the whole key is refused, not cut to 63
    // digits.
    EXPECT_EQ(UpdateSettings::keyFromHex(std::string(63, 'a') + "g"), "");
    EXPECT_EQ(UpdateSettings::keyFromHex(""), "");
}

}  // namespace
