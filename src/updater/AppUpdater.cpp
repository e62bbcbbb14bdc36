#include "updater/AppUpdater.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>
#include <vector>

#include "base/Offload.h"
#include "base/Url.h"
#include "base/Uuid.h"
#include "platform/Crypto.h"

namespace updater {

namespace {

constexpr const char* checkFailed = "Update check failed";
constexpr const char* upToDate = "Quillon is up to date";
constexpr const char* readyToRestart = "Update ready · restart Quillon…";
constexpr const char* manifestInvalid = "Update manifest is invalid";
constexpr const char* downloadFailed = "Update download failed";
constexpr const char* verificationFailed = "Update verification failed";
constexpr const char* notSaved = "Update could not be saved";
constexpr const char* installing = "Installing Quillon update…";
constexpr const char* installFailed = "Update failed: ";

// Removes the work folder when the pass leaves it before the installation has taken it over.
class WorkFolderGuard {
public:
    explicit WorkFolderGuard(std::filesystem::path folder) : folder_(std::move(folder)) {}
    ~WorkFolderGuard() {
        if (folder_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    WorkFolderGuard(const WorkFolderGuard&) = delete;
    WorkFolderGuard& operator=(const WorkFolderGuard&) = delete;
    void release() { folder_.clear(); }

private:
    std::filesystem::path folder_;
};

bool isLowerHexDigest(const std::string& text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Cancels a task the pass awaits when the pass leaves it, so that a cancelled pass stops its
// transfer too: a download must not go on into a work folder that is being removed.
template <class T>
class StopOnExit {
public:
    explicit StopOnExit(const base::Task<T>& task) : task_(task) {}
    ~StopOnExit() { task_.cancel(); }
    StopOnExit(const StopOnExit&) = delete;
    StopOnExit& operator=(const StopOnExit&) = delete;

private:
    const base::Task<T>& task_;
};

// Runs the installation on a worker and gives its failure text, if any; the work folder is gone when
// it ends. Not a coroutine: GCC 12 destroys the captures of a lambda made inside a co_await twice.
base::Task<std::optional<std::string>> installOnWorker(BundleInstaller installer, const std::filesystem::path& archive,
                                                       const std::filesystem::path& work,
                                                       const std::filesystem::path& bundle,
                                                       const UpdateManifest& manifest) {
    BundleInstaller::Job job{archive, work, bundle, manifest.version, manifest.signature};
    return base::offload([installer, job]() mutable -> std::optional<std::string> {
        std::optional<std::string> failure;
        try {
            installer.install(job);
        } catch (const base::Error& error) {
            failure = error.message();
        } catch (const std::exception& error) {
            failure = error.what();
        }
        std::error_code ignored;
        std::filesystem::remove_all(job.workFolder, ignored);
        return failure;
    });
}

}  // namespace

AppUpdater::AppUpdater(Platform platform, UpdateSettings settings, std::string currentVersion, Status status,
                       Installed installed)
    : platform_(platform),
      settings_(std::move(settings)),
      status_(std::move(status)),
      installed_(std::move(installed)),
      updates_(std::make_shared<UpdateAdmission>(std::move(currentVersion))) {}

AppUpdater::~AppUpdater() { running_.cancel(); }

void AppUpdater::start() {
    timer_.cancel();
    check(false);
    timer_ = base::mainLoop().every(checkInterval, [this] { check(false); });
}

void AppUpdater::check(bool announce) {
    if (!updates_->begin()) return;
    running_ = pass(announce);
    // The admission outlives this object, so a pass that ends after it still releases it.
    running_.onDone([updates = updates_] { updates->finish(); });
}

bool AppUpdater::acceptable(const Manifest& manifest) const {
    if (!manifest.notarized) return false;
    auto url = base::Url::parse(manifest.downloadUrl);
    if (!url || url->scheme() != "https") return false;
    const std::string host = url->host().value_or("");
    return std::find(settings_.downloadHosts.begin(), settings_.downloadHosts.end(), host) != settings_.downloadHosts.end();
}

std::filesystem::path AppUpdater::makeWorkFolder() const {
    if (!settings_.bundle) throw base::Error("System", ENOENT, "The application runs from no bundle.");
    const auto parent = settings_.bundle->parent_path();
    std::vector<std::filesystem::path> leftovers;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(parent, error); !error && it != std::filesystem::directory_iterator();
         it.increment(error)) {
        const auto name = it->path().filename().string();
        if (name.starts_with(workFolderPrefix) && base::Uuid::parse(name.substr(workFolderPrefix.size()))) {
            leftovers.push_back(it->path());
        }
    }
    for (const auto& leftover : leftovers) std::filesystem::remove_all(leftover, error);
    const auto folder = parent / (std::string(workFolderPrefix) + base::Uuid::random().text());
    // Private from the moment it exists, and only beside a bundle folder that is there.
    if (mkdir(folder.c_str(), 0700) != 0) {
        throw base::Error("System", errno, "Could not create “" + folder.string() + "”: " +
                                               std::generic_category().message(errno) + ".");
    }
    return folder;
}

base::Task<void> AppUpdater::pass(bool announce) {
    std::optional<Manifest> manifest;
    try {
        platform::HttpRequest request;
        request.url = settings_.manifestUrl;
        request.idleTimeout = requestTimeout;
        request.totalTimeout = resourceTimeout;
        request.maxBodyBytes = maxManifestBytes;
        auto sending = platform_.http.send(std::move(request));
        StopOnExit stop(sending);
        const auto& response = co_await sending;
        if (response.status == 200 && !response.body.empty()) manifest = Manifest::decode(response.body);
    } catch (const base::Error&) {
    }
    if (!manifest) {
        if (announce) status_(checkFailed);
        co_return;
    }
    if (!updates_->isNewer(manifest->version)) {
        if (announce) status_(updates_->stagedVersion() ? readyToRestart : upToDate);
        co_return;
    }
    if (!acceptable(*manifest)) {
        status_(manifestInvalid);
        co_return;
    }

    BundleInstaller installer(platform_.archives, platform_.folders, settings_.publicKey);
    try {
        // An archive this build could never accept is not downloaded.
        installer.signatureBytes(manifest->signature);
    } catch (const base::Error& error) {
        status_(installFailed + error.message());
        co_return;
    }
    std::string expectedDigest = manifest->downloadSha256;
    std::transform(expectedDigest.begin(), expectedDigest.end(), expectedDigest.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!isLowerHexDigest(expectedDigest)) {
        // No download can match a digest of another form.
        status_(verificationFailed);
        co_return;
    }

    std::filesystem::path work;
    try {
        work = makeWorkFolder();
    } catch (const base::Error&) {
        status_(notSaved);
        co_return;
    }
    WorkFolderGuard guard(work);
    const auto archive = work / ("ternhollow-update-" + base::Uuid::random().text() + ".zip");

    // Hashed on the client's thread as the bytes arrive; read here only after the response came.
    auto digest = std::make_shared<platform::Sha256>();
    bool downloaded = false;
    try {
        platform::HttpRequest request;
        request.url = manifest->downloadUrl;
        request.idleTimeout = downloadIdleTimeout;
        request.totalTimeout = resourceTimeout;
        request.redirectHosts = settings_.downloadHosts;
        request.maxBodyBytes = settings_.maxArchiveBytes;
        request.destination = archive;
        request.onChunk = [digest](std::string_view chunk) { digest->update(chunk); };
        auto sending = platform_.http.send(std::move(request));
        StopOnExit stop(sending);
        const auto& response = co_await sending;
        std::error_code error;
        downloaded = response.status == 200 && std::filesystem::file_size(archive, error) > 0 && !error;
    } catch (const base::Error&) {
    }
    if (!downloaded) {
        status_(downloadFailed);
        co_return;
    }
    if (digest->finish() != expectedDigest) {
        status_(verificationFailed);
        co_return;
    }

    status_(installing);
    // From here the worker owns the work folder: removing it under a running exchange could
    // install half a bundle, so the worker removes it when it is done, whatever happens here.
    guard.release();
    auto failure = co_await installOnWorker(installer, archive, work, *settings_.bundle, *manifest);
    if (failure) {
        status_(installFailed + *failure);
        co_return;
    }
    updates_->installed(manifest->version);
    status_(readyToRestart);
    base::mainLoop().post([installed = installed_] {
        if (installed) installed();
    });
}

}  // namespace updater
