/*
 * Builds a GTK 4 window from layers in an overlay, the content at the bottom, then the find bar,
 * then the cover, and turns GTK's signals into the callbacks of the neutral window interface.
 * window_ is the master state: once finishClose() has nulled it, the methods that work on the GTK
 * window do nothing or return a default, so they may still be called. The look is kept in a few
 * fields, from which updateStyle() rewrites the whole style sheet after a change. Size changes
 * lead to a delayed save, while closing saves at once.
 */
#include "platform/gtk/GtkWorkspaceWindow.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/gtk/GtkFindBar.h"
#include "platform/gtk/GtkWebView.h"
#include "platform/gtk/SavedWindowSizes.h"

namespace platform::gtk {

namespace {

// Long enough that an interactive resize is one write, short enough to survive a crash soon after.
constexpr base::Seconds sizeSaveDelay{1.0};

// Seven characters and the terminator fill the buffer exactly, as long as each component is at
// most 255: red 20, green 28, blue 24 gives "#141c18".
std::string hex(Colour c) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", c.red, c.green, c.blue);
    return text;
}

// Either sign is enough: a theme named "Adwaita-dark" counts as dark even with the preference off.
// Without default settings the answer is light.
bool desktopPrefersDark() {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return false;
    gboolean dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme, nullptr);
    const bool darkTheme = theme && (g_str_has_suffix(theme, "-dark") || g_str_has_suffix(theme, ":dark"));
    g_free(theme);
    return dark || darkTheme;
}

GtkWidget* makeLabel(const char* cssClass) {
    GtkWidget* label = gtk_label_new("");
    gtk_widget_add_css_class(label, cssClass);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD);
    // About 460 points of text.
    gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    return label;
}

// The cover's spinner turns in twelve steps a second: each step redraws the window, which a page
// that is starting competes with for the processor.
constexpr gint64 spinnerSteps = 12;

// Monotonic time is in microseconds: at 2,500,000 the product divided by a million gives 30, and
// 30 % 12 is step 6, half a turn. The multiplication must come first; dividing first would drop
// the fraction of a second and leave step 0 for good.
gint64 spinnerStep() { return g_get_monotonic_time() * spinnerSteps / 1000000 % spinnerSteps; }

// The cover's spinner, drawn here rather than taken from the icon theme: the theme's is a vector
// image, and the vector renderer it needs cost the first frame time and the process memory.
GtkWidget* makeSpinner() {
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_set_size_request(area, 32, 32);
    gtk_drawing_area_set_draw_func(
        GTK_DRAWING_AREA(area),
        +[](GtkDrawingArea* area, cairo_t* cr, int width, int height, gpointer) {
            GdkRGBA colour;
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            gtk_style_context_get_color(gtk_widget_get_style_context(GTK_WIDGET(area)), &colour);
            G_GNUC_END_IGNORE_DEPRECATIONS
            const double size = std::min(width, height), line = size / 9, radius = (size - line) / 2;
            const double turn = static_cast<double>(spinnerStep()) / spinnerSteps * 2 * G_PI;
            cairo_translate(cr, width / 2.0, height / 2.0);
            // For a 32 by 32 area the line is about 3.56 wide and the radius 14.22, so the
            // stroke's outer edge lies at 16 and just fits the area.
            cairo_set_line_width(cr, line);
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
            cairo_set_source_rgba(cr, colour.red, colour.green, colour.blue, colour.alpha * 0.2);
            cairo_arc(cr, 0, 0, radius, 0, 2 * G_PI);
            cairo_stroke(cr);
            cairo_set_source_rgba(cr, colour.red, colour.green, colour.blue, colour.alpha);
            cairo_arc(cr, 0, 0, radius, turn, turn + G_PI / 2);
            cairo_stroke(cr);
        },
        nullptr, nullptr);
    return area;
}

}  // namespace

