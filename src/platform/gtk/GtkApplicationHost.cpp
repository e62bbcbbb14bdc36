/*
 * Takes a GtkApplication from launch to exit and turns GLib's signals into the application's
 * callbacks. `run` settles which process owns the application id before it enters the main loop. A
 * command line, an activation or an opened link then goes through `launch` first, so
 * `finishedLaunching` comes ahead of links and reopen requests. `launched_` and `terminated_` keep
 * the start and the end to one run each, whichever signals arrive. Menus set early wait for
 * `onStartup`, and work given to `afterFirstFrame` waits for the first drawn window plus a delay.
 */
#include "platform/gtk/GtkApplicationHost.h"

#include <glib-unix.h>
#include <webkit/webkit.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <set>
#include <stdexcept>

#include "platform/gtk/GtkWorkspaceWindow.h"
#include "platform/gtk/MenuBarModel.h"
#include "platform/gtk/SavedWindowSizes.h"
#include "platform/gtk/SoftwareGlRendering.h"
#include "platform/linux/UniqueInstance.h"

namespace platform::gtk {

// Members are initialised in the order of their declaration, so `application_` exists when `menu_`
// is made from it. The handlers hold the raw `this`, which the destructor has to disconnect.
GtkApplicationHost::GtkApplicationHost(std::vector<std::string> arguments, std::set<std::string> optionsWithValue,
                                       std::string id)
    : arguments_(std::move(arguments)),
      optionsWithValue_(std::move(optionsWithValue)),
      application_(gtk_application_new(id.c_str(),
                                        GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_HANDLES_OPEN))),
      menu_(std::make_unique<MenuBarModel>(application_)) {
    g_signal_connect(application_, "startup", G_CALLBACK(onStartup), this);
    g_signal_connect(application_, "command-line", G_CALLBACK(onCommandLine), this);
    g_signal_connect(application_, "activate", G_CALLBACK(onActivate), this);
    g_signal_connect(application_, "open", G_CALLBACK(onOpen), this);
    g_signal_connect(application_, "shutdown", G_CALLBACK(onShutdown), this);
    g_signal_connect(application_, "window-added", G_CALLBACK(onWindowAdded), this);
}

// Undoes whatever holds the raw `this` before giving up the GtkApplication, which another
// reference could keep alive. The one-time window handlers need nothing here: their weak
// references expire with `self_`.
GtkApplicationHost::~GtkApplicationHost() {
    if (termSource_) g_source_remove(termSource_);
    for (const auto& [name, activate] : notificationActions_) {
        // The action may outlive its removal from the map, so its handler is disconnected first.
        if (GAction* action = g_action_map_lookup_action(G_ACTION_MAP(application_), name.c_str())) {
            g_signal_handlers_disconnect_by_data(action, this);
        }
        g_action_map_remove_action(G_ACTION_MAP(application_), name.c_str());
    }
    if (settleSource_) g_source_remove(settleSource_);
    g_signal_handlers_disconnect_by_data(application_, this);
    menu_.reset();
    g_object_unref(application_);
}

namespace {

// A launch that does not start shows nothing else, so it says why on its standard error and in the
// system journal (once, where standard error is the journal).
void sayWhyNotStarted(const std::string& message) {
    if (!g_log_writer_is_journald(fileno(stderr))) std::fprintf(stderr, "%s\n", message.c_str());
    const GLogField fields[] = {
        {"MESSAGE", message.c_str(), -1},
        {"PRIORITY", "3", -1},
        {"GLIB_DOMAIN", "Quillon", -1},
    };
    g_log_writer_journald(G_LOG_LEVEL_CRITICAL, fields, G_N_ELEMENTS(fields), nullptr);
}

}  // namespace

