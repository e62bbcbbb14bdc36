/*
 * Runs three network checks side by side and merges them into one JSON report. run starts two row
 * coroutines and one server request that share a Results object: each stores its row there under
 * its own name and counts down, and run goes on when the third row arrives or the report limit
 * passes. row repeats the pattern one level down, with a Results of its own for two TCP attempts.
 * Results is held by shared_ptr, so a callback that comes late still has an object to write to.
 */
#include "diagnostics/ConnectivityDiagnostics.h"

#include <map>
#include <vector>

#include "BuildSettings.h"
#include "base/Error.h"

namespace diagnostics {

namespace {

nlohmann::json attemptResult(platform::TcpAttempt attempt) {
    switch (attempt) {
        case platform::TcpAttempt::connected: return {{"state", "completed"}, {"ok", true}};
        case platform::TcpAttempt::notConnected: return {{"state", "completed"}, {"ok", false}};
        case platform::TcpAttempt::socketFailed: return {{"state", "failed"}, {"reason", "socket"}};
        case platform::TcpAttempt::bindingFailed: return {{"state", "failed"}, {"reason", "binding"}};
    }
    return {{"state", "failed"}, {"reason", "socket"}};
}

// `origin` with the path component "api/version" appended.
std::string versionAddress(const base::Url& origin) {
    auto parts = origin.parts();
    // The slash is added only when missing: an empty path gives "/api/version", and both "/app"
    // and "/app/" give "/app/api/version".
    if (parts.path.empty() || parts.path.back() != '/') parts.path += '/';
    parts.path += "api/version";
    parts.queryItems.reset();
    parts.fragment.reset();
    auto address = base::Url::build(parts);
    return address ? address->string() : origin.string();
}

// Resolves once `count` parts have called `done`, or never.
struct Countdown {
    explicit Countdown(int count) : remaining(count) {}
    void done() {
        // Only the call that brings the count to exactly 0 resolves; a further one takes it to -1
        // and does nothing.
        if (--remaining == 0) all.resolve();
    }
    int remaining;
    base::Promise<void> all;
};

}  // namespace

// The rows of one probe, or of one row's two connection attempts, as they finish.
struct ConnectivityDiagnostics::Results {
    explicit Results(int parts) : countdown(parts) {}
    nlohmann::json rows = nlohmann::json::object();
    Countdown countdown;

