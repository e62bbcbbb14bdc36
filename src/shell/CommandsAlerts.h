#pragma once

#include "commands/CommandsDialogs.h"
#include "platform/Desktop.h"
#include "platform/Dialogs.h"

namespace shell {

// The remote-commands agent's dialogs over the application's alerts and the desktop's file
// manager; a secret field is a password-style field, so a connection code never shows in clear
// text. Main thread only.
class CommandsAlerts : public commands::CommandsDialogs {
public:
    CommandsAlerts(platform::Dialogs& dialogs, platform::Desktop& desktop) : dialogs_(dialogs), desktop_(desktop) {}

    void activateApplication() override {}
    base::Task<Answer> showAlert(Alert alert) override;
    std::optional<std::string> openFolder(const std::filesystem::path& folder) override {
        return desktop_.showFolder(folder);
    }

private:
    platform::Dialogs& dialogs_;
    platform::Desktop& desktop_;
};

}  // namespace shell
