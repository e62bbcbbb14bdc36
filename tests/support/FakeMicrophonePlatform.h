/*
 * Stands in for the system side of microphone recording. Getters hand back public fields, so a
 * test changes an answer by assigning a field, while calls that would act on the system only raise
 * counters or append to lists for the test to read. Permission completions run once and leave
 * their list; interruption handlers stay and run on each interrupt(). Nothing here locks, so calls
 * and field changes must not overlap across threads.
 */
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/Error.h"
#include "platform/MicrophonePlatform.h"

namespace testing_support {

// A platform whose answers the test sets. Permission requests wait until the test answers them
// (`answerPermission`), unless `permission` gives the answer at once; interruption handlers and the
// audio-session and background-task calls are recorded.
class FakeMicrophonePlatform : public platform::MicrophonePlatform {
public:
    explicit FakeMicrophonePlatform(std::filesystem::path folder = {}) : folder(std::move(folder)) {}

    std::string device() const override { return deviceWord; }
    std::filesystem::path defaultDirectory() const override { return folder; }
    platform::DirectoryAttributes directoryAttributes() const override { return attributes; }
    platform::WriteOptions writeOptions() const override { return options; }
    bool foreground() const override { return inForeground; }
    std::optional<base::Seconds> idleLimit() const override { return limit; }
    bool keepsRecordingOn() const override { return keepsOn; }
    void requestPermission(std::function<void(bool granted)> completion) override {
        ++permissionRequests;
        // A set value, even false, runs the completion before this call returns; only std::nullopt
        // makes the request wait.
        if (permission) {
            completion(*permission);
        } else {
            pendingPermissions.push_back(std::move(completion));
        }
    }
    std::string permissionDenied() const override { return deniedText; }
    void activateAudio() override {
        // Counted before the throw, so failed activations are in the total too.
        ++activations;
        if (activationError) throw *activationError;
    }
    void deactivateAudio() override { ++deactivations; }
    std::vector<platform::ObserverToken> observeInterruptions(std::function<void()> handler) override {
        interruptionHandlers.push_back(std::move(handler));
        // The token has no link to the stored handler, so releasing it does not stop interrupt()
        // from running that handler.
        return {std::make_shared<int>(0)};
    }
    void beginBackgroundTask(const base::Uuid& id) override { backgroundTasks.push_back({true, id}); }
    void endBackgroundTask(const base::Uuid& id) override { backgroundTasks.push_back({false, id}); }

    // Answers every waiting permission request.
    void answerPermission(bool granted) {
        // The list is emptied before any completion runs, so one that asks again while
        // `permission` is empty waits for the next answer and leaves this loop undisturbed.
        auto waiting = std::move(pendingPermissions);
        pendingPermissions.clear();
        for (auto& completion : waiting) completion(granted);
    }
    // Runs every registered interruption handler, as the system would on an interruption.
    void interrupt() {
        // Loops over a copy, because a handler that registers another would grow the vector during
        // iteration; the new one first runs on the next interruption.
        for (auto& handler : std::vector(interruptionHandlers)) handler();
    }

    std::filesystem::path folder;
    platform::DirectoryAttributes attributes;
    platform::WriteOptions options;
    std::string deviceWord = "Linux";
    std::string deniedText = "Allow Quillon to use the microphone in your system\u2019s privacy settings.";
    bool inForeground = true;
    bool keepsOn = true;
    std::optional<base::Seconds> limit;
    std::optional<bool> permission = true;
    std::vector<std::function<void(bool)>> pendingPermissions;
    int permissionRequests = 0;
    std::optional<base::Error> activationError;
    int activations = 0;
    int deactivations = 0;
    std::vector<std::function<void()>> interruptionHandlers;
    struct BackgroundCall {
        bool begin;
        base::Uuid id;
    };
    // Begins and ends share one list to keep their order: {true, id}, then {false, id}.
    std::vector<BackgroundCall> backgroundTasks;
};

}  // namespace testing_support
