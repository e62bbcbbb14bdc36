// The page's voice messages as the registry sees them: turning the microphone off everywhere, the
// navigation pin, moving a running dictation to the asking page's server, and the navigation keys
// of every reply.
#include <cmath>
#include <cstdint>

#include "base/Json.h"
#include "base/Text.h"
#include "voice/ServerVoiceRecorder.h"
#include "voice/VoiceRecorders.h"

namespace voice {

using nlohmann::json;

namespace {

double nowMilliseconds() { return base::mainLoop().now().count() * 1000.0; }

json asRead(json request) {
    request["action"] = "read";
    return request;
}

// A JSON number that is a double, or an integer a double holds exactly.
std::optional<double> exactNumber(const json& value) {
    if (value.is_number_float()) return value.get<double>();
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        const double d = static_cast<double>(n);
        if (d >= 18446744073709551616.0 || static_cast<std::uint64_t>(d) != n) return std::nullopt;
        return d;
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        const double d = static_cast<double>(n);
        if (d >= 9223372036854775808.0 || static_cast<std::int64_t>(d) != n) return std::nullopt;
        return d;
    }
    return std::nullopt;
}

}  // namespace

base::Task<json> VoiceRecorders::handleNavigation(json message, base::Url origin, bool allowStart,
                                                  std::function<bool()> current) {
    // The registry may go while this waits; after each wait nothing of it is touched once it has.
    const std::weak_ptr<int> alive = alive_;
    auto shown = [&current] { return !current || current(); };

    const auto action = base::stringAt(message, "action");
    const auto client = base::stringAt(message, "client");
    if (!action || !client) throw ServerVoiceRecorder::failure(invalidRequestText);

    if (*action == "stop_device") {
        savePin(std::nullopt);
        for (const auto& [known, recorder] : recorders_) recorder->forgetResume();
        co_await stop(std::nullopt, "", "device_stop");
        co_return json{{"state", "completed"}, {"message", ""},           {"items", json::array()},
                       {"progress", json::object()}, {"continuous", true},  {"routed_here", true},
                       {"navigation_version", 1},    {"shown", shown()},   {"pin", nullptr}};
    }
    if (preparationError_) throw preparationFailure();

    auto target = recorder(origin);
    if (*action == "start") {
        setTurnedOff(false);
        if (!active()) supersede(origin);
    }
    if (*action == "stop" && intentOrigin_ == origin) supersede(std::nullopt);
    const auto generation = routeGeneration_;

    json request = message;
    if (*action == "pin") {
        request = asRead(message);
        // The page must be allowed to talk to its server before its pin counts.
        co_await handle(request, origin, false);
        if (alive.expired()) throw routeCancelled();
        const auto pin = base::objectAt(message, "pin");
        if (!pin) throw invalidPinValue();
        updatePin(*pin, origin, *client, shown());
    }

    const bool follow = base::boolAt(message, "follow").value_or(false);
    bool moving = *action == "start" && active();
    if (*action == "route") {
        if (follow && pinnedElsewhere(origin, *client)) {
            request = asRead(message);
        } else {
            moving = true;
        }
    }

    std::optional<double> routedAt;
    if (moving) {
        const auto deadline = base::mainLoop().uptime() + routeLimit;
        auto source = firstActive();
        if (!source) {
            request = asRead(message);
        } else {
            if (base::stringAt(source->captureStatus(), "state") != "listening") {
                throw ServerVoiceRecorder::failure(stillStartingText);
            }
            supersede(origin);
            const auto routeGeneration = routeGeneration_;
            if (!allowStart) throw ServerVoiceRecorder::failure(noConsentText);

            auto context = co_await target->prepareRoute(message, origin);
            if (alive.expired()) throw routeCancelled();
            // Anything may have happened while the destination was checked.
            if (!shown() || routeGeneration_ != routeGeneration || !source->active() ||
                base::mainLoop().uptime() >= deadline || (follow && pinnedElsewhere(origin, *client))) {
                throw routeCancelled();
            }
            target->route(context, *source);
            routedAt = nowMilliseconds();
            if (const auto pin = base::objectAt(message, "pin")) updatePin(*pin, origin, *client, shown());
            request = asRead(request);
        }
    }

    // A start still being prepared is given up as soon as a newer start, move or stop supersedes it.
    auto validStart = [alive, this, generation] { return !alive.expired() && routeGeneration_ == generation; };
    auto reply = co_await handle(std::move(request), origin, allowStart, std::move(validStart));
    if (alive.expired()) throw routeCancelled();
    co_return decorate(std::move(reply), *target, *client, allowStart, shown(), routedAt);
}

json VoiceRecorders::decorate(json reply, const ServerVoiceRecorder& target, const std::string& client,
                              bool allowStart, bool shown, std::optional<double> routedAt) const {
    const auto capturing = firstActive();
    if (capturing) {
        const auto status = capturing->captureStatus();
        for (const auto& [key, value] : status.items()) reply[key] = value;
        reply["routed_here"] = capturing.get() == &target && target.owner == client;
    } else {
        reply["routed_here"] = true;
    }
    reply["continuous"] = true;
    if (!capturing && allowStart && shown && !turnedOff()) reply["resume"] = true;
    reply["navigation_version"] = 1;
    reply["shown"] = shown;
    if (const auto pin = currentPin()) {
        reply["pin"] = {{"here", pin->origin == target.origin && pin->client == client},
                        {"destination", pin->destination},
                        {"until", pin->until}};
    } else {
        reply["pin"] = nullptr;
    }
    if (routedAt) reply["routed_at"] = *routedAt;
    return reply;
}

bool VoiceRecorders::pinnedElsewhere(const base::Url& origin, const std::string& client) const {
    const auto pin = currentPin();
    return pin && (pin->origin != origin || pin->client != client);
}

void VoiceRecorders::updatePin(const json& request, const base::Url& origin, const std::string& client, bool shown) {
    const auto invalid = [] { return ServerVoiceRecorder::failure(invalidPinText); };
    const auto untilValue = request.find("until");
    if (untilValue == request.end()) throw invalid();
    const auto until = exactNumber(*untilValue);
    if (!until || !std::isfinite(*until)) throw invalid();
    const auto destination = base::stringAt(request, "destination");
    if (!destination || base::text::graphemeCount(*destination) > destinationMost) throw invalid();
    const bool clears = *until == 0;
    if (!clears && (destination->empty() || *until <= 0 || *until > nowMilliseconds() + pinAheadMost)) throw invalid();

    const auto pin = currentPin();
    const bool own = pin && pin->origin == origin && pin->client == client;
    // The page's own pin goes when it asks, in front or not; any page in front may set one, taking
    // it over from another page.
    if (own && clears) {
        savePin(std::nullopt);
    } else if (shown && !clears && active()) {
        savePin(NavigationPin{origin, client, *destination, *until});
    }
}

}  // namespace voice
