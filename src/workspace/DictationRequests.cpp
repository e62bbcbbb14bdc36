/*
 * Carries a page's dictation commands to the voice registry and ends dictations whose page goes
 * away. A start first passes the system permission and the user's consent, while other commands go
 * straight to handOver, which waits for the registry and then updates recordingViews, the map from
 * a server to the view that receives its dictation. Window closing and navigation look their view
 * up in that map and end in stopRecording. Work that waits holds the window manager weakly and
 * looks again afterwards, except a stop, which keeps it alive until done. Diagnostics get a
 * starting and a final record under one trace.
 */
#include "workspace/DictationRequests.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <utility>

#include "base/Error.h"
#include "base/Uuid.h"
#include "diagnostics/NativeDiagnostics.h"
#include "voice/MicrophoneConsent.h"
#include "voice/VoiceRecorders.h"
#include "workspace/WorkspaceAddress.h"
#include "workspace/WorkspaceWindows.h"

namespace workspace {

namespace {

using nlohmann::json;

// A body that is not an object, a missing key and a value of another type all give the empty
// string, so callers need no separate error path.
std::string textAt(const json& body, const char* key) {
    if (!body.is_object()) return {};
    const auto found = body.find(key);
    return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool trueAt(const json& body, const char* key) {
    if (!body.is_object()) return false;
    const auto found = body.find(key);
    return found != body.end() && found->is_boolean() && found->get<bool>();
}

std::int64_t millisecondsSince(base::Seconds start) {
    // Uptime is used instead of the time of day, so a clock change cannot distort a duration.
    // Fractions are dropped: 1.2345 s gives 1234.
    return static_cast<std::int64_t>((base::mainLoop().uptime() - start).count() * 1000.0);
}

// The same object, also once it is gone.
bool same(const std::weak_ptr<WorkspaceWebView>& a, const std::weak_ptr<WorkspaceWebView>& b) {
    // Ownership is compared instead of locked pointers, since two different views that are both
    // gone would lock to null and look equal.
    return !a.owner_before(b) && !b.owner_before(a);
}

// Pages are searched before auxiliary windows; a view in neither gives null, which callers treat
// as having no window.
platform::Window* windowOf(const WorkspaceWindows& windows, const WorkspaceWebView& view) {
    for (const auto* list : {&windows.pages(), &windows.auxiliaries()}) {
        for (const auto& page : *list) {
            if (page.view.get() == &view) return page.window.get();
        }
    }
    return nullptr;
}

bool active(const WorkspaceWindows& windows, const base::Url& origin) {
    const auto* registry = windows.recorder();
    return registry && registry->isActive(origin);
}

}  // namespace

DictationRequests::DictationRequests(WorkspaceWindows& windows) : windows_(windows) {}

void DictationRequests::commandRecorder(const json& body, const std::shared_ptr<WorkspaceWebView>& view,
                                        const base::Url& origin, platform::BridgeReply reply) {
    const auto action = textAt(body, "action");
    const bool follow = trueAt(body, "follow");
    Request request;
    // Diagnostics tell the two kinds of route apart, while the registry still receives the page's
    // own action in the body.
    request.action = action == "route" ? (follow ? "route_follow" : "route_take") : action;
    request.source = view->isSuperVoice ? "super_voice" : "content";
    request.trace = base::Uuid::random().traceText();
    request.start = base::mainLoop().uptime();
    request.isStart = action == "start";
    // A route without follow counts as taking the microphone, just like a start; current below is
    // less strict for these.
    request.takesMicrophone = request.isStart || (action == "route" && !follow);

    // The request and origin are copied because the final record may be made long after this call
    // returns. Whether the server is active is read anew for each record.
    auto record = [request, origin](WorkspaceWindows& windows, const char* state, std::int64_t duration) {
        windows.diagnostics().recordMicrophone(request.action, request.source, state, request.trace,
                                               active(windows, origin), duration, origin);
    };
    record(windows_, "starting", 0);

    std::weak_ptr<WorkspaceWindows> weak = windows_.weak_from_this();
    std::weak_ptr<WorkspaceWebView> weakView = view;
    // Every outcome from here on passes through this function, so the closing record and the
    // page's answer stay together. If the window manager is gone, the record is skipped but the
    // page is still answered.
    Answer recorded = [weak, record, start = request.start, reply](std::optional<json> result, std::string error) {
        if (auto self = weak.lock()) record(*self, error.empty() ? "completed" : "failed", millisecondsSince(start));
        if (result) {
            reply.result(std::move(*result));
        } else {
            reply.error(std::move(error));
        }
    };
    // Whether the asking view still shows a page of its stack.
    auto valid = [weakView, origin] {
        auto shown = weakView.lock();
        if (!shown || shown->isAuxiliary || shown->workspaceOrigin != origin) return false;
        const auto url = base::Url::parse(shown->view().url());
        return url && WorkspaceAddress::sameOrigin(*url, origin);
    };
    // Whether the asking view is the page in front for dictation; while a super voice window
    // receives a dictation, it alone is for what does not take the microphone.
    auto current = [weak, weakView, valid, takes = request.takesMicrophone] {
        auto self = weak.lock();
        auto shown = weakView.lock();
        auto* window = self && shown ? windowOf(*self, *shown) : nullptr;
        if (!window || !valid()) return false;
        // Taking the microphone needs only a valid page in a window, which need not be in front.
        if (takes) return true;
        for (const auto& [key, entry] : self->recordingViews) {
            const auto recording = entry.value.lock();
            // The first live super voice view in the map settles the question. An ordinary page
            // asking at that moment gets false even when its window is active.
            if (recording && recording->isSuperVoice) return recording == shown;
        }
        // No super voice window is receiving at this point, so one that asks has no claim.
        if (shown->isSuperVoice) return false;
        if (window->isActive()) return true;
        const auto* page = self->current();
        return page && page->view == shown;
    };

    if (!request.isStart) {
        handOver(weak, weakView, body, origin, request, valid, current, recorded);
        return;
    }
    // Only a refusal by the system ends the request here; any other state goes on to the consent
    // step.
    const auto permission = systemPermission();
    if (permission == SystemPermission::restricted || permission == SystemPermission::denied) {
        recorded(std::nullopt, systemRefused);
        return;
    }
    // The consent step may take as long as the user does, so the callback keeps copies and weak
    // pointers instead of references into this call.
    windows_.microphoneConsent().request(
        view.get(), origin, windowOf(windows_, *view), valid,
        [this, weak, weakView, body, origin, request, valid, current, recorded](bool allowed) {
            if (!allowed) {
                recorded(std::nullopt, consentRefused);
                return;
            }
            // The consent controller lives in the window manager, which owns this.
            if (weak.expired()) return;
            handOver(weak, weakView, body, origin, request, valid, current, recorded);
        });
}

// The parameters are taken by value because a coroutine can outlive its caller's variables, and
// references would dangle after the first wait.
base::Task<void> DictationRequests::handOver(std::weak_ptr<WorkspaceWindows> windows,
                                             std::weak_ptr<WorkspaceWebView> view, json body, base::Url origin,
                                             Request request, std::function<bool()> valid,
                                             std::function<bool()> current, Answer answer) {
    auto self = windows.lock();
    // The page may have navigated or closed while consent was being asked, so it is checked again
    // before the registry hears of the request.
    if (!self || !view.lock() || !valid()) {
        answer(std::nullopt, windowChanged);
        co_return;
    }
    // Voice messages reach this only when the window manager can make its registry.
    auto* registry = self->voice();
    // A start has already passed consent in commandRecorder. Any other command, such as a route
    // that takes the microphone, may start only if consent for the server already exists.
    const bool allowStart = request.isStart || self->microphoneConsent().allows(origin);
    auto handling = registry->handleNavigation(std::move(body), origin, allowStart, current);
    self.reset();  // not kept alive by a request that waits for the recorder

    std::optional<json> reply;
    std::string error;
    try {
        // Each failure becomes a text, so an exception never leaves the page without an answer.
        // The general handler comes last because the first one that matches is used.
        reply = co_await handling;
    } catch (const base::Error& failure) {
        error = failure.message();
    } catch (const base::Cancelled&) {
        error = requestCancelled;
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    self = windows.lock();
    // A reply that arrives after the window manager has gone is still passed on; only the
    // bookkeeping below is skipped.
    if (!reply || !self) {
        answer(std::move(reply), std::move(error));
        co_return;
    }

    // The window manager still exists, and this with it.
    auto& views = self->recordingViews;
    // There is one entry per server, so a view that takes a dictation over replaces the one before
    // it.
    if (active(*self, origin) && trueAt(*reply, "routed_here")) views[origin.string()] = RecordingView{view};
    // Entries of servers that no longer record are removed after each successful reply, so a
    // command that ended a dictation also clears its entry. erase gives the next position, which
    // keeps the loop valid.
    for (auto entry = views.begin(); entry != views.end();) {
        const auto recording = base::Url::parse(entry->first);
        entry = recording && active(*self, *recording) ? std::next(entry) : views.erase(entry);
    }
    // The page may have closed or moved while the recorder was starting. Without this check the
    // dictation would go on with no page to receive it.
    if (request.isStart && active(*self, origin)) {
        const auto shown = view.lock();
        const auto& pages = self->pages();
        const bool inPage = shown && std::any_of(pages.begin(), pages.end(), [&](const WorkspaceWindows::Page& page) {
                                return page.view == shown;
                            });
        if (!valid() || !inPage) stopRecording(origin, "", "window_changed");
    }
    answer(std::move(reply), std::string());
}

void DictationRequests::stopRecording(const std::optional<base::Url>& origin, const std::string& reason,
                                      const std::string& source) {
    auto* registry = windows_.recorder();
    if (!registry) return;
    // The servers are listed before the stop, so the final records cover the same ones as the
    // starting records. Without an origin, every recording server is concerned.
    const auto concerned = origin ? std::vector<base::Url>{*origin} : registry->recordingOrigins();
    const auto trace = base::Uuid::random().traceText();
    const auto start = base::mainLoop().uptime();
    for (const auto& server : concerned) {
        windows_.diagnostics().recordMicrophone("stop", source, "starting", trace, registry->isActive(server), 0, server);
    }
    // The entries go before the stop is awaited, so a window that closes meanwhile no longer finds
    // itself here and asks for no second stop.
    if (origin) {
        windows_.recordingViews.erase(origin->string());
    } else {
        windows_.recordingViews.clear();
    }
    stopping(windows_.shared_from_this(), origin, reason, concerned, source, trace, start);
}

base::Task<void> DictationRequests::stopping(std::shared_ptr<WorkspaceWindows> windows,
                                             std::optional<base::Url> origin, std::string reason,
                                             std::vector<base::Url> concerned, std::string source, std::string trace,
                                             base::Seconds start) {
    // Held strongly: the registry and this live as long as the window manager.
    auto* registry = windows->recorder();
    co_await registry->stop(std::move(origin), std::move(reason), "window_stop");
    // The active state is read after the stop has finished, so these records show its effect.
    for (const auto& server : concerned) {
        windows->diagnostics().recordMicrophone("stop", source, "completed", trace, registry->isActive(server),
                                                millisecondsSince(start), server);
    }
}

void DictationRequests::closedRecording(const base::Url& origin, const std::weak_ptr<WorkspaceWebView>& view) {
    const auto& pages = windows_.pages();
    // Auxiliary and super voice windows do not count as others, and neither does the closing page,
    // which may still be in the list.
    const bool othersOpen = std::any_of(pages.begin(), pages.end(), [&](const WorkspaceWindows::Page& page) {
        return !same(page.view, view) && !page.view->isAuxiliary && !page.view->isSuperVoice;
    });
    // With no other page left, nothing can take the dictation over, so it stops without the grace
    // period.
    if (!othersOpen) {
        stopRecording(origin, "", "window_closed");
        return;
    }
    // Timers that have run are dropped first, so the list does not grow with each closed window.
    std::erase_if(closedChecks_, [](const base::Timer& timer) { return !timer.active(); });
    closedChecks_.push_back(base::mainLoop().after(closedGrace, [this, origin, view] { closedCheck(origin, view); }));
}

void DictationRequests::closedCheck(const base::Url& origin, const std::weak_ptr<WorkspaceWebView>& view) {
    auto* registry = windows_.voice();
    if (!registry || !registry->isActive(origin)) return;
    // Another page window of the server may have taken the dictation over meanwhile.
    const auto entry = windows_.recordingViews.find(origin.string());
    // Only a live entry for a different view spares the dictation. A missing entry, an expired one
    // or the closed view itself leads to the stop.
    if (entry != windows_.recordingViews.end() && !entry->second.value.expired() && !same(entry->second.value, view)) {
        return;
    }
    stopRecording(origin, "", "window_closed");
}

void DictationRequests::windowClosing(const WorkspaceWebView& view) {
    if (windows_.terminating()) return;
    // Matches are collected first because stopping erases from recordingViews, which would
    // invalidate the iterator of a loop over it.
    std::vector<std::pair<base::Url, std::weak_ptr<WorkspaceWebView>>> received;
    for (const auto& [key, entry] : windows_.recordingViews) {
        const auto url = base::Url::parse(key);
        if (url && entry.value.lock().get() == &view) received.emplace_back(*url, entry.value);
    }
    for (const auto& [origin, weak] : received) closedRecording(origin, weak);
}

void DictationRequests::navigationCommitted(const WorkspaceWebView& view) {
    std::vector<base::Url> received;
    for (const auto& [key, entry] : windows_.recordingViews) {
        const auto url = base::Url::parse(key);
        // An entry whose view is gone locks to null and so never matches.
        if (url && entry.value.lock().get() == &view) received.push_back(*url);
    }
    if (received.empty()) return;
    const auto shown = base::Url::parse(view.view().url());
    // An address that cannot be parsed leaves the dictation running.
    if (!shown) return;
    auto scheme = shown->scheme();
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    // About, data and blob pages never end a dictation.
    if (scheme != "http" && scheme != "https") return;
    for (const auto& origin : received) {
        // Moving to another page of the same server keeps the dictation; only a change of origin
        // ends it.
        if (!WorkspaceAddress::sameOrigin(*shown, origin)) stopRecording(origin, "", "server_changed");
    }
}

}  // namespace workspace
