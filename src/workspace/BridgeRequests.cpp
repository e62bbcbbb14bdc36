/*
 * Answers requests from web pages about icons, saved stacks, diagnostics, voice and pairing. Each
 * handler receives the result of an earlier gate, where an empty optional means refusal, then
 * checks the body and calls an installed service or the saved-stack store. Some answers are given
 * at once; connectivity, crash collection and pairing answer from a completion that holds its own
 * copy of the reply. Only the crash completion uses this object again, so it first checks that the
 * object still exists.
 */
#include "workspace/BridgeRequests.h"

#include <algorithm>
#include <map>

#include "base/Json.h"
#include "base/Uuid.h"
#include "workspace/WorkspaceAddress.h"

namespace workspace {

namespace {

nlohmann::json state(const char* value) { return {{"state", value}}; }

// The page's `action`, when the body holds one as text.
std::optional<std::string> actionOf(const std::optional<BridgeRequests::MainWindow>& message) {
    if (!message || message->body.empty()) return std::nullopt;
    return base::stringAt(message->body, "action");
}

// `servers` as an array of dictionaries from strings to strings, else nothing.
std::optional<std::vector<std::map<std::string, std::string>>> serverList(const nlohmann::json& body) {
    const auto servers = base::arrayAt(body, "servers");
    if (!servers) return std::nullopt;
    std::vector<std::map<std::string, std::string>> list;
    for (const auto& server : *servers) {
        if (!server.is_object()) return std::nullopt;
        std::map<std::string, std::string> item;
        for (const auto& [key, value] : server.items()) {
            if (!value.is_string()) return std::nullopt;
            item[key] = value.get<std::string>();
        }
        list.push_back(std::move(item));
    }
    return list;
}

// Takes up to 100 ids and refuses the list at 101 or at the first one that is not a UUID. The ids
// are passed on as the page wrote them, not in a parsed form.
std::optional<std::vector<std::string>> eventIds(const nlohmann::json& body) {
    const auto ids = base::arrayAt(body, "ids");
    if (!ids || ids->size() > BridgeRequests::maxAcknowledgedIds) return std::nullopt;
    std::vector<std::string> list;
    for (const auto& id : *ids) {
        if (!id.is_string() || !base::Uuid::parse(id.get<std::string>())) return std::nullopt;
        list.push_back(id.get<std::string>());
    }
    return list;
}

// Answers `text` when it is dropped unanswered, so a completion that never runs still replies.
class ReplyWhenDropped {
public:
    ReplyWhenDropped(BridgeRequests::Reply reply, const char* text) : reply_(std::move(reply)), text_(text) {}
    // A copy would answer from its own destructor while the request is still pending, so the
    // object is shared through a pointer instead.
    ReplyWhenDropped(const ReplyWhenDropped&) = delete;
    ReplyWhenDropped& operator=(const ReplyWhenDropped&) = delete;
    // This also runs after the completion has answered, so it relies on the first answer being the
    // one that counts.
    ~ReplyWhenDropped() { reply_.error(text_); }

