/*
 * Matches an action's words exactly and turns the outcome into a success flag and a text.
 * `perform` gives a snapshot the reply itself to complete, while every other action goes through
 * `answerNow`, whose returned pair `perform` passes to the reply before returning.
 */
#include "shell/AppActions.h"

#include <optional>

#include "base/Json.h"
#include "workspace/WorkspaceWindows.h"

namespace shell {

std::vector<std::string> AppActions::words(const std::string& text) {
    std::vector<std::string> found;
    size_t start = 0;
    // A final word leaves `start` at size + 1, which ends the loop; "a  b" yields "a", an empty
    // piece that is skipped, then "b".
    while (start <= text.size()) {
        auto end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) found.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return found;
}

void AppActions::perform(const std::string& text, workspace::WorkspaceWindows& windows, Reply reply) {
    auto list = words(text);
    // With three or more words, a snapshot falls through to the usage answer.
    if (!list.empty() && list[0] == "snapshot" && list.size() <= 2) {
        std::optional<std::string> origin;
        if (list.size() == 2) origin = list[1];
        windows.snapshot(origin, home_, std::move(reply));
        return;
    }
    auto [success, answer] = answerNow(list, windows);
    reply(success, std::move(answer));
}

std::pair<bool, std::string> AppActions::answerNow(const std::vector<std::string>& words,
                                                   workspace::WorkspaceWindows& windows) {
    if (words == std::vector<std::string>{"windows"}) {
        try {
            return {true, base::dumpCompact(windows.windowList())};
        } catch (const std::exception& error) {
            // An agent must not take an empty answer for an empty list.
            return {false, std::string("Could not list the windows: ") + error.what()};
        }
    }
    if (words.size() == 2 && words[0] == "close-window") {
        const auto& origin = words[1];
        auto closed = windows.closeWindows(origin);
        if (!closed) return {false, "Invalid origin " + origin + "."};
        // Zero closed but some recording is not "no window": it continues below and reports
        // "Closed 0; 1 recording, left open."
        if (closed->closed == 0 && closed->recording == 0) return {false, "No window is open on " + origin + "."};
        std::string text = "Closed " + std::to_string(closed->closed);
        if (closed->recording == 0) return {true, text + "."};
        // A partial close counts as failure, though the windows counted in `closed` stay closed.
        return {false, text + "; " + std::to_string(closed->recording) + " recording, left open."};
    }
    if (words == std::vector<std::string>{"restart"}) {
        requestRestart_();
        return {true, restarting};
    }
    return {false, usage};
}

}  // namespace shell
