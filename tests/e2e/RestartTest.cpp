/*
 * Runs the application against a local HTTPS stack that pairs it and hands out one restart, then
 * checks that the first process exits with 0 and that another comes up with its window back. The
 * server's handlers put request bodies into lists under a mutex, and the test takes them out,
 * oldest first, with waits that give up after a minute. The waits also pace the test: pairing
 * comes first, then the command's report, then the first exit, and only then is the new process
 * looked for.
 */
#include "BuildSettings.h"
#include "E2eSupport.h"
#include "support/PrivateKeyring.h"
#include "support/TestAuthority.h"

namespace {

using namespace e2e;

// A stack whose Connect page pairs the application with the stack's own commands service, which
// then hands out one app action: a restart. Each load of the Connect page reports how pairing went.
class CommandsStack {
public:
    CommandsStack() {
        const std::string token = std::string(build::pairingTokenPrefix) + std::string(24, 'r');
        server_.get("/workspace/", [](const httplib::Request&, httplib::Response& response) {
            response.set_redirect("/companions");
        });
        // The token is captured by value because the handler runs long after the constructor's
        // local has gone. The page posts either the reply as JSON or the error's message, so a
        // refused pairing arrives in the same list as a successful one.
        server_.get("/companions", [token](const httplib::Request&, httplib::Response& response) {
            response.set_content("<!doctype html><title>Commands stack</title><body>connect<script>(async () => {"
                                 "let result; try { result = JSON.stringify(await window.webkit.messageHandlers"
                                 ".ternhollowConnect.postMessage({token: '" + token + "'})); }"
                                 "catch (error) { result = String(error && error.message); }"
                                 "fetch('/seen', {method: 'POST', body: result}); })();</script></body>",
                                 "text/html");
        });
        server_.post("/seen", [this](const httplib::Request& request, httplib::Response& response) {
            push(pairings_, request.body);
            response.set_content("", "text/plain");
        });
        server_.post("/api/companions/device/poll", [this](const httplib::Request&, httplib::Response& response) {
            nlohmann::json reply = {{"command", nullptr}, {"server_time", 1000.0}};
            // The lock declared in the condition is held to the end of the if, so two polls at
            // once cannot both see handedOut_ as false. Later polls get a null command; without
            // that the relaunched application would be told to restart again.
            if (std::lock_guard lock(mutex_); !handedOut_) {
                handedOut_ = true;
                reply["command"] = {{"id", "0123456789abcdef01234567"}, {"command", "quillon-app restart"},
                                    {"cwd", ""}, {"deadline", 1060.0}};
            }
            response.set_content(reply.dump(), "application/json");
        });
        server_.post("/api/companions/device/report", [this](const httplib::Request& request, httplib::Response& response) {
            push(reports_, request.body);
            response.set_content(R"({"state":"received","stop":false})", "application/json");
        });
        server_.start();
    }

    std::string origin() const { return server_.origin(); }
    std::optional<std::string> nextPairing() { return next(pairings_); }
    std::optional<std::string> nextReport() { return next(reports_); }

private:
    void push(std::vector<std::string>& list, std::string text) {
        std::lock_guard lock(mutex_);
        list.push_back(std::move(text));
        changed_.notify_all();
    }
    std::optional<std::string> next(std::vector<std::string>& list) {
        std::unique_lock lock(mutex_);
        // The predicate is checked before the first sleep, so an entry pushed earlier is returned
        // at once, and a wakeup with an empty list goes back to waiting.
        if (!changed_.wait_for(lock, 60s, [&] { return !list.empty(); })) return std::nullopt;
        auto text = list.front();
        list.erase(list.begin());
        return text;
    }

    testing_support::LoopbackHttpsServer server_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> pairings_;
    std::vector<std::string> reports_;
    bool handedOut_ = false;
};

TEST(Restart, AnAppActionRelaunchesTheApplicationAndItsWindowsReopen) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run the e2e tests under xvfb-run -a";
    // The restarted process loses its parent when the first instance exits. As subreaper, this
    // test process becomes its new parent and can find it and wait for it.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    testing_support::PrivateKeyring keyring(testing_support::PrivateKeyring::Peer::keyring);
    testing_support::TempHome home;
    CommandsStack stack;

    Application first(testing_support::TestAuthority::caCertificate(), {"--ternhollow-origin", stack.origin()});
    NameHeldAtRelaunch held;
    // Done while the first process is known to be alive; once the restart has gone through, its
    // pid names nothing useful.
    ASSERT_TRUE(held.queueBehind(first.pid()));
    EXPECT_EQ(stack.nextPairing(), R"({"state":"connecting"})") << windowNames();
    auto report = stack.nextReport();
    ASSERT_TRUE(report);
    auto result = base::parseJson(*report).value_or(nlohmann::json());
    EXPECT_EQ(result.value("state", ""), "completed") << *report;
    EXPECT_EQ(result.value("output", ""),
              "Restarting once recording and local work finish; windows reopen where they were.");
    EXPECT_EQ(first.waitForExit(), 0);
    ASSERT_TRUE(held.letGoOnceTried());

    auto relaunched = adoptedInstance(QUILLON_APPLICATION);
    ASSERT_TRUE(relaunched) << "no instance was started again";
    Application second(*relaunched);
    // The reopened Connect window finds the pairing already made.
    EXPECT_EQ(stack.nextPairing(), "This computer is already connected. Disconnect it before pairing again.");
    // The saved address is the one the redirect from /workspace/ ended on.
    EXPECT_EQ(savedWindowUrls(home), std::vector<std::string>{stack.origin() + "/companions"});
    EXPECT_EQ(second.quit(), 0);
}

}  // namespace
