/*
 * Plays the service side of the command protocol for tests that need real HTTPS, answering poll,
 * report and revoke and keeping a copy of what the agent sent. The route's handler passes each
 * request to answer(), which records it before choosing a reply, so a request the test can see may
 * still be awaiting its response. One mutex covers the command queue and the record, because the
 * handler runs on the server's threads while the test queues and reads from its own.
 */
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Json.h"
#include "support/LoopbackHttpsServer.h"

namespace commands_test {

// A commands service on loopback HTTPS: polls hand out the queued commands one at a time (with the
// server's clock at 1000), reports are acknowledged, and every request is recorded as it came.
class LoopbackCommandsService {
public:
    struct Received {
        std::string endpoint;
        std::string token;  // the agent-token header
        nlohmann::json body;
    };

    LoopbackCommandsService() {
        server_.post(R"(/api/companions/device/(poll|report|revoke))",
                     [this](const httplib::Request& request, httplib::Response& response) {
                         response.set_content(answer(request).dump(), "application/json");
                     });
        // The route is registered before the server starts, so the first request already finds it.
        server_.start();
    }

    std::string origin() const { return server_.origin(); }

    void queueCommand(nlohmann::json command) {
        std::lock_guard lock(mutex_);
        commands_.push_back(std::move(command));
    }

    // Returns a copy made under the lock, so the caller can walk it while further requests arrive.
    std::vector<Received> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    nlohmann::json answer(const httplib::Request& request) {
        std::lock_guard lock(mutex_);
        // The route's single capture group: "/api/companions/device/poll" gives "poll".
        std::string endpoint = request.matches[1];
        // A body that does not parse is recorded as JSON null rather than dropped.
        received_.push_back({endpoint, request.get_header_value("X-TernHollow-Agent-Token"),
                             base::parseJson(request.body).value_or(nlohmann::json())});
        if (endpoint == "report") return {{"state", "received"}, {"stop", false}};
        if (endpoint != "poll") return nlohmann::json::object();
        nlohmann::json reply = {{"command", nullptr}, {"server_time", 1000.0}};
        // A command leaves the queue when handed out, so the next poll gets the following one, or
        // null once the queue is empty.
        if (!commands_.empty()) {
            reply["command"] = commands_.front();
            commands_.pop_front();
        }
        return reply;
    }

    testing_support::LoopbackHttpsServer server_;
    mutable std::mutex mutex_;
    std::deque<nlohmann::json> commands_;
    std::vector<Received> received_;
};

}  // namespace commands_test
