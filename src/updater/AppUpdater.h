#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/Loop.h"
#include "base/Task.h"
#include "platform/HttpClient.h"
#include "updater/UpdateAdmission.h"

namespace updater {

// The self-updater: one check at start and one every 300 s, one pass at a time (its admission
// state refuses a second), reporting progress texts through `status` and calling `installed` once
// an update waits for a restart.
class AppUpdater {
public:
    using Status = std::function<void(std::string text)>;
    using Installed = std::function<void()>;

    // Limits of every request the updater sends, as one session would apply them.
    static constexpr base::Seconds requestTimeout{15};
    static constexpr base::Seconds resourceTimeout{45};
    static constexpr base::Seconds checkInterval{300};

    // `currentVersion` is the running application's version; nothing starts yet.
    AppUpdater(platform::HttpClient& http, std::string currentVersion, Status status, Installed installed);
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

    platform::HttpClient& http_;
    Status status_;
    Installed installed_;
    std::shared_ptr<UpdateAdmission> updates_;
    base::Timer timer_;
    base::Task<void> running_;
};

}  // namespace updater
