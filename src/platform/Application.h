#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Menu.h"
#include "platform/Window.h"

namespace platform {

// The editing commands of the Edit menu, run by the widget with the keyboard focus.
enum class EditCommand { undo, redo, cut, copy, paste, selectAll };

// A message shown by the desktop's notification service, outside the application's windows. Each
// button runs its action in this process; a click on the message itself does what the first does.
struct Notification {
    struct Button {
        // Names the button's action among the application's actions: letters, digits and '-',
        // none of the menu's item ids.
        std::string id;
        std::string label;
        std::function<void()> activate;
    };

    // A later notification with the same id replaces this one.
    std::string id;
    std::string title;
    std::string body;
    std::vector<Button> buttons;
};

// The one application object of the process: a single instance per user session, alive while it
// has no window, with a menu bar shown in each of its windows. Later launches of the program do
// not start a second instance; they reach this one as `reopen` or `openLinks`. Termination is
// never refused: `willTerminate` runs once, with the windows still open, before the process ends.
// Main thread only.
class Application {
public:
    virtual ~Application() = default;

    // The first instance has started; `arguments()` holds its launch arguments.
    std::function<void()> finishedLaunching;
    // A later launch without links, or a request from the desktop to show the application, with
    // that launch's arguments (program name first; empty for a request from the desktop).
    std::function<void(const std::vector<std::string>& arguments)> reopen;
    // Links opened with the application, in order: from the first launch's arguments right after
    // `finishedLaunching`, later from other launches and from the desktop.
    std::function<void(const std::vector<std::string>& links)> openLinks;
    std::function<void()> willTerminate;

    // This process's launch arguments, program name first.
    virtual const std::vector<std::string>& arguments() const = 0;

    // Ends the application: `willTerminate`, then the main loop stops.
    virtual void terminate() = 0;

    // Replaces the menu bar. Throws std::invalid_argument for an id that is missing, malformed or
    // used twice.
    virtual void setMenu(std::vector<Menu> menus) = 0;
    // Changes of one item, by id; an unknown id is ignored.
    virtual void setItemTitle(const std::string& id, const std::string& title) = 0;
    virtual void setItemEnabled(const std::string& id, bool enabled) = 0;
    virtual void setItemChecked(const std::string& id, bool checked) = 0;

    // The application's icon, by icon-theme name; windows without an icon of their own show it.
    virtual void setIconName(const std::string& name) = 0;

    // One of the application's windows has the keyboard focus.
    virtual bool isActive() const = 0;

    // The standard about window with the application's name, icon and this version.
    virtual void showAbout(const std::string& version) = 0;
    // Runs the command in the focused widget: a web view's editing command on its page, a text
    // field's own; nothing when the focus cannot take it.
    virtual void edit(EditCommand command) = 0;

    // A new window, not yet shown.
    virtual std::unique_ptr<Window> makeWindow() = 0;

    // Hands the notification to the desktop; nothing shows where the desktop has no notification
    // service. Throws std::invalid_argument for a button id that is malformed or used twice.
    virtual void sendNotification(Notification notification) = 0;

    // Runs `then` once, a moment after a window of the application has drawn its first frame, so
    // that the page that window loads has sent its request by then; at once when that is past. It
    // never runs while no window draws. A platform without frames runs it at once.
    virtual void afterFirstFrame(std::function<void()> then) { then(); }
};

}  // namespace platform
