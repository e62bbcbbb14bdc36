#pragma once

#include <memory>

#include "base/Loop.h"
#include "base/Task.h"
#include "platform/HttpClient.h"

namespace voice {

// One HTTP request of the voice subsystem with a hard time-out of its own: whichever of the reply,
// the time-out, `cancel()` and the cancellation of the awaiting task comes first ends it, and the
// others find it ended. Any status is a result; a failure is the client's error, a time-out
// `timedOut` and `cancel()` `cancelled` (both of domain "HTTP"). Main thread only.
class VoiceHttpRequest : public std::enable_shared_from_this<VoiceHttpRequest> {
public:
    // Sends `request` on `client`; the request ends with `timedOut` when `timeout` passes first,
    // whatever the request's own time-outs say.
    static std::shared_ptr<VoiceHttpRequest> start(platform::HttpClient& client, platform::HttpRequest request,
                                                   base::Seconds timeout);

    VoiceHttpRequest(const VoiceHttpRequest&) = delete;
    VoiceHttpRequest& operator=(const VoiceHttpRequest&) = delete;

    // The outcome. Cancelling this task aborts the transfer and ends it with base::Cancelled.
    base::Task<platform::HttpResponse> result() const { return outcome_.task(); }

    // Ends the request now with `cancelled` and aborts the transfer; nothing when it already ended.
    // The awaiting task resumes later, but nothing that arrives afterwards can change its outcome.
    void cancel();
    bool finished() const { return outcome_.settled(); }

private:
    VoiceHttpRequest() = default;

    void fail(const base::Error& error);

    base::Promise<platform::HttpResponse> outcome_;
    base::Task<platform::HttpResponse> transfer_;
    base::Timer timer_;
};

}  // namespace voice