int GtkApplicationHost::run() {
    using linux_impl::UniqueInstance;
    const std::string id = g_application_get_application_id(G_APPLICATION(application_));
    // Settled before GApplication registers: its own launch takes an instance that is ending for
    // the running application and exits with an error, losing the launch.
    const UniqueInstance instance(id, arguments_);
    // A launch that was handed over returns the other instance's answer without entering GLib.
    // `primary` and `noBus` both go on to the main loop.
    switch (instance.outcome()) {
    case UniqueInstance::Outcome::handedOver:
        return instance.status();
    case UniqueInstance::Outcome::stillHeld:
        sayWhyNotStarted("Quillon could not start: another Quillon is still ending and holds " + id + ".");
        return 1;
    case UniqueInstance::Outcome::primary:
    case UniqueInstance::Outcome::noBus:
        break;
    }
    // The pointers lead into the strings of `arguments_`, which must therefore stay unchanged
    // while the loop runs. The closing null is not counted: three arguments make a vector of four
    // and a count of 3.
    std::vector<char*> argv;
    for (auto& argument : arguments_) argv.push_back(argument.data());
    argv.push_back(nullptr);
    return g_application_run(G_APPLICATION(application_), static_cast<int>(argv.size()) - 1, argv.data());
}

// With `--size` in `optionsWithValue`, the arguments `app --size 5 --quiet page` give only `page`:
// `5` is stepped over as a value and `--quiet` is dropped for its dash. `--size=5` is not in the
// set, so it is dropped without taking the next argument along.
std::vector<std::string> GtkApplicationHost::links(const std::vector<std::string>& arguments,
                                                   const std::set<std::string>& optionsWithValue) {
    std::vector<std::string> found;
    for (size_t i = 1; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        if (optionsWithValue.contains(argument)) {
            ++i;
        } else if (!argument.empty() && argument[0] != '-') {
            found.push_back(argument);
        }
    }
    return found;
}

// GLib emits this once in the primary instance, before its first command line or activation. GTK's
// own startup handler has run by then, so the default display can be asked for.
void GtkApplicationHost::onStartup(GApplication* application, gpointer data) {
    auto* self = static_cast<GtkApplicationHost*>(data);
    // The application stays when its last window closes, as the user expects of this one.
    g_application_hold(application);
    self->held_ = true;
    GdkDisplay* display = gdk_display_get_default();
    preferCairoOnSoftwareGl(display);
#ifdef GDK_WINDOWING_X11
    // Both halves of the X window class are the program name, which the desktop entry names.
    if (GDK_IS_X11_DISPLAY(display) && g_get_prgname()) gdk_x11_display_set_program_class(display, g_get_prgname());
#endif
    if (self->iconFolder_ && display) {
        gtk_icon_theme_add_search_path(gtk_icon_theme_get_for_display(display), self->iconFolder_->c_str());
    }
    gtk_window_set_default_icon_name(g_application_get_application_id(application));
    gtk_application_set_menubar(GTK_APPLICATION(application), self->menu_->model());
    if (auto menus = std::exchange(self->pendingMenu_, std::nullopt)) self->menu_->set(std::move(*menus));
    self->termSource_ = g_unix_signal_add(
        SIGTERM,
        +[](gpointer data) {
            auto* host = static_cast<GtkApplicationHost*>(data);
            // Returning G_SOURCE_REMOVE destroys the source, so its id is forgotten first; the
            // destructor would otherwise remove an id that no longer exists.
            host->termSource_ = 0;
            host->terminate();
            return G_SOURCE_REMOVE;
        },
        self);
}

namespace {

// What a window's signal holds of the host: it reaches the host only while the host lives.
using HostRef = std::weak_ptr<GtkApplicationHost*>;

// Each connection owns a heap copy of the weak reference, which GLib deletes along with the
// handler. Firing only once depends on the callback calling `takeHost`.
void connectOnce(gpointer instance, const char* signal, GCallback callback, const HostRef& host) {
    g_signal_connect_data(instance, signal, callback, new HostRef(host),
                          +[](gpointer data, GClosure*) { delete static_cast<HostRef*>(data); }, G_CONNECT_DEFAULT);
}

// Disconnects the handler that `data` belongs to and answers the host, if it still lives.
GtkApplicationHost* takeHost(gpointer instance, gpointer data) {
    // Copied first, because disconnecting can delete `data`. Each connection has its own `data`
    // pointer, so matching by it removes this handler and no other.
    const HostRef host = *static_cast<HostRef*>(data);
    g_signal_handlers_disconnect_by_data(instance, data);
    const auto locked = host.lock();
    return locked ? *locked : nullptr;
}

}  // namespace

