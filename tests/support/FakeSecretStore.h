#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/SecretStore.h"

namespace testing_support {

// An in-memory keyring. Calls complete at once; with `failing` set every call throws the error a
// missing keyring service gives, and the items stay as they were.
class FakeSecretStore : public platform::SecretStore {
public:
    using Key = std::pair<std::string, std::string>;  // (service, account)

    std::map<Key, std::string> items;
    bool failing = false;
    int reads = 0;
    int writes = 0;   // replace calls, failed ones included
    int removes = 0;  // remove calls, failed ones included

    base::Task<std::optional<std::string>> read(std::string service, std::string account) override {
        ++reads;
        check();
        auto it = items.find({service, account});
        if (it == items.end()) co_return std::nullopt;
        co_return it->second;
    }

    base::Task<void> replace(std::string service, std::string account, std::string secret) override {
        ++writes;
        check();
        items[{std::move(service), std::move(account)}] = std::move(secret);
        co_return;
    }

    base::Task<void> remove(std::string service, std::string account) override {
        ++removes;
        check();
        items.erase({service, account});
        co_return;
    }

private:
    void check() const {
        if (failing) {
            throw platform::makeSecretStoreError(platform::SecretStoreError::unavailable,
                                                 platform::secretStoreUnavailableText);
        }
    }
};

}  // namespace testing_support
