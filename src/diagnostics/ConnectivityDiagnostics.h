#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/Loop.h"
#include "base/Task.h"
#include "base/Url.h"
#include "platform/HttpClient.h"
#include "platform/TcpReachability.h"

namespace diagnostics {

// Where and how long the probe connects.
struct ConnectivitySettings {
    std::array<std::string, 2> resolvers;  // IPv4 addresses in dotted form, tried first then second
    std::uint16_t port = 443;
    base::Seconds attemptLimit{2.5};
    base::Seconds rowLimit{3.0};
    base::Seconds reportLimit{5.0};
    base::Seconds requestIdleLimit{4.0};
    base::Seconds requestLimit{5.0};
};

// The connectivity report a page asks for: in about five seconds at most it checks at once
// whether two public resolvers answer a TCP connection on their normal route ("routed") and out of
// one named interface ("direct"), and whether the page's own server answers its version request
// ("server"). Each probe uses fresh sockets and nothing is stored or retried. Main thread only.
class ConnectivityDiagnostics {
public:
    using Completion = std::function<void(nlohmann::json report)>;

    using Settings = ConnectivitySettings;

    // The resolvers of the build settings on port 443.
    static Settings standardSettings();

    ConnectivityDiagnostics(platform::TcpReachability& sockets, platform::HttpClient& http,
                            Settings settings = standardSettings());
    ~ConnectivityDiagnostics();
    ConnectivityDiagnostics(const ConnectivityDiagnostics&) = delete;
    ConnectivityDiagnostics& operator=(const ConnectivityDiagnostics&) = delete;

    // Probes for `origin`, the direct check bound to `interface`; `completion` runs exactly once,
    // later, on the main thread, with the report. Destroying the prober drops pending completions.
    void probe(const base::Url& origin, std::optional<std::string> interface, Completion completion);

private:
    struct Results;

    base::Task<void> run(base::Url origin, std::optional<std::string> interface, Completion completion);
    base::Task<void> row(std::shared_ptr<Results> results, std::string name, unsigned index);
    // Sends the version request; its row is stored when it ends, whenever that is.
    base::Task<platform::HttpResponse> server(std::shared_ptr<Results> results, const base::Url& origin);

    platform::TcpReachability& sockets_;
    platform::HttpClient& http_;
    Settings settings_;
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace diagnostics
