#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

// Admits one update pass at a time, orders offered versions against the current one and remembers
// the version installed and waiting for a restart; every operation holds the one lock for its whole
// duration, so the installation's worker and the main thread may both use it.
class UpdateAdmission {
public:
    explicit UpdateAdmission(std::string currentVersion);

    // Claims the pass: false (and nothing changes) while another pass is under way.
    bool begin();
    void finish();
    // Whether a pass is under way; read-only, for the shell's wait for an idle moment.
    bool busy() const;

    // Records a successful installation: the version becomes both current and staged.
    void installed(std::string version);
    // The version installed on disk and waiting for a restart, absent until one is.
    std::optional<std::string> stagedVersion() const;

    // Whether `candidate` is newer than the current version. A version is exactly three whole
    // numbers once every other part between dots is dropped; anything else is never newer and
    // never lets anything be newer than it.
    bool isNewer(std::string_view candidate) const;

private:
    mutable std::mutex lock_;
    bool busy_ = false;
    std::string version_;
    std::optional<std::string> staged_;
};

}  // namespace updater
