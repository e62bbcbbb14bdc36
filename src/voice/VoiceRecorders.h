#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Task.h"
#include "base/Url.h"

namespace platform {
class AudioSystem;
class ClipEncoder;
class HttpClient;
class MicrophonePlatform;
class NetworkPathMonitor;
}  // namespace platform

namespace voice {

class VoiceAudioInput;

// The voice registry, the window manager's one entry to dictation: which origins record, whether
// dictation is busy or quiet enough for a restart, and the diagnostics records of its recorders.
// It holds no recorder until a page first dictates, and is idle while it holds none.
class VoiceRecorders {
public:
    using Diagnostics = std::function<void(const base::Url& origin, const nlohmann::json& record)>;

    // What every recorder of the registry is made with.
    struct Services {
        std::shared_ptr<platform::MicrophonePlatform> platform;
        // The microphone's audio engines; the registry makes the one shared input over them.
        std::shared_ptr<platform::AudioSystem> audio;
        // The shared input itself, when a caller made it (tests); `audio` is then unused.
        std::shared_ptr<VoiceAudioInput> input;
        std::shared_ptr<const platform::ClipEncoder> encoder;
        // A path monitor and an HTTP session for each new recorder.
        std::function<std::unique_ptr<platform::NetworkPathMonitor>()> pathMonitor;
        std::function<std::shared_ptr<platform::HttpClient>()> session;
    };

    // Prepares the dictation folder (the platform's default folder when none is given); never
    // throws, a failure is kept and refuses every later voice message but "stop_device".
    VoiceRecorders(std::optional<std::filesystem::path> directory, Services services);
    ~VoiceRecorders();
    VoiceRecorders(const VoiceRecorders&) = delete;
    VoiceRecorders& operator=(const VoiceRecorders&) = delete;

    // The window manager's one entry for a page's voice message: the registry-wide actions, moving a
    // running dictation to the page's server, and every other action handed to the page's recorder.
    // `current` tells whether the asking page is still the one in front for dictation.
    base::Task<nlohmann::json> handleNavigation(nlohmann::json message, base::Url origin, bool allowStart,
                                                std::function<bool()> current);
    // Hands `message` to the recorder of `origin`, created on first use.
    base::Task<nlohmann::json> handle(nlohmann::json message, base::Url origin, bool allowStart,
                                      std::function<bool()> validStart = {});

    // Some recorder is starting or listening.
    bool active() const;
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
