/*
 * Runs one HTTP transfer against a timer and settles a single promise with whichever outcome comes
 * first. The promise decides the race, so each path settles it or checks it before acting on the
 * rest.
 */
#include "voice/VoiceHttpRequest.h"

namespace voice {

std::shared_ptr<VoiceHttpRequest> VoiceHttpRequest::start(platform::HttpClient& client, platform::HttpRequest request,
                                                          base::Seconds timeout) {
    std::shared_ptr<VoiceHttpRequest> self(new VoiceHttpRequest());
    std::weak_ptr<VoiceHttpRequest> weak = self;
    // Weak, because the promise belongs to the request and a strong capture would keep the request
    // alive through itself.
    self->outcome_.onCancel([weak] {
        if (auto me = weak.lock()) {
            me->timer_.cancel();
            me->transfer_.cancel();
        }
    });
    self->transfer_ = client.send(std::move(request));
    self->timer_ = base::mainLoop().after(timeout, [weak] {
        if (auto me = weak.lock()) me->fail(platform::makeHttpError(platform::HttpErrorKind::timedOut, "The request timed out."));
    });
    // The completion holds the request, so it lives until its transfer ends.
    self->transfer_.onDone([self] {
        if (self->outcome_.settled()) return;
        self->timer_.cancel();
        if (auto error = self->transfer_.error()) {
            self->outcome_.reject(error);
        } else {
            self->outcome_.resolve(self->transfer_.get());
        }
    });
    return self;
}

void VoiceHttpRequest::cancel() {
    fail(platform::makeHttpError(platform::HttpErrorKind::cancelled, "The request was cancelled."));
}

void VoiceHttpRequest::fail(const base::Error& error) {
    // Settling comes before the transfer is cancelled, so the transfer's own completion finds the
    // outcome fixed and cannot replace it.
    if (!outcome_.reject(error)) return;
    timer_.cancel();
    transfer_.cancel();
}

}  // namespace voice
