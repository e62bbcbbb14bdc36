/*
 * Keeps the updater's state behind one mutex: whether a pass runs, the version to compare against
 * and the version staged for a restart. A pass starts with begin() and ends with finish(), while
 * installed() raises the version that isNewer() measures later offers by. The mutex is not
 * recursive, so no method here calls another one that locks.
 */
#include "updater/UpdateAdmission.h"

#include <charconv>
#include <cstdint>
#include <vector>

namespace updater {

namespace {

// The parts between dots that are whole signed 64-bit decimal numbers, in order; empty parts and
// every other part are dropped.
std::vector<std::int64_t> versionNumbers(std::string_view text) {
    std::vector<std::int64_t> numbers;
    // The last part has no dot after it, so the loop ends after handling a part, not before:
    // "1.4.x.2" gives 1, 4, 2.
    while (true) {
        const auto dot = text.find('.');
        auto part = text.substr(0, dot);
        if (!part.empty()) {
            // from_chars takes no "+", which a number may carry in front.
            if (part.front() == '+' && part.size() > 1 && part[1] != '-') part.remove_prefix(1);
            std::int64_t value = 0;
            auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
            // A part must be used up to its end, so "3b" is dropped, and so is a number too large
            // for 64 bits.
            if (error == std::errc() && end == part.data() + part.size()) numbers.push_back(value);
        }
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return numbers;
}

}  // namespace

UpdateAdmission::UpdateAdmission(std::string currentVersion) : version_(std::move(currentVersion)) {}

bool UpdateAdmission::begin() {
    std::lock_guard guard(lock_);
    if (busy_) return false;
    busy_ = true;
    return true;
}

// Only for a caller whose begin() returned true; after a refused begin() it would release the
// other caller's pass.
void UpdateAdmission::finish() {
    std::lock_guard guard(lock_);
    busy_ = false;
}

bool UpdateAdmission::busy() const {
    std::lock_guard guard(lock_);
    return busy_;
}

void UpdateAdmission::installed(std::string version) {
    std::lock_guard guard(lock_);
    // Copied first, since the next line moves from the parameter. After 1.5.0 is installed over
    // 1.4.0, a second offer of 1.5.0 is no longer newer.
    version_ = version;
    staged_ = std::move(version);
}

std::optional<std::string> UpdateAdmission::stagedVersion() const {
    std::lock_guard guard(lock_);
    return staged_;
}

bool UpdateAdmission::isNewer(std::string_view candidate) const {
    std::lock_guard guard(lock_);
    const auto offered = versionNumbers(candidate);
    const auto current = versionNumbers(version_);
    if (offered.size() != 3 || current.size() != 3) return false;
    for (size_t i = 0; i < 3; ++i) {
        // The first differing number decides, compared as a number: 1.10.0 is newer than 1.9.5
        // because 9 < 10.
        if (current[i] != offered[i]) return current[i] < offered[i];
    }
    return false;
}

}  // namespace updater