GtkWorkspaceWindow::GtkWorkspaceWindow(GtkApplication* application, std::shared_ptr<SavedWindowSizes> sizes)
    : sizes_(std::move(sizes)) {
    // The style provider added below applies to the whole display, so each window needs a name of
    // its own for its selectors to match it alone; the first is quillon-window-1.
    static unsigned serial = 0;
    styleName_ = "quillon-window-" + std::to_string(++serial);

    window_ = GTK_WINDOW(gtk_application_window_new(application));
    // GTK owns its toplevel windows and lets go of them on destroy. This extra reference keeps the
    // pointer valid through finishClose(), which gives it back.
    g_object_ref(window_);
    gtk_widget_set_name(GTK_WIDGET(window_), styleName_.c_str());
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), TRUE);
    GtkWindowGroup* group = gtk_window_group_new();
    gtk_window_group_add_window(group, window_);
    g_object_unref(group);

    gtk_window_set_titlebar(window_, gtk_header_bar_new());
    overlay_ = gtk_overlay_new();
    gtk_window_set_child(window_, overlay_);

    // The callback gives the keyboard focus to the content. It reads content_ when it is called,
    // so content set or replaced later is the one focused.
    findBar_ = std::make_unique<GtkFindBar>([this] {
        if (content_) gtk_widget_grab_focus(content_);
    });
    // Overlay children stack in the order they are added, so the cover, added later, lies above
    // the find bar as well.
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), findBar_->widget());

    // The cover catches every click over the content while it shows.
    cover_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_add_css_class(cover_, "quillon-connecting");
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_widget_set_halign(column, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
    gtk_widget_set_vexpand(column, TRUE);
    gtk_widget_set_margin_bottom(column, 80);  // centred 40 points above the middle
    spinner_ = makeSpinner();
    coverLabel_ = makeLabel("quillon-connecting-label");
    coverDetail_ = makeLabel("quillon-connecting-detail");
    gtk_widget_add_css_class(coverDetail_, "dim-label");
    gtk_label_set_lines(GTK_LABEL(coverDetail_), 3);
    gtk_label_set_ellipsize(GTK_LABEL(coverDetail_), PANGO_ELLIPSIZE_END);
    gtk_box_append(GTK_BOX(column), spinner_);
    gtk_box_append(GTK_BOX(column), coverLabel_);
    gtk_box_append(GTK_BOX(column), coverDetail_);
    gtk_box_append(GTK_BOX(cover_), column);
    gtk_widget_set_visible(cover_, FALSE);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), cover_);

    style_ = gtk_css_provider_new();
    gtk_style_context_add_provider_for_display(gtk_widget_get_display(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(style_),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    updateStyle();

    g_signal_connect(window_, "close-request", G_CALLBACK(onCloseRequest), this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                         auto* self = static_cast<GtkWorkspaceWindow*>(data);
                         const bool active = gtk_window_is_active(self->window_);
                         if (active == self->active_) return;
                         self->active_ = active;
                         if (self->activeChanged) self->activeChanged(active);
                     }),
                     this);
    // The window system minimises and restores the surface, which exists once the window is realized.
    g_signal_connect(window_, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                         auto* self = static_cast<GtkWorkspaceWindow*>(data);
                         GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
                         if (!surface || surface == self->surface_) return;
                         if (self->surface_) g_signal_handlers_disconnect_by_data(self->surface_, self);
                         self->surface_ = surface;
                         g_signal_connect(surface, "notify::state", G_CALLBACK(onSurfaceState), self);
                     }),
                     this);
    // GTK keeps the default size in step with the user's resizing, so these two properties tell
    // when there is a new size to save.
    for (const char* signal : {"notify::default-width", "notify::default-height"}) {
        g_signal_connect(window_, signal, G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                             static_cast<GtkWorkspaceWindow*>(data)->scheduleSave();
                         }),
                         this);
    }
}

GtkWorkspaceWindow::~GtkWorkspaceWindow() {
    if (window_) {
        closed = nullptr;  // destroying is no close to report
        finishClose();
    }
    if (content_) g_object_unref(content_);
    g_object_unref(style_);
}

gboolean GtkWorkspaceWindow::onCloseRequest(GtkWindow*, gpointer data) {
    auto* self = static_cast<GtkWorkspaceWindow*>(data);
    // With no shouldClose set, the window simply closes. The closed callback may destroy this
    // object, so self must not be touched after close().
    if (!self->shouldClose || self->shouldClose()) self->close();
    return TRUE;  // close() has destroyed the window, or it stays open
}

