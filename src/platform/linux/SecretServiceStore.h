#pragma once

#include "base/ThreadPool.h"
#include "platform/SecretStore.h"

namespace platform::linux_impl {

// Items of the Secret Service on the session bus (the desktop's keyring), under a schema of this
// application's own with "service" and "account" attributes. There is no other place for secrets:
// without the service every call fails. Calls run one at a time in the order they were made, so a
// delete followed by a store can never land the other way round. Each call reaches the service
// afresh, so a keyring that was restarted serves the next call.
class SecretServiceStore : public SecretStore {
public:
    base::Task<std::optional<std::string>> read(std::string service, std::string account) override;
    base::Task<void> replace(std::string service, std::string account, std::string secret) override;
    base::Task<void> remove(std::string service, std::string account) override;

private:
    base::SerialQueue queue_;
};

}  // namespace platform::linux_impl
