#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Loop.h"
#include "base/Task.h"
#include "platform/TcpReachability.h"

namespace testing_support {

// Scripted connection attempts on the main loop's time. Each address answers as set in `answers`
// at once; an address set to `silent` stays pending until the attempt's limit passes and then
// ends not connected, as a dropped connection does; one set to `hung` never comes back.
class FakeTcpReachability : public platform::TcpReachability {
public:
    enum class Answer { connected, refused, silent, hung, socketFailure, bindingFailure };

    struct Attempt {
        std::string host;
        std::uint16_t port = 0;
        unsigned interfaceIndex = 0;
        base::Seconds limit{0};
    };

    std::map<std::string, unsigned> interfaces;  // names the system knows, with their indexes
    std::map<std::string, Answer> answers;       // by address; an unlisted address refuses
    std::vector<Attempt> attempts;

    std::optional<unsigned> interfaceIndex(const std::string& name) const override {
        auto found = interfaces.find(name);
        if (found == interfaces.end()) return std::nullopt;
        return found->second;
    }

    base::Task<platform::TcpAttempt> connect(std::string host, std::uint16_t port, unsigned interfaceIndex,
                                             base::Seconds limit) override {
        attempts.push_back({host, port, interfaceIndex, limit});
        auto found = answers.find(host);
        const auto answer = found == answers.end() ? Answer::refused : found->second;
        base::Promise<platform::TcpAttempt> outcome;
        switch (answer) {
            case Answer::connected: outcome.resolve(platform::TcpAttempt::connected); break;
            case Answer::refused: outcome.resolve(platform::TcpAttempt::notConnected); break;
            case Answer::socketFailure: outcome.resolve(platform::TcpAttempt::socketFailed); break;
            case Answer::bindingFailure: outcome.resolve(platform::TcpAttempt::bindingFailed); break;
            case Answer::silent:
                timers_.push_back(std::make_shared<base::Timer>(base::mainLoop().after(
                    limit, [outcome] { outcome.resolve(platform::TcpAttempt::notConnected); })));
                break;
            case Answer::hung: hung_.push_back(outcome); break;
        }
        return outcome.task();
    }

private:
    std::vector<std::shared_ptr<base::Timer>> timers_;
    std::vector<base::Promise<platform::TcpAttempt>> hung_;  // kept, so they are never abandoned
};

}  // namespace testing_support
