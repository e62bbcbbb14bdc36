#pragma once

#include <memory>

#include "platform/HttpClient.h"

namespace platform::linux_impl {

// The HTTP client over one curl multi handle driven by one worker thread of its own; results resume
// on the main loop. Peers are verified against the system's authorities; for a literal loopback
// address (127.0.0.0/8, ::1) the file named by QUILLON_EXTRA_CA_FILE is trusted instead, when set.
// Redirects are followed hop by hop by this class, each hop checked against the request's allowed
// hosts. Destroying the client fails the requests still running with `cancelled`.
// libcurl and the worker start with the first request, so a client made at start costs nothing
// until it is used; a libcurl that cannot be loaded fails each request with an `other` error that
// says so. Main thread only, like the results.
class CurlHttpClient : public HttpClient {
public:
    CurlHttpClient();
    ~CurlHttpClient() override;
    CurlHttpClient(const CurlHttpClient&) = delete;
    CurlHttpClient& operator=(const CurlHttpClient&) = delete;

    base::Task<HttpResponse> send(HttpRequest request) override;
    void resetConnections() override;

private:
    class Worker;
    std::shared_ptr<Worker> worker_;  // none until the first request
};

}  // namespace platform::linux_impl
