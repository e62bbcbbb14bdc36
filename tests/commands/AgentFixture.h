#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BuildSettings.h"
#include "base/Json.h"
#include "base/Url.h"
#include "commands/FakeCommandsDialogs.h"
#include "commands/TernHollowCommands.h"
#include "support/FakeHttpClient.h"
#include "support/FakeSecretStore.h"
#include "support/ManualLoop.h"
#include "support/TempHome.h"

namespace commands_test {

using nlohmann::json;
using Exchange = testing_support::FakeHttpClient::Exchange;

// The name of the commands-service endpoint a request goes to ("poll", "report", "revoke").
inline std::string endpointOf(const Exchange& exchange) {
    const std::string& url = exchange.request.url;
    return url.substr(url.rfind('/') + 1);
}

inline json bodyOf(const Exchange& exchange) {
    return base::parseJson(exchange.request.body).value_or(json());
}

// The agent on virtual time with a scripted commands service, keyring and dialogs in a private home.
class AgentTest : public ::testing::Test {
protected:
    static constexpr const char* origin = "https://commands.example";
    const std::string token = std::string(build::pairingTokenPrefix) + "K7d2-x_9QpLm3nRt8vWz";

    // Alerts left open would keep their dialog coroutines suspended past the loop's end.
    void TearDown() override {
        while (dialogs.openCount() > 0) dialogs.answerOpen({99, ""});
        loop.runUntilIdle();
    }

    void makeAgent() {
        agent.reset();
        agent = std::make_unique<commands::TernHollowCommands>(http, secrets, dialogs);
    }

    void pair() {
        auto saved = agent->saveConnection(*base::Url::parse(origin), token);
        loop.runUntilIdle();
        ASSERT_TRUE(saved.done());
        ASSERT_FALSE(saved.failed());
    }

    // The one request waiting for an answer; fails the test unless it goes to `endpoint`.
    std::shared_ptr<Exchange> expectRequest(const std::string& endpoint) {
        loop.runUntilIdle();
        auto exchange = http.next();
        EXPECT_TRUE(exchange) << "no " << endpoint << " request";
        if (!exchange) return nullptr;
        EXPECT_EQ(endpointOf(*exchange), endpoint) << exchange->request.body;
        EXPECT_EQ(http.pendingCount(), 1u);
        return exchange;
    }

    void reply(const std::shared_ptr<Exchange>& exchange, const json& body, int status = 200) {
        ASSERT_TRUE(exchange);
        exchange->respond(status, body.dump());
        loop.runUntilIdle();
    }

    // A poll reply carrying `command`, with the server's clock at 1000.
    void replyCommand(const json& command) {
        reply(expectRequest("poll"), {{"command", command}, {"server_time", 1000.0}});
    }

    static json shellCommand(const std::string& id, const std::string& text, const std::string& cwd = "",
                             double deadline = 1100.0) {
        return {{"id", id}, {"command", text}, {"cwd", cwd}, {"deadline", deadline}};
    }

    std::string title() const { return agent->menu().title; }

    std::filesystem::path journalFile(const std::string& id) const { return agent->logs() / (id + ".json"); }

    testing_support::ManualLoop loop;
    testing_support::TempHome home;
    testing_support::FakeHttpClient http;
    testing_support::FakeSecretStore secrets;
    FakeCommandsDialogs dialogs;
    std::unique_ptr<commands::TernHollowCommands> agent = std::make_unique<commands::TernHollowCommands>(http, secrets, dialogs);
};

}  // namespace commands_test
