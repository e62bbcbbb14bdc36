/*
 * Ends a running application with SIGSEGV and checks what the next launch reports through the
 * diagnostics bridge. The stack serves a workspace page whose script calls the bridge and posts
 * the answer to /done; that handler stores it and wakes the test waiting in result(). Both
 * launches use the same temporary home, so what the first leaves on disk is there for the second.
 * The phase is written into the page as it is served, so setPhase has to come before the second
 * launch.
 */
#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "E2eSupport.h"
#include "base/Json.h"
#include "support/LoopbackHttpsServer.h"
#include "support/PrivateKeyring.h"
#include "support/TempHome.h"
#include "support/TestAuthority.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A stack whose workspace page talks to the diagnostics bridge and posts what it got back: in the
// first phase it only takes part in the run, in the second it reads the queued events,
// acknowledges them all and reads again.
class DiagnosticsStack {
public:
    DiagnosticsStack() {
        server_.get("/workspace/", [this](const httplib::Request&, httplib::Response& response) {
            std::string phase;
            {
                std::lock_guard lock(mutex_);
                phase = phase_;
            }
            response.set_content("<!doctype html><title>Diagnostics</title><script>const phase = '" + phase + "';" +
                                     script + "</script>",
                                 "text/html");
        });
        server_.post("/done", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            // A body that is not JSON is kept as a JSON string, so the test's is_object check
            // fails and prints it.
            done_ = base::parseJson(request.body).value_or(json(request.body));
            changed_.notify_all();
            response.set_content("", "text/plain");
        });
        server_.start();
    }

    std::string origin() const { return server_.origin(); }

    void setPhase(std::string phase) {
        std::lock_guard lock(mutex_);
        phase_ = std::move(phase);
        // Without this, result() would return the first phase's answer at once instead of waiting
        // for the second page.
        done_.reset();
    }

    // What the page posted; the limit only guards against a hung application.
    std::optional<json> result() {
        // An answer posted before this call is seen by the predicate straight away; after 60
        // seconds without one the result is empty.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 60s, [this] { return done_.has_value(); });
        return done_;
    }

private:
    // Relies on the `phase` constant the page handler puts in front of it. A bridge call that
    // fails inside the try is posted as {error: ...}, so the test shows the reason rather than
    // waiting out the limit.
    static constexpr const char* script = R"JS(
const bridge = window.webkit.messageHandlers.ternhollowDiagnostics;
const send = value => fetch('/done', {method: 'POST', body: JSON.stringify(value)});
(async () => {
  try {
    if (phase === 'first') {
      send(await bridge.postMessage({action: 'capture', active: false}));
      return;
    }
    const read = await bridge.postMessage({action: 'read'});
    const ack = await bridge.postMessage({action: 'ack', ids: read.events.map(event => event.id)});
    const again = await bridge.postMessage({action: 'read'});
    send({read: read.events, ack, again: again.events});
  } catch (error) {
    send({error: String(error)});
  }
})();
)JS";

    testing_support::LoopbackHttpsServer server_;
    // Guards phase_ and done_, which the request handlers and the test both use.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string phase_ = "first";
    std::optional<json> done_;
};

TEST(CrashReport, ACrashIsWrittenAndReportedWithTheUncleanExitAtTheNextLaunch) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run the e2e tests under xvfb-run -a";
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    testing_support::PrivateKeyring bus(testing_support::PrivateKeyring::Peer::none);
    testing_support::TempHome home;
    const std::filesystem::path authority = testing_support::TestAuthority::caCertificate();
    const auto reports = home.stateHome() / "Quillon" / "DiagnosticReports";
    DiagnosticsStack stack;

    {
        e2e::Application first(authority, {"--ternhollow-origin", stack.origin()});
        // Waiting for the bridge's answer makes sure the application is up and its page has run
        // before the signal is sent.
        EXPECT_EQ(stack.result(), (json{{"state", "recorded"}}));
        kill(first.pid(), SIGSEGV);
        EXPECT_EQ(first.waitForExit(), -1) << "ended by the signal";
    }
    std::vector<std::filesystem::path> written;
    for (const auto& entry : std::filesystem::directory_iterator(reports)) written.push_back(entry.path());
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(written[0].filename().string().starts_with("TernHollowCompanion-"));
    EXPECT_EQ(written[0].extension(), ".ips");

    stack.setPhase("second");
    e2e::Application second(authority, {"--ternhollow-origin", stack.origin()});
    const auto seen = stack.result();
    ASSERT_TRUE(seen && seen->is_object()) << (seen ? seen->dump() : "nothing");
    ASSERT_FALSE(seen->contains("error")) << seen->dump();
    // Events of the same name would overwrite each other here, so a size of 3 means three
    // different names, not three events.
    std::map<std::string, json> byName;
    for (const auto& event : (*seen)["read"]) byName[event["event"]] = event;
    ASSERT_EQ(byName.size(), 3u) << seen->dump(1);
    EXPECT_EQ(byName["native_unclean_exit"]["microphone_active"], false);
    EXPECT_EQ(byName["native_scan"]["state"], "completed");
    // Matches the single report file found in the folder above.
    EXPECT_EQ(byName["native_scan"]["count"], 1);
    EXPECT_EQ(byName["native_crash"]["exception_type"], "SIGSEGV");
    EXPECT_EQ(byName["native_crash"]["termination_code"], SIGSEGV);
    EXPECT_EQ(byName["native_crash"]["crash_id"], byName["native_crash"]["id"]);
    EXPECT_EQ((*seen)["ack"], (json{{"state", "acknowledged"}}));
    // The page acknowledged the id of each event it had read, so the second read has nothing left
    // to give.
    EXPECT_EQ((*seen)["again"], json::array());
    EXPECT_EQ(second.quit(), 0);
    // The report is only read, never removed.
    EXPECT_TRUE(std::filesystem::exists(written[0]));
}

}  // namespace
