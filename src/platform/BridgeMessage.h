#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/AnswerOnce.h"

namespace platform {

// A script-message handler that page script reaches as window.webkit.messageHandlers.<name>.
// With `replies`, postMessage returns a promise settled by the owner's reply; without, it returns
// undefined and nothing is answered.
struct BridgeHandler {
    std::string name;
    bool replies = false;

    bool operator==(const BridgeHandler&) const = default;
};

// The security origin of the frame that posted a message, as the web engine holds it for the
// frame's document: an about:blank or srcdoc frame has its parent's origin, a sandboxed or data
// frame has an opaque origin (all parts empty). The host has no IPv6 brackets; port 0 means the
// scheme's default port.
struct SecurityOrigin {
    std::string protocol;
    std::string host;
    int port = 0;

    bool operator==(const SecurityOrigin&) const = default;
};

// One message a page posted on the bridge, with the facts of the frame that posted it. The facts
// are read by the web process itself, never taken from the page, so page script cannot forge them.
struct BridgeMessage {
    std::string name;
    nlohmann::json body;      // the posted value, as JSON
    bool isMainFrame = false;
    std::string frameUrl;     // the frame's document address ("about:srcdoc" for a srcdoc frame)
    SecurityOrigin frameOrigin;
};

// The answer to a message with a reply: a result value or an error text, exactly once. The page's
// promise resolves with the result or rejects with an Error whose message is the text; a reply
// dropped unanswered rejects it with "The message was not answered.". Main thread only.
class BridgeReply {
public:
    // Receives the result, or no result and the error text.
    using Sink = std::function<void(std::optional<nlohmann::json> result, std::string error)>;

    static constexpr const char* notAnswered = "The message was not answered.";

    explicit BridgeReply(Sink sink) : answer_(std::move(sink), std::nullopt, std::string(notAnswered)) {}

    // Each returns false (and delivers nothing) when the message was answered already.
    bool result(nlohmann::json value) const { return answer_.answer(std::move(value), std::string()); }
    bool error(std::string text) const { return answer_.answer(std::nullopt, std::move(text)); }
    bool answered() const { return answer_.answered(); }

private:
    AnswerOnce<std::optional<nlohmann::json>, std::string> answer_;
};

}  // namespace platform
