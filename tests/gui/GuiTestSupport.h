#pragma once

// What the tests of the GTK implementations share: a process-wide set-up (a private session bus,
// a display, no desktop services started on demand, GLib's loop as the main loop), an application
// registered under an id of its own for each test, and helpers that drive widgets the way a user
// would, by finding them in the widget tree.

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/gtk/GtkApplicationHost.h"
#include "platform/linux/GLibLoop.h"
#include "support/PrivateKeyring.h"
#include "support/TempHome.h"

namespace gui_test {

// Every variable a test changes later exists before the toolkit starts its threads (GL workers,
// shader cache, GIO pools): adding a new name to the environment reallocates it under threads that
// may be reading it, which crashes now and then on a busy machine; replacing a value does not. An
// unset variable gets the value that means the same.
inline void defineChangedVariables() {
    const char* home = getenv("HOME");
    const std::string base = home ? home : "/";
    const std::pair<const char*, std::string> variables[] = {
        {"XDG_CONFIG_HOME", base + "/.config"},
        {"XDG_DATA_HOME", base + "/.local/share"},
        {"XDG_STATE_HOME", base + "/.local/state"},
        {"XDG_CACHE_HOME", base + "/.cache"},
        {"XDG_DATA_DIRS", "/usr/local/share:/usr/share"},
        {"MESA_SHADER_CACHE_DISABLE", "false"},
        {"QUILLON_EXTRA_CA_FILE", ""},
    };
    for (const auto& [name, meaning] : variables) setenv(name, meaning.c_str(), 0);
}

class GuiEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        defineChangedVariables();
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

// How long a test waits for the state it checks. Only a hung test reaches it, however busy the
// machine is; a slow one only takes longer.
inline constexpr std::chrono::seconds patience{60};

// Runs the main context until `done` holds; false when it still does not at the limit.
inline bool spinUntil(const std::function<bool()>& done, std::chrono::seconds limit = patience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        if (!done()) g_usleep(1000);
    }
    return true;
}

// Waits as spinUntil does, as an assertion that names what it waited for when it fails.
inline ::testing::AssertionResult waitUntil(const std::function<bool()>& done, const std::string& what,
                                            std::chrono::seconds limit = patience) {
    if (spinUntil(done, limit)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "waited " << limit.count() << " s for " << what;
}

// Waits until the window of `widget` has painted a frame begun after this call, so that what is
// drawn shows every change made before it: a style change, for one, takes effect with the next frame.
inline ::testing::AssertionResult waitForFrameAfter(GtkWidget* widget, std::chrono::seconds limit = patience) {
    GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
    if (!clock) return ::testing::AssertionFailure() << "the widget is not on screen, so no frame is drawn";
    int painted = 0;
    const gulong handler =
        g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](int* count) { ++*count; }), &painted);
    gtk_widget_queue_draw(widget);
    gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
    const bool drawn = spinUntil([&] { return painted > 0; }, limit);
    g_signal_handler_disconnect(clock, handler);
    if (drawn) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "waited " << limit.count() << " s for a frame to be drawn";
}

// Runs what is pending on the main context without waiting for more. What a test checks after it
// may only be the absence of something; anything that must happen is waited for with waitUntil.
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

inline Rgb colourAt(GtkWidget* widget, std::pair<int, int> point) {
    GdkTexture* picture = snapshot(widget);
    if (!picture) return Rgb{-1, -1, -1};
    const Rgb rgb = pixelAt(picture, point.first, point.second);
    g_object_unref(picture);
    return rgb;
}

// Waits until a picture of `widget` taken after a frame drawn since the last one shows `expected`
// at `point`: a change reaches the drawing only with a frame, and a busy machine may draw later.
inline ::testing::AssertionResult waitForColour(GtkWidget* widget, std::pair<int, int> point, Rgb expected,
                                                const std::string& what, std::chrono::seconds limit = patience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Rgb seen;
    do {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
        if (!waitForFrameAfter(widget, std::max(left, std::chrono::seconds(1)))) break;
        seen = colourAt(widget, point);
        if (seen == expected) return ::testing::AssertionSuccess();
    } while (std::chrono::steady_clock::now() < deadline);
    std::ostringstream text;
    text << "waited " << limit.count() << " s for " << what << " drawn in ";
    PrintTo(expected, &text);
    text << " at (" << point.first << ", " << point.second << "); the last frame showed ";
    PrintTo(seen, &text);
    return ::testing::AssertionFailure() << text.str();
}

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
