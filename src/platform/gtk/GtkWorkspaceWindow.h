#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

#include "base/Loop.h"
#include "platform/Window.h"

namespace platform::gtk {

class GtkFindBar;
class SavedWindowSizes;

// A window of the application: a header bar as its title bar, the application's menu bar, and an
// overlay holding the content with the find bar and the connecting cover above it. Each window is
// a window group of its own, so a modal dialog attached to it blocks this window only. Its
// appearance is a style sheet scoped to this window, so windows can be dark and light side by side.
// The content widget is kept referenced by the window and is taken out before the window goes, so
// a view survives its window for as long as its own owner keeps it.
class GtkWorkspaceWindow : public platform::Window {
public:
    GtkWorkspaceWindow(GtkApplication* application, std::shared_ptr<SavedWindowSizes> sizes);
    ~GtkWorkspaceWindow() override;
    GtkWorkspaceWindow(const GtkWorkspaceWindow&) = delete;
    GtkWorkspaceWindow& operator=(const GtkWorkspaceWindow&) = delete;

    void setTitle(const std::string& title) override;
    std::string title() const override;
    void setSize(Size size) override;
    Size size() const override;
    void setMinimumSize(Size size) override;
    void setAutosaveName(const std::string& name) override;
    void show() override;
    void present() override;
    void minimize() override;
    void setFullscreen(bool fullscreen) override;
    bool isFullscreen() const override;
    void performClose() override;
    void close() override;
    bool isClosed() const override { return !window_; }
    bool isActive() const override;
    bool isVisible() const override;
    bool isMinimized() const override;
    bool drawsDark() const override;
    void setContent(WebView& view) override;
    void setAppearance(Appearance appearance) override;
    void setPageColour(Colour colour) override;
    void setIconName(const std::string& name) override;
    void usePageTitleBar() override;
    void showOverlay(const std::string& label, const std::string& detail) override;
    void hideOverlay() override;
    FindBar& findBar() override;

    // The GTK window; null once the window has closed.
    GtkWindow* gtkWindow() const { return window_; }
    // Any widget as the content (a web view's widget in the application).
    void setContentWidget(GtkWidget* widget);
    GtkWidget* contentWidget() const { return content_; }
    GtkWidget* coverWidget() const { return cover_; }  // null once closed

private:
    static gboolean onCloseRequest(GtkWindow*, gpointer self);
    static void onSurfaceState(GObject*, GParamSpec*, gpointer self);
    void finishClose();
    void updateStyle();
    void scheduleSave();
    void saveSize();

    std::shared_ptr<SavedWindowSizes> sizes_;
    GtkWindow* window_;  // null once closed
    GtkWidget* overlay_;
    GtkWidget* content_ = nullptr;
    GtkWidget* cover_;
    GtkWidget* coverLabel_;
    GtkWidget* coverDetail_;
    GtkWidget* spinner_;
    guint spinning_ = 0;       // the spinner's tick callback while the cover shows
    gint64 spinnerShown_ = -1;  // the step the spinner shows
    std::unique_ptr<GtkFindBar> findBar_;
    GtkCssProvider* style_;
    std::string styleName_;
    Appearance appearance_ = Appearance::system;
    std::optional<Colour> pageColour_;
    bool pageTitleBar_ = false;  // the header bar shows no title and runs into the page
    std::string autosaveName_;
    base::Timer saveTimer_;
    bool active_ = false;
    GdkSurface* surface_ = nullptr;  // watched for its minimised state once the window is realized
    bool minimized_ = false;
};

// The GTK window of a window made by the GTK application; null for any other window or once it
// has closed.
GtkWindow* gtkWindowOf(const platform::Window& window);

}  // namespace platform::gtk
