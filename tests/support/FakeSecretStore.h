#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/Task.h"
#include "platform/SecretStore.h"

namespace testing_support {

// An in-memory keyring. Calls complete at once; with `failing` set every call throws the error a
// missing keyring service gives, and the items stay as they were. With `holding` set a call waits
// (as behind an unlock prompt) until the test releases it, and then does its work.
class FakeSecretStore : public platform::SecretStore {
public:
    using Key = std::pair<std::string, std::string>;  // (service, account)

    std::map<Key, std::string> items;
    bool failing = false;
    bool holding = false;
    int reads = 0;
    int writes = 0;   // replace calls, failed ones included
    int removes = 0;  // remove calls, failed ones included

    size_t heldCount() const { return held_.size(); }
    // Lets the oldest held call go on; it completes on the loop's next turn.
    void releaseOldest() {
        auto gate = held_.front();
        held_.pop_front();
        gate.resolve();
    }

    base::Task<std::optional<std::string>> read(std::string service, std::string account) override {
        ++reads;
        co_await hold();
        check();
        auto it = items.find({service, account});
        if (it == items.end()) co_return std::nullopt;
        co_return it->second;
    }

    base::Task<void> replace(std::string service, std::string account, std::string secret) override {
        ++writes;
        co_await hold();
        check();
        items[{std::move(service), std::move(account)}] = std::move(secret);
        co_return;
    }

    base::Task<void> remove(std::string service, std::string account) override {
        ++removes;
        co_await hold();
        check();
        items.erase({service, account});
        co_return;
    }

private:
    base::Task<void> hold() {
        if (!holding) co_return;
        base::Promise<void> gate;
        held_.push_back(gate);
        co_await gate.task();
    }

    void check() const {
        if (failing) {
            throw platform::makeSecretStoreError(platform::SecretStoreError::unavailable,
                                                 platform::secretStoreUnavailableText);
        }
    }

    std::deque<base::Promise<void>> held_;
};

}  // namespace testing_support
