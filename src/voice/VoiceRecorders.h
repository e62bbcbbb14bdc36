#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Error.h"
#include "base/Loop.h"
#include "base/Task.h"
#include "base/Url.h"
#include "base/Uuid.h"
#include "voice/NavigationPin.h"

namespace platform {
class AudioSystem;
class ClipEncoder;
class HttpClient;
class MicrophonePlatform;
class NetworkPathMonitor;
}  // namespace platform

namespace voice {

class ServerVoiceRecorder;
class VoiceAudioInput;

// The voice registry, the window manager's one entry to dictation. It owns the dictation folder,
// the one shared microphone input and one recorder per server origin (made on first use, kept for
// the registry's life), and lets a running dictation follow its page to another server. It answers
// which origins record, whether dictation is busy or quiet enough for a restart, and relays the
// diagnostics records of its recorders. Main thread only.
//
// Creation, the recorders, the stored pin and marker and the questions are in VoiceRecorders.cpp;
// the page's voice messages and the move between servers in VoiceRecordersRouting.cpp.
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

    static constexpr const char* pinFile = "navigation-pin.json";
    static constexpr const char* turnedOffFile = "microphone-off";
    static constexpr base::Seconds openTimeout{8.0};
    static constexpr base::Seconds routeLimit{12.0};
    // A listening recorder is quiet for a restart only this long after its last words.
    static constexpr base::Seconds quietAfter{30.0};
    static constexpr std::size_t destinationMost = 160;
    static constexpr double pinAheadMost = 61'000;  // milliseconds
    static constexpr const char* preparationPrefix = "Saved dictation could not be prepared: ";
    static constexpr const char* invalidRequestText = "Invalid microphone request.";
    static constexpr const char* invalidPinText = "Invalid microphone pin.";
    static constexpr const char* stillStartingText =
        "The microphone is still starting. Dictation stayed in its previous session.";
    static constexpr const char* noConsentText =
        "Dictation stayed in the previous session: the microphone is off for this server.";
    // A move given up because something newer took over: another request, another page in front,
    // the dictation ending, the time limit or another page's pin.
    static constexpr const char* routeCancelledText = "Dictation stayed in its previous session: the move was cancelled.";
    static constexpr const char* cancelledDomain = "Cancellation";
    // A "pin" request whose "pin" is not an object.
    static constexpr const char* pinValueText = "The microphone pin request has no \u201cpin\u201d object.";
    static constexpr const char* codingDomain = "Coding";
    static constexpr int invalidValueCode = 4866;

    // Prepares the dictation folder (the platform's default folder when none is given), moves the
    // outbox of the older layout into it and reads the stored pin. Never throws: a failure of the
    // folder or the move is kept and refuses every later voice message but "stop_device"; a pin
    // file that cannot be read is removed.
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
    // The origins whose recorder is busy: starting, listening, or still uploading or flagging.
    std::vector<base::Url> recordingOrigins() const;
    // Some recorder is starting, listening, uploading or flagging.
    bool busy() const;
    // Every busy recorder only listens to silence, with nothing left to upload.
    bool quietForRestart() const;

    // Stops the dictation of `origin`, or of every origin without one; a non-empty `reason` is the
    // failure the page reads afterwards. Forgets the pin and the pending move that belong to it.
    // Never fails.
    base::Task<void> stop(std::optional<base::Url> origin, std::string reason, std::string diagnosticReason);

    // The recorder of `origin`, made on first use with its callbacks relayed here.
    std::shared_ptr<ServerVoiceRecorder> recorder(const base::Url& origin);
    // The recorder of `origin` when one was made.
    std::shared_ptr<ServerVoiceRecorder> existing(const base::Url& origin) const;

    const std::filesystem::path& directory() const { return directory_; }
    const std::shared_ptr<VoiceAudioInput>& input() const { return input_; }
    // The first failure met while preparing the folder; kept for the registry's life.
    const std::optional<base::Error>& preparationError() const { return preparationError_; }
    // Renewed whenever a start, a move or a stop supersedes what was asked before.
    const base::Uuid& routeGeneration() const { return routeGeneration_; }
    // The origin of the page whose start or move is the latest intention.
    const std::optional<base::Url>& intentOrigin() const { return intentOrigin_; }
    // The pin as last read or saved, expired or not.
    const std::optional<NavigationPin>& storedPin() const { return navigationPin_; }
    // The pin while it has not expired.
    std::optional<NavigationPin> currentPin() const;

    // The folder of `origin` under this registry's dictation folder.
    std::filesystem::path serverDirectory(const base::Url& origin) const;

    // The error of a move given up for something newer, and of a pin request without its object.
    static base::Error routeCancelled();
    static base::Error invalidPinValue();
    // Receives every diagnostics record of every recorder with that recorder's origin.
    Diagnostics diagnostics;
    // Relayed from every recorder's state change.
    std::function<void()> changed;

private:
    void prepare();
    base::Error preparationFailure() const;
    // Writes or removes the microphone-off marker; failures are ignored.
    void setTurnedOff(bool off);
    bool turnedOff() const;
    // Stores or removes the pin; throws when the file cannot be written or removed.
    void savePin(std::optional<NavigationPin> pin);
    void updatePin(const nlohmann::json& request, const base::Url& origin, const std::string& client, bool shown);
    std::shared_ptr<ServerVoiceRecorder> firstActive() const;
    // An unexpired pin of another page than this one.
    bool pinnedElsewhere(const base::Url& origin, const std::string& client) const;
    // A fresh route generation with `intent` as the latest intention.
    void supersede(std::optional<base::Url> intent);
    // The navigation keys of a reply forwarded to `target` for `client`.
    nlohmann::json decorate(nlohmann::json reply, const ServerVoiceRecorder& target, const std::string& client,
                            bool allowStart, bool shown, std::optional<double> routedAt) const;

    std::shared_ptr<platform::MicrophonePlatform> platform_;
    std::shared_ptr<VoiceAudioInput> input_;
    std::shared_ptr<const platform::ClipEncoder> encoder_;
    std::function<std::unique_ptr<platform::NetworkPathMonitor>()> pathMonitor_;
    std::function<std::shared_ptr<platform::HttpClient>()> session_;
    std::filesystem::path directory_;
    // In the order they were made: the order the questions, the source of a move and a stop of
    // every origin go by.
    std::vector<std::pair<base::Url, std::shared_ptr<ServerVoiceRecorder>>> recorders_;
    std::optional<base::Error> preparationError_;
    base::Uuid routeGeneration_ = base::Uuid::random();
    std::optional<base::Url> intentOrigin_;
    std::optional<NavigationPin> navigationPin_;
    // Callbacks and suspended operations hold this weakly to learn that the registry is gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace voice
