#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace updater {

// Admits one update pass at a time and remembers the version installed and waiting for a restart;
// every operation holds the one lock for its whole duration, so the installation queue and the main
// thread may both use it.
class UpdateAdmission {
public:
    explicit UpdateAdmission(std::string currentVersion);

    // Claims the pass: false (and nothing changes) while another pass is under way.
    bool begin();
    void finish();
    bool busy() const;

    // The version installed on disk and waiting for a restart, absent until one is.
    std::optional<std::string> stagedVersion() const;
    // A bundle swap put `version` on disk.
    void installed(std::string version);

private:
    mutable std::mutex lock_;
    bool busy_ = false;
    std::string version_;
    std::optional<std::string> staged_;
};

}  // namespace updater
