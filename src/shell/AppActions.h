#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace workspace {
class WorkspaceWindows;
}

namespace shell {

// The in-app actions a remote agent sends: "windows", "close-window <origin>", "restart" and
// "snapshot [<origin>]". Each is answered exactly once with a success flag and a text; a snapshot
// answers later, the others at once. Main thread only.
class AppActions {
public:
    using Reply = std::function<void(bool success, std::string text)>;

    static constexpr const char* usage =
        "Unknown app action. Use: windows, close-window <origin>, restart, snapshot [<origin>].";
    static constexpr const char* restarting =
        "Restarting once recording and local work finish; windows reopen where they were.";

    // `requestRestart` asks for the restart once the application is idle; `home` is the root
    // that snapshots are saved under.
    AppActions(std::function<void()> requestRestart, std::filesystem::path home)
        : requestRestart_(std::move(requestRestart)), home_(std::move(home)) {}

    void perform(const std::string& text, workspace::WorkspaceWindows& windows, Reply reply);

    // The words of an action: split at spaces, empty pieces dropped.
    static std::vector<std::string> words(const std::string& text);

private:
    std::pair<bool, std::string> answerNow(const std::vector<std::string>& words, workspace::WorkspaceWindows& windows);

    std::function<void()> requestRestart_;
    std::filesystem::path home_;
};

}  // namespace shell
