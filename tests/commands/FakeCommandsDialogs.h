#pragma once

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/Task.h"
#include "commands/CommandsDialogs.h"

namespace commands_test {

// Scripted dialogs: every alert is recorded; queued answers are given at once, in order, and an
// alert without one stays open until the test calls `answerOpen`.
class FakeCommandsDialogs : public commands::CommandsDialogs {
public:
    std::vector<Alert> alerts;
    std::deque<Answer> answers;
    std::vector<std::filesystem::path> openedFolders;
    int activations = 0;

    void activateApplication() override { ++activations; }

    base::Task<Answer> showAlert(Alert alert) override {
        alerts.push_back(std::move(alert));
        base::Promise<Answer> answer;
        if (!answers.empty()) {
            answer.resolve(answers.front());
            answers.pop_front();
        } else {
            open_.push_back(answer);
        }
        return answer.task();
    }

    // Why showing a folder fails; nothing: it shows.
    std::optional<std::string> folderFailure;

    std::optional<std::string> openFolder(const std::filesystem::path& folder) override {
        openedFolders.push_back(folder);
        return folderFailure;
    }

    size_t openCount() const { return open_.size(); }

    void answerOpen(Answer answer) {
        auto promise = open_.front();
        open_.pop_front();
        promise.resolve(std::move(answer));
    }

private:
    std::deque<base::Promise<Answer>> open_;
};

}  // namespace commands_test
