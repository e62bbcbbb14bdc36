#pragma once

#include <array>
#include <string_view>

#include "base/Defaults.h"

// The application's text-input policy: every automatic text substitution off, for native text
// fields and web views alike, set again at every launch.
namespace shell::TextInputPolicy {

// The settings, in the order they are written.
inline constexpr std::array<std::string_view, 12> keys{
    "NSAutomaticSpellingCorrectionEnabled",
    "NSAutomaticTextReplacementEnabled",
    "NSAutomaticCapitalizationEnabled",
    "NSAutomaticPeriodSubstitutionEnabled",
    "NSAutomaticQuoteSubstitutionEnabled",
    "NSAutomaticDashSubstitutionEnabled",
    "NSAutomaticTextCompletionEnabled",
    "NSAutomaticInlinePredictionEnabled",
    "WebAutomaticSpellingCorrectionEnabled",
    "WebAutomaticTextReplacementEnabled",
    "WebAutomaticQuoteSubstitutionEnabled",
    "WebAutomaticDashSubstitutionEnabled",
};

// Writes false under every key. Runs before any window or web view exists; reports nothing.
void install(base::Defaults& defaults);

}  // namespace shell::TextInputPolicy
