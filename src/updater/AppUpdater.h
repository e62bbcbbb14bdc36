#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/Loop.h"
#include "base/Task.h"
#include "platform/ArchiveExtractor.h"
#include "platform/FolderExchange.h"
#include "platform/HttpClient.h"
#include "updater/BundleInstaller.h"
#include "updater/UpdateAdmission.h"
#include "updater/UpdateManifest.h"
#include "updater/UpdateSettings.h"

namespace updater {

// The self-updater: one check at start and one every 300 s, one pass at a time (its admission
// state refuses a second). A pass reads the manifest, downloads a newer build from an allowed host
// into a private work folder beside the installed bundle while hashing it, and installs it on a
// worker; it reports progress texts through `status` (on the main thread) and calls `installed`
// once an update waits for a restart. The work folder never outlives the pass.
class AppUpdater {
public:
    using Status = std::function<void(std::string text)>;
    using Installed = std::function<void()>;
    using Manifest = UpdateManifest;

    struct Platform {
        platform::HttpClient& http;
        platform::ArchiveExtractor& archives;
        platform::FolderExchange& folders;
    };

    // Limits of every request the updater sends, as one session would apply them.
    static constexpr base::Seconds requestTimeout{15};
    static constexpr base::Seconds downloadIdleTimeout{30};
    static constexpr base::Seconds resourceTimeout{45};
    static constexpr base::Seconds checkInterval{300};
    // A manifest is a few hundred bytes; a longer answer is not one.
    static constexpr std::size_t maxManifestBytes = 1 << 20;
    // The work folder beside the installed bundle: this prefix and a UUID.
    static constexpr std::string_view workFolderPrefix = ".ternhollow-update-";

    // `currentVersion` is the running application's version; nothing starts yet.
    AppUpdater(Platform platform, UpdateSettings settings, std::string currentVersion, Status status,
               Installed installed);
    ~AppUpdater();
    AppUpdater(const AppUpdater&) = delete;
    AppUpdater& operator=(const AppUpdater&) = delete;

    // One check now, then one every `checkInterval`; a repeated call replaces the timer.
    void start();
    // One pass; returns at once while another pass runs. `announce` also reports the up-to-date
    // and failure outcomes.
    void check(bool announce);

    UpdateAdmission& updates() { return *updates_; }
    const UpdateAdmission& updates() const { return *updates_; }

private:
    base::Task<void> pass(bool announce);
    // Whether the newer build `manifest` offers may be fetched: notarized, on an allowed https host.
    bool acceptable(const Manifest& manifest) const;
    // A fresh private work folder beside the bundle, after removing those of interrupted passes.
    std::filesystem::path makeWorkFolder() const;

    Platform platform_;
    UpdateSettings settings_;
    Status status_;
    Installed installed_;
    std::shared_ptr<UpdateAdmission> updates_;
    base::Timer timer_;
    base::Task<void> running_;
};

}  // namespace updater
