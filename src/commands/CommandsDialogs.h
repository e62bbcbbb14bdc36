#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/Task.h"

namespace commands {

// The windows the remote-commands agent shows: modal alerts (optionally with a secure text field)
// and the activity folder in the file browser. The GTK implementation lives with the UI; tests use
// a scripted fake.
class CommandsDialogs {
public:
    struct Alert {
        std::string message;
        std::string informativeText;
        std::vector<std::string> buttons;  // the first is the default
        bool secureTextField = false;      // a password-style field whose text comes back
    };

    struct Answer {
        std::size_t button = 0;  // index into `buttons`; anything past them counts as dismissed
        std::string text;        // the secure field's text, empty without one
    };

    virtual ~CommandsDialogs() = default;

    // Brings the application to the front, for a dialog the user asked for from the menu.
    virtual void activateApplication() = 0;
    // Shows the alert and resumes on the main loop with the user's choice.
    virtual base::Task<Answer> showAlert(Alert alert) = 0;
    // Shows `folder` in the file browser; why it could not, or nothing when it did.
    virtual std::optional<std::string> openFolder(const std::filesystem::path& folder) = 0;
};

}  // namespace commands
