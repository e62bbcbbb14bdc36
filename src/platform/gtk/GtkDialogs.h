#pragma once

#include <gtk/gtk.h>

#include <map>
#include <memory>

#include "platform/Dialogs.h"

namespace platform::gtk {

// Alerts and file choosers as GTK windows, modal and transient for their parent window (in the
// parent's window group, so other windows stay usable) and destroyed with it. A dialog without a
// parent is attached to the application's active window when one is shown, and stands alone
// otherwise. Alerts are titled with the application's name (GLib's). The first button is the
// default and stands rightmost. Escape, the title bar's close button, the parent closing and
// `dismiss` all end a dialog without a button. A parent that has already closed counts as none.
// Main thread only.
class GtkDialogs : public platform::Dialogs {
public:
    // `application` gives the active window for dialogs without a parent; none attaches them to nothing.
    explicit GtkDialogs(GtkApplication* application = nullptr) : application_(application) {}
    // Ends the dialogs still open, each with its cancelled answer.
    ~GtkDialogs() override;
    GtkDialogs(const GtkDialogs&) = delete;
    GtkDialogs& operator=(const GtkDialogs&) = delete;

    DialogId alert(platform::Window* parent, Alert alert, std::function<void(AlertAnswer)> done) override;
    DialogId chooseFiles(platform::Window* parent, FileChoice choice, FilesDone done) override;
    void dismiss(DialogId id) override;
    int openOn(const platform::Window& window) const override;

    // The GTK window of a dialog that is still open, else null.
    GtkWindow* gtkWindowOf(DialogId id) const;

private:
    struct Open {
        GtkDialogs* owner = nullptr;
        DialogId id = 0;
        const platform::Window* parent = nullptr;
        GtkWindow* parentWindow = nullptr;
        GtkWindow* window = nullptr;
        GtkWidget* checkbox = nullptr;
        GtkWidget* field = nullptr;
        std::function<void(AlertAnswer)> alertDone;
        FilesDone filesDone;
    };

    Open& add(platform::Window* parent, GtkWindow* window);
    void endAlert(Open& open, std::optional<std::size_t> button);
    void endFiles(Open& open, std::optional<std::vector<std::filesystem::path>> files);
    void end(Open& open);  // as cancelled
    std::unique_ptr<Open> take(Open& open);

    GtkWindow* keyWindow() const;

    GtkApplication* application_;
    std::map<DialogId, std::unique_ptr<Open>> open_;
    DialogId next_ = 0;
};

}  // namespace platform::gtk
