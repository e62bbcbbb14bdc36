#pragma once

// What the tests of the GTK implementations share: a process-wide set-up (a private session bus,
// a display, no desktop services started on demand, GLib's loop as the main loop), an application
// registered under an id of its own for each test, and helpers that drive widgets the way a user
// would, by finding them in the widget tree.

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/gtk/GtkApplicationHost.h"
#include "platform/linux/GLibLoop.h"
#include "support/PrivateKeyring.h"
#include "support/TempHome.h"

namespace gui_test {

class GuiEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Nothing the toolkit would start on demand (accessibility bus, settings daemon, virtual
        // file systems) may outlive the test or reach the user's session.
        setenv("GTK_A11Y", "none", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        setenv("GIO_USE_VFS", "local", 1);
        testing_support::PrivateKeyring::busAddress();
        ASSERT_TRUE(gtk_init_check()) << "no display: run the gui tests under xvfb-run -a";
        loop_ = std::make_unique<platform::linux_impl::GLibLoop>();
        base::setMainLoop(loop_.get());
    }

private:
    std::unique_ptr<platform::linux_impl::GLibLoop> loop_;
};

inline ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

// Runs the main context until `done` holds. The limit only guards against a hung test.
inline bool spinUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        if (!done()) g_usleep(1000);
    }
    return true;
}

// Runs what is pending on the main context without waiting for more.
inline void drain() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

inline GtkWidget* findWidget(GtkWidget* root, const std::function<bool(GtkWidget*)>& match) {
    if (!root) return nullptr;
    if (match(root)) return root;
    for (GtkWidget* child = gtk_widget_get_first_child(root); child; child = gtk_widget_get_next_sibling(child)) {
        if (GtkWidget* found = findWidget(child, match)) return found;
    }
    return nullptr;
}

inline std::vector<GtkWidget*> findAll(GtkWidget* root, const std::function<bool(GtkWidget*)>& match) {
    std::vector<GtkWidget*> found;
    findWidget(root, [&](GtkWidget* w) {
        if (match(w)) found.push_back(w);
        return false;
    });
    return found;
}

inline GtkWidget* findButton(GtkWidget* root, const std::string& label) {
    return findWidget(root, [&](GtkWidget* w) {
        if (!GTK_IS_BUTTON(w)) return false;
        const char* text = gtk_button_get_label(GTK_BUTTON(w));
        return text && label == text;
    });
}

inline GtkWidget* findLabel(GtkWidget* root, const std::string& text) {
    return findWidget(root, [&](GtkWidget* w) {
        return GTK_IS_LABEL(w) && gtk_widget_is_drawable(w) && text == gtk_label_get_text(GTK_LABEL(w));
    });
}

inline std::vector<GtkWindow*> toplevels() {
    std::vector<GtkWindow*> windows;
    GList* list = gtk_window_list_toplevels();
    for (GList* w = list; w; w = w->next) windows.push_back(GTK_WINDOW(w->data));
    g_list_free(list);
    return windows;
}

inline std::string uniqueApplicationId() {
    static int serial = 0;
    return "com.ternhollow.companion.test.p" + std::to_string(getpid()) + ".n" + std::to_string(++serial);
}

// A picture of the widget as it is drawn on screen, without what lies outside its own area.
inline GdkTexture* snapshot(GtkWidget* widget) {
    const int width = gtk_widget_get_width(widget), height = gtk_widget_get_height(widget);
    GdkPaintable* paintable = gtk_widget_paintable_new(widget);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, width, height);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(widget));
    const graphene_rect_t area = GRAPHENE_RECT_INIT(0, 0, float(width), float(height));
    GdkTexture* texture = node ? gsk_renderer_render_texture(renderer, node, &area) : nullptr;
    if (node) gsk_render_node_unref(node);
    g_object_unref(paintable);
    return texture;
}

struct Rgb {
    int red = 0, green = 0, blue = 0;
    bool operator==(const Rgb&) const = default;
};

inline Rgb pixelAt(GdkTexture* texture, int x, int y) {
    const int width = gdk_texture_get_width(texture), height = gdk_texture_get_height(texture);
    std::vector<guchar> data(size_t(width) * height * 4);
    gdk_texture_download(texture, data.data(), size_t(width) * 4);
    // Downloads are CAIRO_FORMAT_ARGB32: premultiplied B, G, R, A in memory.
    const guchar* p = &data[(size_t(y) * width + x) * 4];
    return Rgb{p[2], p[1], p[0]};
}

inline void PrintTo(const Rgb& c, std::ostream* os) { *os << "rgb(" << c.red << ", " << c.green << ", " << c.blue << ")"; }

// A test with its own home folders and an application registered on the private bus, so that
// windows can be made; nothing runs until the test spins the main context.
class ApplicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = std::make_unique<testing_support::TempHome>();
        host = std::make_unique<platform::gtk::GtkApplicationHost>(std::vector<std::string>{"quillon-gui-test"},
                                                                   std::set<std::string>{}, uniqueApplicationId());
        GError* error = nullptr;
        ASSERT_TRUE(g_application_register(G_APPLICATION(host->gtkApplication()), nullptr, &error))
            << (error ? error->message : "");
    }

    void TearDown() override {
        drain();
        host.reset();
        drain();
        home.reset();
    }

    std::unique_ptr<testing_support::TempHome> home;
    std::unique_ptr<platform::gtk::GtkApplicationHost> host;
};

}  // namespace gui_test
