#include "updater/BundleInstaller.h"

#include "base/AtomicFile.h"
#include "base/Json.h"
#include "platform/Crypto.h"

namespace updater {

namespace {

[[noreturn]] void failWithSystem(const std::filesystem::filesystem_error& error) {
    throw base::Error("System", error.code().value(), error.code().message() + ".");
}

}  // namespace

base::Error updateError(UpdateFailure failure, std::string message) {
    return base::Error(updateErrorDomain, static_cast<int>(failure), std::move(message));
}

BundleInstaller::BundleInstaller(platform::ArchiveExtractor& archives, platform::FolderExchange& folders,
                                 std::string publicKey)
    : archives_(archives), folders_(folders), publicKey_(std::move(publicKey)) {}

std::string BundleInstaller::signatureBytes(const std::optional<std::string>& signature) const {
    if (publicKey_.size() != 32) throw updateError(UpdateFailure::noKey, "This build has no key to verify updates");
    auto bytes = signature ? platform::decodeBase64(*signature) : std::nullopt;
    if (!bytes || bytes->size() != 64) throw updateError(UpdateFailure::unsigned_, "Downloaded app is not signed");
    return *bytes;
}

void BundleInstaller::install(const Job& job) {
    // The signature is checked on the archive's bytes before a single entry is unpacked.
    if (!platform::verifyEd25519File(publicKey_, job.archive, signatureBytes(job.signature))) {
        throw updateError(UpdateFailure::badSignature, "Downloaded app’s signature is not valid");
    }
    archives_.extract(job.archive, job.workFolder);
    const auto unpacked = job.workFolder / transportBundleName;
    checkBundle(unpacked, job.version);

    try {
        if (std::filesystem::exists(std::filesystem::symlink_status(job.bundle))) {
            folders_.exchange(unpacked, job.bundle);
            // The exchange left the old bundle where the new one was; like a backup it goes now,
            // and a failure to remove it is no failure of the installation.
            std::error_code ignored;
            std::filesystem::remove_all(unpacked, ignored);
        } else {
            std::filesystem::rename(unpacked, job.bundle);
        }
    } catch (const std::filesystem::filesystem_error& error) {
        failWithSystem(error);
    }
    removeLeftoverBackup(job.bundle);
}

void BundleInstaller::removeLeftoverBackup(const std::filesystem::path& bundle) {
    // A backup under this name that an interrupted or another installation left would otherwise
    // stay beside the bundle for good. A bundle the user renamed to that name is the installation.
    auto installed = bundle.lexically_normal();
    if (!installed.has_filename()) installed = installed.parent_path();
    if (installed.filename() == backupName) return;
    const auto leftover = installed.parent_path() / backupName;
    // remove_all takes a link away without following it, and never follows one inside a folder.
    std::error_code ignored;
    std::filesystem::remove_all(leftover, ignored);
}

void BundleInstaller::checkBundle(const std::filesystem::path& bundle, const std::string& version) const {
    const auto incomplete = [] { return updateError(UpdateFailure::incomplete, "Downloaded app is incomplete"); };
    std::error_code error;
    if (!std::filesystem::is_regular_file(bundle / "bin" / "TernHollowCompanion", error)) throw incomplete();
    std::optional<std::string> text;
    try {
        text = base::readFile(bundle / "Info.json");
    } catch (const base::Error&) {
    }
    auto info = text ? base::parseJson(*text) : std::nullopt;
    if (!info || !info->is_object()) throw incomplete();
    // A validly signed older build served under a newer number must not pass for that number.
    if (base::stringAt(*info, "CFBundleShortVersionString") != version) {
        throw updateError(UpdateFailure::wrongVersion, "Downloaded app is not version " + version);
    }
    if (base::stringAt(*info, "CFBundleIdentifier") != bundleIdentifier) {
        throw updateError(UpdateFailure::wrongIdentifier, "Downloaded app is not Quillon");
    }
}

}  // namespace updater
