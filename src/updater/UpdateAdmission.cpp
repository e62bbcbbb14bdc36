#include "updater/UpdateAdmission.h"

namespace updater {

UpdateAdmission::UpdateAdmission(std::string currentVersion) : version_(std::move(currentVersion)) {}

bool UpdateAdmission::begin() {
    std::lock_guard guard(lock_);
    if (busy_) return false;
    busy_ = true;
    return true;
}

void UpdateAdmission::finish() {
    std::lock_guard guard(lock_);
    busy_ = false;
}

bool UpdateAdmission::busy() const {
    std::lock_guard guard(lock_);
    return busy_;
}

std::optional<std::string> UpdateAdmission::stagedVersion() const {
    std::lock_guard guard(lock_);
    return staged_;
}

void UpdateAdmission::installed(std::string version) {
    std::lock_guard guard(lock_);
    staged_ = std::move(version);
}

}  // namespace updater