    const BridgeRequests::Reply& reply() const { return reply_; }

private:
    BridgeRequests::Reply reply_;
    // Only the pointer is kept, so the text must outlive the object, as the fixed refusal texts
    // do.
    const char* text_;
};

}  // namespace

BridgeRequests::BridgeRequests(SavedStacks& store) : store_(store) {}

bool BridgeRequests::isSaved(const base::Url& origin) const {
    const auto& entries = store_.entries();
    return std::any_of(entries.begin(), entries.end(), [&](const SavedStack& stack) { return stack.url == origin; });
}

void BridgeRequests::icon(const std::optional<MainWindow>& message, const Reply& reply) {
    // The size of 2 together with the two keys looked up here and below rules out any extra key.
    if (!message || message->body.size() != 2 || !base::boolAt(message->body, "userInitiated")) {
        reply.error(iconRefused);
        return;
    }
    const auto theme = base::stringAt(message->body, "theme");
    if (!theme || !applyThemeIcon || !applyThemeIcon(*message->view, *theme)) {
        reply.error(iconRefused);
        return;
    }
    reply.result(state("completed"));
}

void BridgeRequests::stacks(const std::optional<MainWindow>& message, const Reply& reply) {
    const auto action = actionOf(message);
    if (!action) {
        reply.error(stacksRefused);
        return;
    }
    const auto& body = message->body;
    // The size counts the action itself: list takes no other key, while merge and open take
    // exactly one. A known action with the wrong number of keys ends in the general refusal at the
    // bottom.
    if (*action == "list" && body.size() == 1) {
        nlohmann::json servers = nlohmann::json::array();
        for (const auto& stack : store_.entries()) {
            servers.push_back({{"origin", stack.url.string()}, {"label", stack.name}});
        }
        reply.result({{"servers", std::move(servers)}});
    } else if (*action == "merge" && body.size() == 2) {
        const auto servers = serverList(body);
        // Malformed entries and a merge the store turns down get the same answer.
        if (servers && store_.merge(*servers)) {
            reply.result(state("completed"));
        } else {
            reply.error(invalidServers);
        }
    } else if (*action == "open" && body.size() == 2) {
        const auto text = base::stringAt(body, "origin");
        // The parsed address, not the page's text, is compared with the saved stacks and opened.
        const auto origin = text ? WorkspaceAddress::parse(*text) : std::nullopt;
        if (!origin || !isSaved(*origin) || !openStack) {
            reply.error(openRefused);
            return;
        }
        openStack(*origin);
        reply.result(state("completed"));
    } else {
        reply.error(invalidServerRequest);
    }
}

void BridgeRequests::diagnostics(const std::optional<MainWindow>& message, const Reply& reply) {
    const auto action = actionOf(message);
    if (!action) {
        reply.error(diagnosticsRefused);
        return;
    }
    const auto& body = message->body;
    const base::Url& origin = message->origin;
    // Every page that reached this far takes part in the run, whatever it asked for.
    if (saw) saw(origin, std::nullopt);

    if (*action == "connectivity" && body.size() == 1) {
        // The interface is read before the probe starts, so the report belongs to the network path
        // at the time of the request.
        auto interface = probeInterface ? probeInterface() : std::nullopt;
        // Without a probe the reply is left to its fallback answer.
        if (probe) probe(origin, std::move(interface), [reply](nlohmann::json report) { reply.result(std::move(report)); });
        return;
    }
    if (*action == "read" && body.size() == 1) {
        readDiagnostics(origin, reply);
        return;
    }
    if (*action == "ack" && body.size() == 2) {
        // Ids that fail the check fall through to the refusal at the end, as does a capture
        // without a boolean.
        if (auto ids = eventIds(body)) {
            if (acknowledge) acknowledge(*ids, origin);
            reply.result(state("acknowledged"));
            return;
        }
    } else if (*action == "capture" && body.size() == 2) {
        if (auto active = base::boolAt(body, "active")) {
            // This is the second call for a capture request: the one above recorded the page
            // without a capture state, this one adds it.
            if (saw) saw(origin, *active);
            reply.result(state("recorded"));
            return;
        }
    }
    reply.error(invalidDiagnosticRequest);
}

void BridgeRequests::readDiagnostics(const base::Url& origin, const Reply& reply) {
    if (!collectCrashes) {
        reply.result({{"events", snapshot ? snapshot(origin) : nlohmann::json::array()}});
        return;
    }
    // The completion shares ownership of this guard. If it is destroyed without having run, the
    // last owner goes and the page is told that the window closed.
    auto pending = std::make_shared<ReplyWhenDropped>(reply, windowClosed);
    std::weak_ptr<char> alive = alive_;
    // The origin is captured by value because the message it refers to may be gone when the scan
    // ends. The snapshot waits for the completion, so events the scan adds can be in the listing.
    collectCrashes(origin, [this, alive, pending, origin] {
        if (alive.expired()) {
            pending->reply().error(windowClosed);
            return;
        }
        pending->reply().result({{"events", snapshot ? snapshot(origin) : nlohmann::json::array()}});
    });
}

void BridgeRequests::voice(const std::optional<MainWindow>& message, const Reply& reply) {
    // The trial origin is let through although it need not be among the saved stacks.
    if (!message || !(isSaved(message->origin) || message->origin == WorkspaceAddress::trialOrigin())) {
        reply.error(voiceRefused);
        return;
    }
    // Without dictation the reply is left to its fallback answer.
    if (commandRecorder) commandRecorder(message->body, message->view, message->origin, reply);
}

void BridgeRequests::connect(const std::optional<Pairing>& request, const Reply& reply) {
    // An empty function stands for both a missing service and a service with no callback at
    // present, so one test covers them.
    ConnectLocal local = connectLocal ? connectLocal() : ConnectLocal();
    if (!request || !local) {
        reply.error(connectRefused);
        return;
    }
    // The callback holds only the reply, so it can run after this object is gone. No error means
    // that pairing has begun, not that it has finished.
    local(request->origin, request->token, [reply](std::optional<std::string> error) {
        if (error) {
            reply.error(std::move(*error));
        } else {
            reply.result(state("connecting"));
        }
    });
}

}  // namespace workspace
