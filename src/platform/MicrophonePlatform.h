#pragma once

#include <sys/types.h>

#include <filesystem>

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

// What the voice subsystem asks of the operating system that differs between devices. The
// dictation folders and file options are here so far; the microphone, foreground and background
// services join this interface with audio capture. Implementations are shared by the registry, the
// audio input and every recorder, and may answer from any thread.
class MicrophonePlatform {
public:
    virtual ~MicrophonePlatform() = default;

    // Where the voice registry keeps its files when it is given no folder; not created by reading.
    virtual std::filesystem::path defaultDirectory() const = 0;
    virtual DirectoryAttributes directoryAttributes() const = 0;
    virtual WriteOptions writeOptions() const = 0;
};

}  // namespace platform