// The first window to map reports its first drawn frame.
void GtkApplicationHost::onWindowAdded(GtkApplication*, GtkWindow* window, gpointer data) {
    auto* self = static_cast<GtkApplicationHost*>(data);
    if (self->firstFrame_ != FirstFrame::waiting) return;
    connectOnce(window, "map", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                    // The handler is taken off before the checks, so it goes even when there is
                    // nothing to do. Several windows can get this far before one has drawn; the
                    // checks of `firstFrame_` here and in `firstFrameDrawn` let only one count.
                    // The frame clock is looked up now because a window has none until it is
                    // realized.
                    auto* host = takeHost(widget, data);
                    GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
                    if (!host || host->firstFrame_ != FirstFrame::waiting || !clock) return;
                    connectOnce(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* clock, gpointer data) {
                                    if (auto* host = takeHost(clock, data)) host->firstFrameDrawn();
                                }),
                                host->self_);
                }),
                self->self_);
}

void GtkApplicationHost::firstFrameDrawn() {
    if (firstFrame_ != FirstFrame::waiting) return;
    firstFrame_ = FirstFrame::settling;
    const gint64 tookMs = (g_get_monotonic_time() - madeAt_) / 1000;
    // The wait is the time since construction, kept between 500 and 10000 ms: a start of 200 ms
    // waits 500, one of 3200 ms waits 3200, and one of 45 seconds waits 10000.
    settleSource_ = g_timeout_add_once(
        std::max<guint>(firstFrameSettleMs, static_cast<guint>(std::min<gint64>(tookMs, 10000))),
        +[](gpointer data) {
            auto* self = static_cast<GtkApplicationHost*>(data);
            self->settleSource_ = 0;
            self->firstFrame_ = FirstFrame::past;
            // The state is already `past` and the list is emptied before the calls, so a function
            // that calls `afterFirstFrame` again has its work run at once instead of growing the
            // vector being walked.
            for (auto& then : std::exchange(self->afterFirstFrame_, {})) then();
        },
        this);
}

// Once the delay is over, `then` runs before this returns; until then it is queued. If no window
// ever draws, it is never called.
void GtkApplicationHost::afterFirstFrame(std::function<void()> then) {
    if (firstFrame_ == FirstFrame::past) {
        then();
        return;
    }
    afterFirstFrame_.push_back(std::move(then));
}

void GtkApplicationHost::launch() {
    if (launched_) return;
    // Set before the callback, so that a callback leading back here does not launch twice.
    launched_ = true;
    if (finishedLaunching) finishedLaunching();
}

int GtkApplicationHost::onCommandLine(GApplication*, GApplicationCommandLine* commandLine, gpointer data) {
    auto* self = static_cast<GtkApplicationHost*>(data);
    // Read before `launch` changes the flag: it tells this process's own start from a later
    // launch, whose arguments come with `commandLine`. The value returned here becomes the exit
    // status of the launching process.
    const bool first = !self->launched_;
    // An instance on its way out cannot open anything; refused, the launch waits for it to end.
    if (!first && self->terminated_) return linux_impl::UniqueInstance::endingStatus;
    std::vector<std::string> arguments;
    if (first) {
        arguments = self->arguments_;
    } else {
        int count = 0;
        gchar** argv = g_application_command_line_get_arguments(commandLine, &count);
        for (int i = 0; i < count; ++i) arguments.emplace_back(argv[i]);
        g_strfreev(argv);
    }
    auto found = links(arguments, self->optionsWithValue_);
    self->launch();
    // Links take precedence over reopening. A later launch without links passes its whole argument
    // list, options included, to `reopen`; a first launch without links needs no more than
    // `launch`.
    if (!found.empty()) {
        if (self->openLinks) self->openLinks(found);
    } else if (!first && self->reopen) {
        self->reopen(arguments);
    }
    return 0;
}

