#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Loop.h"
#include "base/Uuid.h"

namespace platform {

// The attributes every folder of the voice subsystem is created with.
struct DirectoryAttributes {
    mode_t permissions = 0700;
};

// How every file of the voice subsystem is written: whole and atomically (a reader sees the old
// content or the new, never a mix), with these permissions from the moment it exists.
struct WriteOptions {
    bool atomic = true;
    mode_t permissions = 0600;
};

// Keeps a registration alive; dropping the last copy ends it.
using ObserverToken = std::shared_ptr<void>;

// What the voice subsystem asks of the operating system that differs between devices: where its
// files live and how they are written, foreground and background rules, microphone permission, the
// audio session and its interruptions. One implementation is shared by the registry, the audio
// input and every recorder; none of the calls is asynchronous, and the properties may be read from
// any thread.
class MicrophonePlatform {
public:
    virtual ~MicrophonePlatform() = default;

    // The word for this machine in user texts and in what the voice service is told.
    virtual std::string device() const = 0;
    // Where the voice registry keeps its files when it is given no folder; not created by reading.
    virtual std::filesystem::path defaultDirectory() const = 0;
    virtual DirectoryAttributes directoryAttributes() const = 0;
    virtual WriteOptions writeOptions() const = 0;
    // A dictation starts only while the application is in the foreground.
    virtual bool foreground() const = 0;
    // How long a listening session may go without new words; nothing means no limit.
    virtual std::optional<base::Seconds> idleLimit() const = 0;
    // Whether a listening session goes on while the application is not in the foreground.
    virtual bool keepsRecordingOn() const = 0;
    // Asks for microphone access; `completion` gets the answer once, on any thread. No time limit:
    // the caller keeps its own.
    virtual void requestPermission(std::function<void(bool granted)> completion) = 0;
    // The user text of a refused microphone permission.
    virtual std::string permissionDenied() const = 0;
    // Prepares the audio session before an engine opens; throws base::Error when it cannot. Main thread.
    virtual void activateAudio() = 0;
    // Releases the audio session once no listener is left. Main thread.
    virtual void deactivateAudio() = 0;
    // Registers `handler` (run on the main thread) for audio interruptions, for as long as the
    // caller keeps the tokens.
    virtual std::vector<ObserverToken> observeInterruptions(std::function<void()> handler) = 0;
    // Brackets the work of a stopping session under one identifier.
    virtual void beginBackgroundTask(const base::Uuid& id) = 0;
    virtual void endBackgroundTask(const base::Uuid& id) = 0;
};

}  // namespace platform