void GtkWorkspaceWindow::onSurfaceState(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkWorkspaceWindow*>(data);
    // The surface's state also changes for other reasons, such as maximising or focus, so only a
    // change of the minimised bit is passed on.
    const bool minimized = self->isMinimized();
    if (minimized == self->minimized_) return;
    self->minimized_ = minimized;
    if (self->minimizedChanged) self->minimizedChanged(minimized);
}

// Goes through the "close-request" signal and so through onCloseRequest, where shouldClose can
// refuse; close() does not ask.
void GtkWorkspaceWindow::performClose() {
    if (window_) gtk_window_close(window_);
}

void GtkWorkspaceWindow::close() {
    if (window_) finishClose();
}

void GtkWorkspaceWindow::finishClose() {
    // The size can be read only while window_ is set, so it is saved first. Then the timer and the
    // handlers go, so that neither can call back into this object during the teardown.
    saveSize();
    saveTimer_.cancel();
    g_signal_handlers_disconnect_by_data(window_, this);
    if (surface_) g_signal_handlers_disconnect_by_data(std::exchange(surface_, nullptr), this);
    // Taken out first, or destroying the window would take the content widget down with it. The
    // reference in content_ is held on until the destructor.
    if (content_) gtk_overlay_set_child(GTK_OVERLAY(overlay_), nullptr);
    gtk_style_context_remove_provider_for_display(gtk_widget_get_display(GTK_WIDGET(window_)),
                                                  GTK_STYLE_PROVIDER(style_));
    gtk_window_destroy(window_);
    // Destroying only drops GTK's own reference; disposing now takes the dialogs attached to the
    // window with it at once rather than whenever the last reference goes.
    GtkWindow* window = std::exchange(window_, nullptr);
    overlay_ = cover_ = coverLabel_ = coverDetail_ = spinner_ = nullptr;
    spinning_ = 0;
    // window_ is already null here, so a call into this object while the dialogs are being
    // disposed finds a closed window.
    g_object_run_dispose(G_OBJECT(window));
    g_object_unref(window);
    // The owner may destroy this object from inside the callback.
    auto done = closed;
    if (done) done();
}

void GtkWorkspaceWindow::setTitle(const std::string& title) {
    if (window_) gtk_window_set_title(window_, title.c_str());
}

std::string GtkWorkspaceWindow::title() const {
    const char* title = window_ ? gtk_window_get_title(window_) : nullptr;
    return title ? title : "";
}

void GtkWorkspaceWindow::setSize(Size size) {
    if (window_) gtk_window_set_default_size(window_, size.width, size.height);
}

Size GtkWorkspaceWindow::size() const {
    Size size;
    if (window_) gtk_window_get_default_size(window_, &size.width, &size.height);
    return size;
}

void GtkWorkspaceWindow::setMinimumSize(Size size) {
    if (window_) gtk_widget_set_size_request(GTK_WIDGET(window_), size.width, size.height);
}

// Setting the restored size notifies at once, and scheduleSave() then returns early because the
// name is empty. If nothing was saved under the name, the window keeps its current size. The name
// is set last, so later changes are saved under it.
void GtkWorkspaceWindow::setAutosaveName(const std::string& name) {
    if (!window_) return;
    autosaveName_.clear();  // restoring is no change to save
    if (auto saved = sizes_ ? sizes_->size(name) : std::nullopt) setSize(*saved);
    autosaveName_ = name;
}

void GtkWorkspaceWindow::scheduleSave() {
    if (autosaveName_.empty()) return;
    // Each change replaces the pending timer: with changes at 0, 0.4 and 0.9 seconds, the one save
    // comes at 1.9 seconds.
    saveTimer_ = base::mainLoop().after(sizeSaveDelay, [this] { saveSize(); });
}

void GtkWorkspaceWindow::saveSize() {
    if (!window_ || autosaveName_.empty() || !sizes_) return;
    // A maximised or full-screen size is not one to restore, so the last ordinary size stays
    // stored.
    if (gtk_window_is_maximized(window_) || gtk_window_is_fullscreen(window_)) return;
    sizes_->save(autosaveName_, size());
}

