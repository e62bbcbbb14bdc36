#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class Window;

enum class AlertStyle { informational, warning };

struct AlertCheckbox {
    std::string title{};
    bool checked = false;
};

// A single-line text field below the texts; it has the keyboard focus when the alert opens.
struct AlertField {
    std::string text{};
    std::string placeholder{};
    int width = 0;  // 0: the alert's own width
    bool secure = false;  // a password-style field that never shows its text
};

struct Alert {
    std::string message;
    std::string informative;  // empty: none
    // In order; the first is the default, answered by Return. None: a single "OK".
    std::vector<std::string> buttons;
    AlertStyle style = AlertStyle::informational;
    std::optional<AlertCheckbox> checkbox;
    std::optional<AlertField> field;
};

struct AlertAnswer {
    // The index of the button that ended the alert (0 for the lone "OK"); none when the alert
    // ended otherwise: Escape, its window closing, or `dismiss`.
    std::optional<std::size_t> button;
    bool checked = false;  // the checkbox's state at the end
    std::string text;      // the field's text at the end
};

struct FileChoice {
    bool folders = false;   // choose folders instead of files
    bool multiple = false;  // allow several
};

using DialogId = std::uint64_t;

// Alerts and file choosers that never block the main loop: each answers its completion exactly
// once, on the main thread. A dialog with a parent window is modal for that window only and
// closes with it; one without a parent stands alone. Main thread only.
class Dialogs {
public:
    virtual ~Dialogs() = default;

    virtual DialogId alert(Window* parent, Alert alert, std::function<void(AlertAnswer)> done) = 0;

    // The chosen paths, or nothing when the chooser was cancelled.
    using FilesDone = std::function<void(std::optional<std::vector<std::filesystem::path>>)>;
    virtual DialogId chooseFiles(Window* parent, FileChoice choice, FilesDone done) = 0;

    // Ends an open dialog as cancelled; its completion runs before this returns. An id that is no
    // longer open is ignored.
    virtual void dismiss(DialogId id) = 0;

    // How many dialogs are open with `window` as their parent.
    virtual int openOn(const Window& window) const = 0;
};

}  // namespace platform
