#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "platform/ArchiveExtractor.h"
#include "platform/FolderExchange.h"

namespace updater {

// The updater's own failures, as codes of the "TernHollowUpdate" error domain.
enum class UpdateFailure : int {
    incomplete = 2,       // no executable where the bundle keeps it
    wrongVersion = 3,     // Info.json names another version than the manifest
    wrongIdentifier = 4,  // Info.json names another application
    noKey = 5,            // this build has no key to check signatures with
    unsigned_ = 6,        // the manifest carries no usable signature
    badSignature = 7,     // the signature is not the key's over the archive's bytes
};

inline constexpr const char* updateErrorDomain = "TernHollowUpdate";

base::Error updateError(UpdateFailure failure, std::string message);

// Turns a downloaded archive whose digest matched into the installed bundle, synchronously, on the
// calling (worker) thread: checks the archive's signature, unpacks it into the work folder, checks
// the bundle that came out and exchanges it with the installed one in one atomic step, then removes
// the old bundle and a backup left beside it. Any failure throws base::Error and leaves the
// installed bundle (and such a backup) as it was; the caller removes the work folder on every path.
class BundleInstaller {
public:
    static constexpr std::string_view transportBundleName = "TernHollow.app";
    static constexpr std::string_view bundleIdentifier = "com.ternhollow.companion";
    // A backup of the bundle left beside it; removed with the old bundle once the new one is in place.
    static constexpr std::string_view backupName = "Quillon.previous.app";

    struct Job {
        std::filesystem::path archive;
        std::filesystem::path workFolder;  // on the installed bundle's file system; holds the archive
        std::filesystem::path bundle;      // the installed bundle, replaced under its own name
        std::string version;               // the manifest's
        std::optional<std::string> signature;  // the manifest's, in base64
    };

    BundleInstaller(platform::ArchiveExtractor& archives, platform::FolderExchange& folders, std::string publicKey);

    // The 64 signature bytes of `signature` when this build has a key and the text is a valid
    // base64 signature; otherwise throws, so that a download that could never be installed is not made.
    std::string signatureBytes(const std::optional<std::string>& signature) const;

    void install(const Job& job);

private:
    void checkBundle(const std::filesystem::path& bundle, const std::string& version) const;
    static void removeLeftoverBackup(const std::filesystem::path& bundle);

    platform::ArchiveExtractor& archives_;
    platform::FolderExchange& folders_;
    std::string publicKey_;
};

}  // namespace updater
