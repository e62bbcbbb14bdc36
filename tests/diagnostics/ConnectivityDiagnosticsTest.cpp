/*
 * Runs connectivity probes and compares their JSON reports, which join three checks: resolvers
 * reached by the normal route, the same resolvers reached through a named interface, and an HTTP
 * request to the server. The fixture's tests use fake sockets and a fake HTTP client on a manually
 * advanced loop, so durations are exact virtual times and a silent peer costs no real waiting.
 * Results come through a completion callback, which is checked for running once, at the time
 * limit, and not at all after the prober is destroyed. The last test swaps the fakes for real
 * sockets and curl against loopback listeners.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "diagnostics/ConnectivityDiagnostics.h"
#include "platform/linux/CurlHttpClient.h"
#include "platform/linux/SocketTcpReachability.h"
#include "support/FakeHttpClient.h"
#include "support/FakeTcpReachability.h"
#include "support/LoopbackHttpsServer.h"
#include "support/ManualLoop.h"
#include "support/TestAuthority.h"
#include "support/TestUrl.h"

namespace {

using diagnostics::ConnectivityDiagnostics;
using nlohmann::json;
using testing_support::FakeTcpReachability;
using Answer = FakeTcpReachability::Answer;
using platform::HttpErrorKind;
using testing_support::url;

constexpr const char* first = "192.0.2.1";
constexpr const char* second = "192.0.2.2";

// The state tells whether the check ran to its end, and ok whether a resolver was reached. Two
// refusals therefore give "completed" with ok false, while a socket failure gives "failed".
json row(const char* state, bool ok) { return {{"state", state}, {"ok", ok}}; }
// Has no ok entry, unlike the other rows: without a usable interface there was no attempt to
// judge.
const json unavailable{{"state", "failed"}, {"reason", "interface_unavailable"}};
// Any HTTP status counts as reached, 404 and 500 included, since an answer of any kind proves the
// connection.
json reached(int status) { return {{"state", "completed"}, {"ok", true}, {"status", status}}; }
json notReached(const char* reason) { return {{"state", "failed"}, {"ok", false}, {"reason", reason}}; }
platform::HttpResponse withStatus(int status) {
    platform::HttpResponse response;
    response.status = status;
    return response;
}

class Probe : public testing::Test {
protected:
    // wlan0, with index 3, is the one interface the fake system knows. Another name, such as eth9,
    // has no index to bind to.
    Probe() {
        settings.resolvers = {first, second};
        sockets.interfaces = {{"wlan0", 3}};
    }

    // Runs one probe on virtual time; gives its report and how long it took on the loop's clock.
    json probe(std::optional<std::string> interface, const std::string& origin = "https://stack.example") {
        ConnectivityDiagnostics prober(sockets, http, settings);
        std::optional<json> report;
        // The callback writes into this function's locals, so the loop must be run here, before
        // they go out of scope.
        prober.probe(url(origin), std::move(interface), [&](json r) {
            EXPECT_FALSE(report) << "completed twice";
            report = std::move(r);
        });
        // Advances in steps of 0.05 s for at most 200 steps, 10 s of virtual time, which is twice
        // the limit on a whole probe. The small steps stop the clock close to the moment of
        // completion.
        for (int i = 0; i < 200 && !report; ++i) loop.advance(base::Seconds(0.05));
        // Lets leftover work run while the prober still exists, so a second completion would reach
        // the check in the callback.
        loop.runUntilIdle();
        EXPECT_TRUE(report);
        // A missing report becomes a null value, so the caller's comparisons fail one by one
        // instead of reading an empty optional.
        return report.value_or(json());
    }

    testing_support::ManualLoop loop;
    FakeTcpReachability sockets;
    testing_support::FakeHttpClient http;
    diagnostics::ConnectivitySettings settings;
};

TEST_F(Probe, EachCheckBecomesARowOfTheReport) {
    struct Case {
        const char* label;
        Answer first, second;
        std::optional<std::string> interface;
        std::function<std::optional<platform::HttpResponse>()> server;
        json routed, direct, serverRow;
        int durationMs;
    };
    auto status = [](int code) {
        return [code]() -> std::optional<platform::HttpResponse> { return withStatus(code); };
    };
    // The error is thrown from inside the request handler, so the prober meets it as a failed
    // request and has to turn its kind into a reason: "dns" for an unknown host, "network" for a
    // refused connection or a TLS failure.
    auto failure = [](HttpErrorKind kind) {
        return [kind]() -> std::optional<platform::HttpResponse> { throw platform::makeHttpError(kind, "failed"); };
    };
    // The durations show that a check waits for both resolvers: one connected and one silent still
    // takes the full 2.5 s limit of an attempt. A hung attempt ignores that limit and is cut off
    // at 3 s, which makes the row "failed" instead of "completed".
    const Case cases[] = {
        {"everything reachable", Answer::connected, Answer::connected, "wlan0", status(200), row("completed", true),
         row("completed", true), reached(200), 0},
        {"no interface", Answer::connected, Answer::connected, std::nullopt, status(200), row("completed", true),
         unavailable, reached(200), 0},
        {"an interface the system does not know", Answer::connected, Answer::connected, "eth9", status(200),
         row("completed", true), unavailable, reached(200), 0},
        {"both refusing", Answer::refused, Answer::refused, "wlan0", status(404), row("completed", false),
         row("completed", false), reached(404), 0},
        {"one reachable, one silent", Answer::connected, Answer::silent, "wlan0", status(500), row("completed", true),
         row("completed", true), reached(500), 2500},
        {"both silent", Answer::silent, Answer::silent, std::nullopt, status(200), row("completed", false), unavailable,
         reached(200), 2500},
        {"one refusing, one never coming back", Answer::refused, Answer::hung, std::nullopt, status(200),
         row("failed", false), unavailable, reached(200), 3000},
        {"a socket failure", Answer::socketFailure, Answer::refused, std::nullopt, status(200), row("failed", false),
         unavailable, reached(200), 0},
        {"a host that does not resolve", Answer::connected, Answer::connected, std::nullopt,
         failure(HttpErrorKind::cannotFindHost), row("completed", true), unavailable, notReached("dns"), 0},
        {"a refused server", Answer::connected, Answer::connected, std::nullopt, failure(HttpErrorKind::cannotConnect),
         row("completed", true), unavailable, notReached("network"), 0},
        {"an untrusted server", Answer::connected, Answer::connected, std::nullopt, failure(HttpErrorKind::tlsFailure),
         row("completed", true), unavailable, notReached("network"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Answers are set by host alone, so the routed and the direct check meet the same ones in
        // each case.
        sockets.answers = {{first, c.first}, {second, c.second}};
        sockets.attempts.clear();
        http.handler = [&](const platform::HttpRequest&) { return c.server(); };
        const auto started = loop.now();
        auto report = probe(c.interface);
        EXPECT_EQ(report["routed"], c.routed);
        EXPECT_EQ(report["direct"], c.direct);
        EXPECT_EQ(report["server"], c.serverRow);
        EXPECT_EQ(report["state"], "completed");
        EXPECT_EQ(report["duration_ms"], c.durationMs);
        EXPECT_EQ(report["observed_at"], started.count()) << "the start of the probe, not its end";
        // The six entries are routed, direct, server, state, duration_ms and observed_at; the
        // count catches an unexpected addition.
        EXPECT_EQ(report.size(), 6u);
    }
}

TEST_F(Probe, TheDirectCheckGoesOutOfTheNamedInterface) {
    // Chooses the answer by interface index just before each attempt, because the base class tells
    // attempts apart by host and could not let one check succeed and the other fail. Index 0 means
    // not bound to an interface.
    class BoundFails : public FakeTcpReachability {
    public:
        base::Task<platform::TcpAttempt> connect(std::string host, std::uint16_t port, unsigned index,
                                                 base::Seconds limit) override {
            if (index != 0) answers[host] = Answer::bindingFailure;
            else answers[host] = Answer::connected;
            return FakeTcpReachability::connect(host, port, index, limit);
        }
    } bound;
    bound.interfaces = {{"wlan0", 3}};
    http.handler = [](const platform::HttpRequest&) { return withStatus(200); };
    ConnectivityDiagnostics prober(bound, http, settings);
    std::optional<json> report;
    prober.probe(url("https://stack.example"), "wlan0", [&](json r) { report = r; });
    loop.runUntilIdle();
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["routed"], row("completed", true));
    EXPECT_EQ((*report)["direct"], row("failed", false));
    // Two resolvers times two checks. The first two attempts are the routed ones with index 0, the
    // last two the direct ones with wlan0's index 3, each pair in the order of the resolvers.
    ASSERT_EQ(bound.attempts.size(), 4u);
    for (const auto& attempt : bound.attempts) {
        EXPECT_EQ(attempt.port, 443);
        EXPECT_EQ(attempt.limit, base::Seconds(2.5));
    }
    EXPECT_EQ(bound.attempts[0].interfaceIndex, 0u);
    EXPECT_EQ(bound.attempts[2].interfaceIndex, 3u);
    EXPECT_EQ(bound.attempts[2].host, first);
    EXPECT_EQ(bound.attempts[3].host, second);

    ASSERT_EQ(http.exchanges.size(), 1u);
    const auto& request = http.exchanges[0]->request;
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.url, "https://stack.example/api/version");
    EXPECT_EQ(request.totalTimeout, base::Seconds(5));
    EXPECT_EQ(request.idleTimeout, base::Seconds(4));
    EXPECT_EQ(http.connectionResets, 1) << "a fresh connection for every probe";
}

TEST_F(Probe, AServerThatOutlastsTheFiveSecondsIsMissingFromATimedOutReport) {
    // With the request's own limit raised to 60 s and no handler to answer it, the limit on the
    // whole probe is what ends this one, at 5000 ms.
    settings.requestLimit = base::Seconds(60);
    sockets.answers = {{first, Answer::connected}, {second, Answer::connected}};
    auto report = probe(std::nullopt, "https://stack.example/base");
    EXPECT_EQ(report["state"], "timed_out");
    EXPECT_FALSE(report.contains("server"));
    EXPECT_EQ(report["routed"], row("completed", true));
    EXPECT_EQ(report["duration_ms"], 5000);
    ASSERT_EQ(http.exchanges.size(), 1u);
    EXPECT_EQ(http.exchanges[0]->request.url, "https://stack.example/base/api/version");
    EXPECT_TRUE(http.exchanges[0]->cancelled()) << "the request is given up with the report";
}

TEST_F(Probe, AProberGoneDuringAProbeCompletesNothing) {
    sockets.answers = {{first, Answer::silent}, {second, Answer::connected}};
    bool completed = false;
    auto prober = std::make_unique<ConnectivityDiagnostics>(sockets, http, settings);
    prober->probe(url("https://stack.example"), "wlan0", [&](json) { completed = true; });
    // The silent resolver and the unanswered request keep the probe open at this point, so the
    // completion has not run yet and must not run later.
    prober.reset();
    // Six seconds pass the probe's five-second limit, so a timer left behind by the destroyed
    // prober would have fired.
    loop.advance(base::Seconds(6));
    loop.runUntilIdle();
    EXPECT_FALSE(completed);
    EXPECT_FALSE(http.exchanges.at(0)->pending()) << "its request does not outlive the report's time";
}

// --- The real checks against loopback peers --------------------------------------------------------

TEST(ProbeOnLoopback, RoutedDirectAndServerChecksReachRealPeers) {
    setenv("QUILLON_EXTRA_CA_FILE", testing_support::TestAuthority::caCertificate().c_str(), 1);
    testing_support::ManualLoop loop;
    // One resolver stand-in listening on 127.0.0.1; 127.0.0.2 has nothing on that port.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind picks a free one, and getsockname below reads it back for the
    // settings.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    // Nothing accepts these connections. The kernel completes the handshakes for the queue of a
    // listening socket, which is enough for a connect to succeed.
    ASSERT_EQ(listen(listener, 16), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    testing_support::LoopbackHttpsServer server;
    server.get("/api/version", [](const httplib::Request&, httplib::Response& response) {
        response.status = 503;
        // Not kept alive, so stopping the server does not wait for the client to hang up.
        response.set_header("Connection", "close");
        response.set_content("{}", "application/json");
    });
    server.start();

    platform::linux_impl::SocketTcpReachability sockets;
    platform::linux_impl::CurlHttpClient http;
    diagnostics::ConnectivitySettings settings;
    settings.resolvers = {"127.0.0.1", "127.0.0.2"};
    settings.port = ntohs(address.sin_port);
    ConnectivityDiagnostics prober(sockets, http, settings);
    std::optional<json> report;
    prober.probe(url(server.origin()), "lo", [&](json r) { report = r; });
    ASSERT_TRUE(loop.runUntil([&] { return report.has_value(); }));
    EXPECT_EQ((*report)["routed"], row("completed", true));
    EXPECT_EQ((*report)["direct"], row("completed", true));
    EXPECT_EQ((*report)["server"], reached(503));
    EXPECT_EQ((*report)["state"], "completed");

    // A server nobody listens on is not reached.
    report.reset();
    server.stop();
    // The origin still names the stopped server's port. The report was emptied first, or the wait
    // below would end at once on the old one.
    prober.probe(url(server.origin()), "lo", [&](json r) { report = r; });
    ASSERT_TRUE(loop.runUntil([&] { return report.has_value(); }));
    EXPECT_EQ((*report)["server"], notReached("network"));
    close(listener);
    unsetenv("QUILLON_EXTRA_CA_FILE");
}

}  // namespace
