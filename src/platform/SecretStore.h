#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/Error.h"
#include "base/Task.h"

namespace platform {

// Why a keyring call failed; the code of the base::Error it throws (domain "Keychain").
enum class SecretStoreError : int {
    unavailable = 1,  // no keyring service is running on the session bus
    locked = 2,       // the keyring stayed locked
    failed = 3,       // the keyring refused or broke off the request
};

inline constexpr const char* secretStoreErrorDomain = "Keychain";
inline constexpr const char* secretStoreUnavailableText =
    "No keyring is available. Start the desktop’s keyring service and try again.";

inline base::Error makeSecretStoreError(SecretStoreError code, std::string message) {
    return base::Error(secretStoreErrorDomain, static_cast<int>(code), std::move(message));
}

// The user's keyring: generic-password items, one per (service, account) pair. Every call resumes on
// the main loop and fails with a base::Error of domain "Keychain" when no keyring can serve it; the
// secret is never kept anywhere else.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The secret stored under `service` and `account`, or nothing when there is no such item.
    virtual base::Task<std::optional<std::string>> read(std::string service, std::string account) = 0;

    // Stores `secret` under `service` and `account` in one step, overwriting an item already there.
    virtual base::Task<void> replace(std::string service, std::string account, std::string secret) = 0;

    // Deletes the item under `service` and `account`; succeeds when there was none.
    virtual base::Task<void> remove(std::string service, std::string account) = 0;
};

}  // namespace platform
