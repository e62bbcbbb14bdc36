#pragma once

#include "platform/MicrophonePlatform.h"

namespace platform {

// This computer's answers to the voice subsystem: dictation files under the XDG data folder in
// private folders, written atomically; always in the foreground and recording on; no idle limit.
// Linux asks no microphone permission, so access is always granted; the audio session and its
// interruptions are the sound server's business, so those hooks do nothing.
class LinuxMicrophone : public MicrophonePlatform {
public:
    std::string device() const override { return "Linux"; }
    // $XDG_DATA_HOME/TernHollow/Dictation, read from the environment each time.
    std::filesystem::path defaultDirectory() const override;
    DirectoryAttributes directoryAttributes() const override { return {.permissions = 0700}; }
    WriteOptions writeOptions() const override { return {.atomic = true, .permissions = 0600}; }
    bool foreground() const override { return true; }
    std::optional<base::Seconds> idleLimit() const override { return std::nullopt; }
    bool keepsRecordingOn() const override { return true; }
    void requestPermission(std::function<void(bool granted)> completion) override;
    std::string permissionDenied() const override;
    void activateAudio() override {}
    void deactivateAudio() override {}
    std::vector<ObserverToken> observeInterruptions(std::function<void()>) override { return {}; }
    void beginBackgroundTask(const base::Uuid&) override {}
    void endBackgroundTask(const base::Uuid&) override {}
};

}  // namespace platform