// An activation carries no arguments, so `reopen` gets an empty list. When the activation is what
// started the application, launching is all it does.
void GtkApplicationHost::onActivate(GApplication*, gpointer data) {
    auto* self = static_cast<GtkApplicationHost*>(data);
    if (!self->launched_) {
        self->launch();
        return;
    }
    if (self->reopen) self->reopen({});
}

void GtkApplicationHost::onOpen(GApplication*, GFile** files, int count, const char*, gpointer data) {
    auto* self = static_cast<GtkApplicationHost*>(data);
    std::vector<std::string> found;
    for (int i = 0; i < count; ++i) {
        gchar* uri = g_file_get_uri(files[i]);
        if (uri) found.emplace_back(uri);
        g_free(uri);
    }
    self->launch();
    if (!found.empty() && self->openLinks) self->openLinks(found);
}

// Covers an end that did not come through `terminate`; after `terminate`, `finish` has already run
// and returns at once.
void GtkApplicationHost::onShutdown(GApplication*, gpointer data) { static_cast<GtkApplicationHost*>(data)->finish(); }

void GtkApplicationHost::finish() {
    if (terminated_) return;
    // Set before the callback, so a `willTerminate` that calls `terminate` is not run again. From
    // here on `onCommandLine` also turns later launches away.
    terminated_ = true;
    if (willTerminate) willTerminate();
}

void GtkApplicationHost::terminate() {
    finish();
    // The hold from `onStartup` is given back once, however often this is called. The quit below
    // stops the loop even while windows are open.
    if (held_) {
        held_ = false;
        g_application_release(G_APPLICATION(application_));
    }
    g_application_quit(G_APPLICATION(application_));
}

void GtkApplicationHost::setMenu(std::vector<Menu> menus) {
    if (!g_application_get_is_registered(G_APPLICATION(application_))) {
        // Accelerators and the menu bar need the started application; refuse a bad menu now all the same.
        MenuBarModel::check(menus);
        // Another call before the start replaces the waiting menus, so only the last ones reach
        // the model.
        pendingMenu_ = std::move(menus);
        return;
    }
    menu_->set(std::move(menus));
}

void GtkApplicationHost::setItemTitle(const std::string& id, const std::string& title) {
    menu_->setTitle(id, title);
}

void GtkApplicationHost::setItemEnabled(const std::string& id, bool enabled) { menu_->setEnabled(id, enabled); }

void GtkApplicationHost::setItemChecked(const std::string& id, bool checked) { menu_->setChecked(id, checked); }

// Replaces the default that `onStartup` takes from the application id, so a name has to be set
// after the start to last.
void GtkApplicationHost::setIconName(const std::string& name) { gtk_window_set_default_icon_name(name.c_str()); }

bool GtkApplicationHost::isActive() const {
    // The toplevels include dialogs such as the about window, so focus in one of them counts too.
    // The list is the caller's to free, the windows in it are not.
    GList* windows = gtk_window_list_toplevels();
    bool active = false;
    for (GList* w = windows; w; w = w->next) active = active || gtk_window_is_active(GTK_WINDOW(w->data));
    g_list_free(windows);
    return active;
}

void GtkApplicationHost::showAbout(const std::string& version) {
    gtk_show_about_dialog(gtk_application_get_active_window(application_), "program-name", "Quillon", "version",
                          version.c_str(), "logo-icon-name", applicationId, nullptr);
}

