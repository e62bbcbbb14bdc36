#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Task.h"
#include "base/Url.h"

namespace voice {

// The voice registry, the window manager's one entry to dictation: which origins record, whether
// dictation is busy or quiet enough for a restart, and the diagnostics records of its recorders.
// It holds no recorder until a page first dictates, and is idle while it holds none.
class VoiceRecorders {
public:
    using Diagnostics = std::function<void(const base::Url& origin, const nlohmann::json& record)>;

    VoiceRecorders() = default;
    VoiceRecorders(const VoiceRecorders&) = delete;
    VoiceRecorders& operator=(const VoiceRecorders&) = delete;

    // Whether the recorder of `origin` is starting or listening; never creates a recorder.
    bool isActive(const base::Url& origin) const;
    // The origins whose recorder is starting or listening.
    std::vector<base::Url> recordingOrigins() const;
    // Some recorder is starting, listening, uploading or flagging.
    bool busy() const;
    // Every busy recorder only listens to silence, with nothing left to upload.
    bool quietForRestart() const;

    // Stops the dictation of `origin`, or of every origin without one; a non-empty `reason` is the
    // failure the page reads afterwards. Never fails.
    base::Task<void> stop(std::optional<base::Url> origin, std::string reason, std::string diagnosticReason);

    // Receives every diagnostics record of every recorder with that recorder's origin.
    Diagnostics diagnostics;
    // Relayed from every recorder's state change.
    std::function<void()> changed;
};

}  // namespace voice