void GtkWorkspaceWindow::show() {
    if (window_) gtk_widget_set_visible(GTK_WIDGET(window_), TRUE);
}

void GtkWorkspaceWindow::present() {
    if (window_) gtk_window_present(window_);
}

void GtkWorkspaceWindow::minimize() {
    if (window_) gtk_window_minimize(window_);
}

void GtkWorkspaceWindow::setFullscreen(bool fullscreen) {
    if (!window_) return;
    if (fullscreen) {
        gtk_window_fullscreen(window_);
    } else {
        gtk_window_unfullscreen(window_);
    }
}

bool GtkWorkspaceWindow::isFullscreen() const { return window_ && gtk_window_is_fullscreen(window_); }

bool GtkWorkspaceWindow::isActive() const { return window_ && gtk_window_is_active(window_); }

bool GtkWorkspaceWindow::isVisible() const {
    return window_ && gtk_widget_get_mapped(GTK_WIDGET(window_)) && !isMinimized();
}

bool GtkWorkspaceWindow::isMinimized() const {
    if (!window_) return false;
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
    return surface && GDK_IS_TOPLEVEL(surface) &&
           (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED);
}

// The system setting asks the desktop on each call; a value other than dark and system counts as
// light, whatever the desktop prefers.
bool GtkWorkspaceWindow::drawsDark() const {
    return appearance_ == Appearance::dark || (appearance_ == Appearance::system && desktopPrefersDark());
}

void GtkWorkspaceWindow::setContent(WebView& view) { setContentWidget(widgetOf(view)); }

void GtkWorkspaceWindow::setContentWidget(GtkWidget* widget) {
    // Setting the same widget again must stop here: the steps below would release it first and
    // could drop its last reference before taking a new one. A null widget just empties the
    // overlay.
    if (!window_ || widget == content_) return;
    if (content_) {
        gtk_overlay_set_child(GTK_OVERLAY(overlay_), nullptr);
        g_object_unref(content_);
    }
    content_ = widget ? GTK_WIDGET(g_object_ref(widget)) : nullptr;
    if (content_) gtk_overlay_set_child(GTK_OVERLAY(overlay_), content_);
}

void GtkWorkspaceWindow::setAppearance(Appearance appearance) {
    appearance_ = appearance;
    updateStyle();
}

void GtkWorkspaceWindow::setPageColour(Colour colour) {
    pageColour_ = colour;
    updateStyle();
}

void GtkWorkspaceWindow::setIconName(const std::string& name) {
    if (window_) gtk_window_set_icon_name(window_, name.c_str());
}

// There is no way back, and a second call does nothing. The window keeps its title, so setTitle()
// and title() work as before; only the header bar stops showing it.
void GtkWorkspaceWindow::usePageTitleBar() {
    if (!window_ || pageTitleBar_) return;
    pageTitleBar_ = true;
    // An empty title widget: the header bar keeps its buttons, its drag and its double-click.
    if (GtkWidget* bar = gtk_window_get_titlebar(window_); bar && GTK_IS_HEADER_BAR(bar)) {
        GtkWidget* blank = gtk_label_new("");
        gtk_header_bar_set_title_widget(GTK_HEADER_BAR(bar), blank);
    }
    updateStyle();
}