    void store(const std::string& name, nlohmann::json row) {
        // The row goes in before the count falls, so whoever waits on the countdown finds it
        // there.
        rows[name] = std::move(row);
        countdown.done();
    }
};

ConnectivityDiagnostics::Settings ConnectivityDiagnostics::standardSettings() {
    Settings settings;
    settings.resolvers = {std::string(build::connectivityResolvers[0]), std::string(build::connectivityResolvers[1])};
    return settings;
}

ConnectivityDiagnostics::ConnectivityDiagnostics(platform::TcpReachability& sockets, platform::HttpClient& http,
                                                 Settings settings)
    : sockets_(sockets), http_(http), settings_(std::move(settings)) {}

ConnectivityDiagnostics::~ConnectivityDiagnostics() = default;

void ConnectivityDiagnostics::probe(const base::Url& origin, std::optional<std::string> interface,
                                    Completion completion) {
    // run takes its arguments by value, so they live on across its wait even when the caller's
    // origin does not.
    run(origin, std::move(interface), std::move(completion));
}

base::Task<void> ConnectivityDiagnostics::run(base::Url origin, std::optional<std::string> interface,
                                              Completion completion) {
    auto& loop = base::mainLoop();
    const auto observedAt = loop.now();
    const auto started = loop.uptime();
    // Index 0 stands for no particular interface: "routed" passes it on purpose, while "direct"
    // refuses it, so a missing or unknown name never turns into a second routed check.
    const unsigned index = interface ? sockets_.interfaceIndex(*interface).value_or(0) : 0;

    // Fresh connections only, so no answer comes from an earlier probe's connection.
    http_.resetConnections();
    // The count must match the rows stored below ("routed", "direct", "server"); one too many
    // would make each probe wait out the report limit.
    auto results = std::make_shared<Results>(3);
    std::vector<base::Task<void>> rows;
    rows.push_back(row(results, "routed", 0));
    rows.push_back(row(results, "direct", index));
    auto request = server(results, origin);

    std::weak_ptr<char> alive = alive_;
    bool inTime = true;
    try {
        co_await base::withTimeout(results->countdown.all.task(), settings_.reportLimit);
    } catch (const base::TimedOut&) {
        inTime = false;
    }
    // A request still running is given up; its late row is no longer read.
    request.cancel();
    for (auto& check : rows) check.cancel();
    // alive_ dies with the prober, which may happen during the wait. Up to here only locals are
    // used after it, and completion must not run for a destroyed prober.
    if (alive.expired()) co_return;

    nlohmann::json report = results->rows;
    report["state"] = inTime ? "completed" : "timed_out";
    report["duration_ms"] = static_cast<std::int64_t>((loop.uptime() - started).count() * 1000.0);
    report["observed_at"] = observedAt.count();
    completion(std::move(report));
}

base::Task<void> ConnectivityDiagnostics::row(std::shared_ptr<Results> results, std::string name, unsigned index) {
    if (name == "direct" && index == 0) {
        results->store(name, {{"state", "failed"}, {"reason", "interface_unavailable"}});
        co_return;
    }
    auto attempts = std::make_shared<Results>(2);
    for (const auto& resolver : settings_.resolvers) {
        auto attempt = sockets_.connect(resolver, settings_.port, index, settings_.attemptLimit);
        // A failed task is stored as a socket failure, so each ended attempt counts down and the
        // row need not wait for its limit.
        attempt.onDone([attempts, attempt, resolver] {
            attempts->store(resolver, attempt.failed() ? attemptResult(platform::TcpAttempt::socketFailed)
                                                       : attemptResult(attempt.get()));
        });
    }
    try {
        co_await base::withTimeout(attempts->countdown.all.task(), settings_.rowLimit);
    } catch (const base::TimedOut&) {
    }
    // Only the attempts that came back within the limit count.
    bool ok = false;
    // One connection is enough for "completed" with ok true, even if the other attempt is missing.
    // Without one, both must have completed: two unanswered attempts give "completed" with ok
    // false, but one unanswered and one still running give "failed".
    bool complete = attempts->rows.size() == 2;
    for (const auto& [resolver, result] : attempts->rows.items()) {
        ok = ok || result.value("ok", false);
        complete = complete && result.value("state", "") == "completed";
    }
    results->store(name, {{"state", ok || complete ? "completed" : "failed"}, {"ok", ok}});
}

// Not a coroutine, so the reference to origin is used only before this returns.
base::Task<platform::HttpResponse> ConnectivityDiagnostics::server(std::shared_ptr<Results> results,
                                                                   const base::Url& origin) {
    platform::HttpRequest request;
    request.url = versionAddress(origin);
    request.idleTimeout = settings_.requestIdleLimit;
    request.totalTimeout = settings_.requestLimit;
    // A version answer is small; a body past this cap is not read into memory (and counts as no answer).
    request.maxBodyBytes = 1024 * 1024;
    auto sent = http_.send(std::move(request));
    sent.onDone([results, sent] {
        nlohmann::json row;
        try {
            // ok means that a response came back; its status is passed on unjudged, so a 404
            // delivered as a response is still ok.
            row = {{"state", "completed"}, {"ok", true}, {"status", sent.get().status}};
        } catch (const base::Error& error) {
            const bool dns = platform::httpErrorKind(error) == platform::HttpErrorKind::cannotFindHost;
            row = {{"state", "failed"}, {"ok", false}, {"reason", dns ? "dns" : "network"}};
        } catch (...) {
            row = {{"state", "failed"}, {"ok", false}, {"reason", "network"}};
        }
        results->store("server", std::move(row));
    });
    return sent;
}

}  // namespace diagnostics
