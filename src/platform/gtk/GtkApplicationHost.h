#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Application.h"

namespace platform::gtk {

class MenuBarModel;
class SavedWindowSizes;

// The application over a GtkApplication that is unique on the session bus.
//
// Every launch's command line is handled by the first instance (HANDLES_COMMAND_LINE): a later
// launch finds the first instance on the bus, hands it its arguments and exits; an instance that
// is ending refuses them, and the launch waits for it to go (linux_impl::UniqueInstance). So
// options such as "--ternhollow-origin X" or "--ternhollow-activate" are never parsed by GLib,
// never taken for files to open, and reach the running instance whichever process was started:
// the first instance's own arguments are `arguments()`, a later launch's come with `reopen`. The
// desktop entry passes links as plain arguments (%u); they are told apart from option values by
// `optionsWithValue`. HANDLES_OPEN is kept for links that the desktop sends over D-Bus.
//
// The application holds itself, so it lives with no window until `terminate()` or SIGTERM (the
// session ending), both of which run `willTerminate` once before the loop stops.
class GtkApplicationHost : public platform::Application {
public:
    static constexpr const char* applicationId = "com.ternhollow.companion";

    // `arguments` is the process's argument vector; `optionsWithValue` names the options whose
    // next argument is their value, never a link.
    GtkApplicationHost(std::vector<std::string> arguments, std::set<std::string> optionsWithValue,
                       std::string id = applicationId);
    ~GtkApplicationHost() override;
    GtkApplicationHost(const GtkApplicationHost&) = delete;
    GtkApplicationHost& operator=(const GtkApplicationHost&) = delete;

    // A folder of icon themes (share/icons of the bundle) searched for the application's icon, so
    // that windows show it before the desktop has been told of it. Set before `run`.
    void setIconFolder(std::filesystem::path folder) { iconFolder_ = std::move(folder); }

    // Runs GLib's main loop until the application terminates and gives the exit status. In a
    // later launch it hands the launch to the first instance and returns its answer; when the name
    // stays with an instance that is ending, it says so and returns 1.
    int run();

    const std::vector<std::string>& arguments() const override { return arguments_; }
    void terminate() override;
    void setMenu(std::vector<Menu> menus) override;
    void setItemTitle(const std::string& id, const std::string& title) override;
    void setItemEnabled(const std::string& id, bool enabled) override;
    void setItemChecked(const std::string& id, bool checked) override;
    void setIconName(const std::string& name) override;
    bool isActive() const override;
    void showAbout(const std::string& version) override;
    void edit(EditCommand command) override;
    std::unique_ptr<platform::Window> makeWindow() override;
    // Through GNotification, whose buttons are application actions ("app." + button id) that run
    // the buttons' own actions; GIO picks the desktop's notification service (the freedesktop one
    // on a plain session, the portal inside a sandbox, GNOTIFICATION_BACKEND names one).
    void sendNotification(Notification notification) override;

    void afterFirstFrame(std::function<void()> then) override;

    // How long after the first frame `afterFirstFrame` waits at least: about what a page's first
    // request takes to leave after the window's first frame. A start that took longer to draw
    // (a busy machine) waits as long again as it took, so that the page has loaded by then.
    static constexpr guint firstFrameSettleMs = 500;

    GtkApplication* gtkApplication() const { return application_; }

    // The links among launch arguments: each argument after the program name that is not an
    // option (does not begin with '-') and does not follow an option of `optionsWithValue`.
    static std::vector<std::string> links(const std::vector<std::string>& arguments,
                                          const std::set<std::string>& optionsWithValue);

private:
    static void onStartup(GApplication* application, gpointer self);
    static int onCommandLine(GApplication* application, GApplicationCommandLine* commandLine, gpointer self);
    static void onActivate(GApplication* application, gpointer self);
    static void onOpen(GApplication* application, GFile** files, int count, const char* hint, gpointer self);
    static void onShutdown(GApplication* application, gpointer self);
    static void onWindowAdded(GtkApplication* application, GtkWindow* window, gpointer self);
    void firstFrameDrawn();

    void launch();
    void finish();

    std::vector<std::string> arguments_;
    std::set<std::string> optionsWithValue_;
    GtkApplication* application_;
    std::unique_ptr<MenuBarModel> menu_;
    // The actions of the notifications' buttons, by action name; an action stays registered so
    // that a notification still on screen can run it.
    std::map<std::string, std::function<void()>> notificationActions_;
    std::optional<std::vector<Menu>> pendingMenu_;  // set before the application started
    std::shared_ptr<SavedWindowSizes> sizes_;
    std::optional<std::filesystem::path> iconFolder_;
    guint termSource_ = 0;
    guint settleSource_ = 0;
    const gint64 madeAt_ = g_get_monotonic_time();
    enum class FirstFrame { waiting, settling, past } firstFrame_ = FirstFrame::waiting;
    std::vector<std::function<void()>> afterFirstFrame_;
    std::shared_ptr<GtkApplicationHost*> self_ = std::make_shared<GtkApplicationHost*>(this);
    bool held_ = false;
    bool launched_ = false;
    bool terminated_ = false;
};

}  // namespace platform::gtk