void GtkApplicationHost::edit(EditCommand command) {
    GtkWindow* window = gtk_application_get_active_window(application_);
    GtkWidget* focus = window ? gtk_root_get_focus(GTK_ROOT(window)) : nullptr;
    if (!focus) return;
    // The focus may sit inside the web view rather than on it.
    for (GtkWidget* w = focus; w; w = gtk_widget_get_parent(w)) {
        // The walk begins at the focus itself, and the nearest web view on the way up gets the
        // command. Without one, the focus is treated as a text field below. A new EditCommand
        // needs a case in both switches, or its name stays null.
        if (!WEBKIT_IS_WEB_VIEW(w)) continue;
        const char* name = nullptr;
        switch (command) {
        case EditCommand::undo: name = WEBKIT_EDITING_COMMAND_UNDO; break;
        case EditCommand::redo: name = WEBKIT_EDITING_COMMAND_REDO; break;
        case EditCommand::cut: name = WEBKIT_EDITING_COMMAND_CUT; break;
        case EditCommand::copy: name = WEBKIT_EDITING_COMMAND_COPY; break;
        case EditCommand::paste: name = WEBKIT_EDITING_COMMAND_PASTE; break;
        case EditCommand::selectAll: name = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
        }
        webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(w), name);
        return;
    }
    // A text field (GtkText inside an entry) offers these as actions of its own.
    const char* action = nullptr;
    switch (command) {
    case EditCommand::undo: action = "text.undo"; break;
    case EditCommand::redo: action = "text.redo"; break;
    case EditCommand::cut: action = "clipboard.cut"; break;
    case EditCommand::copy: action = "clipboard.copy"; break;
    case EditCommand::paste: action = "clipboard.paste"; break;
    case EditCommand::selectAll: action = "selection.select-all"; break;
    }
    // GTK looks for the action on the focused widget and its ancestors. Where none offers it, as
    // with a plain button, nothing happens.
    gtk_widget_activate_action(focus, action, nullptr);
}

std::unique_ptr<platform::Window> GtkApplicationHost::makeWindow() {
    if (!sizes_) sizes_ = std::make_shared<SavedWindowSizes>(SavedWindowSizes::standardPath());
    return std::make_unique<GtkWorkspaceWindow>(application_, sizes_);
}

}  // namespace platform::gtk

namespace platform::gtk {

void GtkApplicationHost::sendNotification(Notification notification) {
    // The ids are all checked before anything is registered, so a throw leaves the existing
    // actions as they were.
    std::set<std::string> ids;
    for (const auto& button : notification.buttons) {
        // The dot has its own test because GLib's name check accepts it. `open` and `open-2` pass,
        // while `open.2` or a second `open` is refused.
        if (button.id.empty() || button.id.find('.') != std::string::npos || !g_action_name_is_valid(button.id.c_str()) ||
            !ids.insert(button.id).second) {
            throw std::invalid_argument("notification button id “" + button.id + "” is malformed or used twice");
        }
    }
    GApplication* application = G_APPLICATION(application_);
    GNotification* shown = g_notification_new(notification.title.c_str());
    if (!notification.body.empty()) g_notification_set_body(shown, notification.body.c_str());
    for (auto& button : notification.buttons) {
        const std::string detailed = "app." + button.id;
        g_notification_add_button(shown, button.label.c_str(), detailed.c_str());
        // A click on the message itself does what its first button does.
        if (&button == &notification.buttons.front()) g_notification_set_default_action(shown, detailed.c_str());
        // Looked up before the next line inserts the id. Notifications share actions by button id:
        // if two have a button `open`, the second swaps the function and keeps the registered
        // action, so a click on either then runs the second's function.
        const bool known = notificationActions_.contains(button.id);
        notificationActions_[button.id] = std::move(button.activate);
        if (known) continue;
        GSimpleAction* action = g_simple_action_new(button.id.c_str(), nullptr);
        g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* action, GVariant*, gpointer data) {
                             auto* self = static_cast<GtkApplicationHost*>(data);
                             auto found = self->notificationActions_.find(g_action_get_name(G_ACTION(action)));
                             // A copy: the action may send the next notification, which replaces it.
                             auto activate = found == self->notificationActions_.end() ? nullptr : found->second;
                             if (activate) activate();
                         }),
                         this);
        g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(action));
        g_object_unref(action);
    }
    // GLib can send only for a registered application. Before that nothing is shown, though the
    // button actions are already in place.
    if (g_application_get_is_registered(application)) g_application_send_notification(application, notification.id.c_str(), shown);
    g_object_unref(shown);
}

}  // namespace platform::gtk