// The sheet is rebuilt whole because loading replaces what the provider held. With the system
// appearance, no page colour and no page title bar, the header bar and menu bar get no rules here
// and keep the theme's look.
void GtkWorkspaceWindow::updateStyle() {
    if (!window_) return;
    const bool dark = drawsDark();
    const std::string w = "window#" + styleName_;
    const std::string bars = w + " > headerbar, " + w + " > headerbar:backdrop, " + w + " > menubar";
    std::string css;
    if (pageColour_) {
        const std::string c = hex(*pageColour_);
        css += w + " { background-color: " + c + "; }\n";
        css += bars + " { background: " + c + "; box-shadow: none; }\n";
    }
    if (pageTitleBar_) {
        // The bars run into the page without a seam.
        css += w + " > headerbar, " + w + " > headerbar:backdrop { box-shadow: none; border-bottom: none; }\n";
        css += w + " > menubar { box-shadow: none; border-bottom: none; }\n";
    }
    if (appearance_ != Appearance::system) {
        // Buttons and menu titles carry the theme's own colour; here they take the bar's.
        const std::string parts = w + " > headerbar button, " + w + " > menubar > item";
        css += bars + " { color: " + std::string(dark ? "#ffffff" : "rgba(0, 0, 0, 0.8)") + ";";
        // A page colour has already set the bars' background above, and this later rule would
        // override it, so the grey is written only without one. Dark with no page colour gives
        // #ffffff on #303030.
        if (!pageColour_) css += std::string(" background: ") + (dark ? "#303030" : "#ebebeb") + ";";
        css += " }\n";
        css += parts + " { color: inherit; }\n";
    }
    // The cover and the find bar set background and text colour together, so their text stays
    // readable when the window's appearance differs from the theme's.
    css += w + " .quillon-connecting { background-color: " +
           std::string(dark ? "rgb(20, 28, 24); color: #ffffff;" : "rgb(237, 247, 241); color: rgba(0, 0, 0, 0.8);") + " }\n";
    css += w + " .quillon-connecting-label { font-size: 15pt; font-weight: 500; }\n";
    css += w + " .quillon-connecting-detail { font-size: 12pt; }\n";
    css += w + " .quillon-find-bar { padding: 6px 8px; border-radius: 8px; border: 1px solid " +
           std::string(dark ? "rgba(255, 255, 255, 0.12); background-color: #383838; color: #ffffff;"
                            : "rgba(0, 0, 0, 0.15); background-color: #fafafa; color: rgba(0, 0, 0, 0.8);") +
           " }\n";
    css += w + " .quillon-find-bar button { color: inherit; }\n";
    if (dark) css += w + " .quillon-find-bar entry { background-color: #242424; color: #ffffff; }\n";
    css += w + " .quillon-find-status { font-size: 11pt; }\n";
    gtk_css_provider_load_from_data(style_, css.c_str(), static_cast<gssize>(css.size()));
}

void GtkWorkspaceWindow::showOverlay(const std::string& label, const std::string& detail) {
    if (!window_) return;
    gtk_label_set_text(GTK_LABEL(coverLabel_), label.c_str());
    gtk_label_set_text(GTK_LABEL(coverDetail_), detail.c_str());
    gtk_widget_set_visible(coverDetail_, !detail.empty());
    // A second call while the cover shows only changes the texts. Another callback would overwrite
    // the first one's id, and hideOverlay() could no longer remove that one.
    if (!spinning_) {
        // The callback writes through a pointer into this object, so it must not outlive it:
        // hideOverlay() removes it, and otherwise it goes with the spinner when the window is
        // destroyed.
        spinning_ = gtk_widget_add_tick_callback(
            spinner_,
            +[](GtkWidget* spinner, GdkFrameClock*, gpointer data) -> gboolean {
                auto& shown = *static_cast<gint64*>(data);
                // This runs on each frame, but a redraw is queued only when the step changes: at
                // 60 frames a second, that is every fifth frame.
                if (const auto step = spinnerStep(); step != shown) {
                    shown = step;
                    gtk_widget_queue_draw(spinner);
                }
                return G_SOURCE_CONTINUE;
            },
            &spinnerShown_, nullptr);
    }
    gtk_widget_set_visible(cover_, TRUE);
}

void GtkWorkspaceWindow::hideOverlay() {
    if (!window_) return;
    if (spinning_) gtk_widget_remove_tick_callback(spinner_, std::exchange(spinning_, 0));
    gtk_widget_set_visible(cover_, FALSE);
}

// The bar object is kept after closing, so the reference stays valid for as long as this window
// object exists.
FindBar& GtkWorkspaceWindow::findBar() { return *findBar_; }

GtkWindow* gtkWindowOf(const platform::Window& window) {
    const auto* own = dynamic_cast<const GtkWorkspaceWindow*>(&window);
    return own ? own->gtkWindow() : nullptr;
}

}  // namespace platform::gtk
