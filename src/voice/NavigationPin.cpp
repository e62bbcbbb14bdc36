/*
 * Converts a pin to JSON and back, with the origin carried as text. Decoding gives nothing unless
 * all four values are present in their types and the origin parses; whether `until` has passed is
 * not checked here.
 */
#include "voice/NavigationPin.h"

#include "base/Json.h"

namespace voice {

nlohmann::json NavigationPin::encode() const {
    return {{"origin", origin.string()}, {"client", client}, {"destination", destination}, {"until", until}};
}

std::optional<NavigationPin> NavigationPin::decode(const nlohmann::json& value) {
    auto originText = base::stringAt(value, "origin");
    auto client = base::stringAt(value, "client");
    auto destination = base::stringAt(value, "destination");
    auto until = base::numberAt(value, "until");
    if (!originText || !client || !destination || !until) return std::nullopt;
    auto origin = base::Url::parse(*originText);
    if (!origin) return std::nullopt;
    return NavigationPin{std::move(*origin), std::move(*client), std::move(*destination), *until};
}

}  // namespace voice
