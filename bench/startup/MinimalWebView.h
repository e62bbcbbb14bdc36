// The minimal WebKitGTK program the start-up benchmarks compare the application with: a window of
// the application's default size holding one web view, nothing else.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

namespace bench {

struct MinimalWebView {
    GtkWindow* window;
    WebKitWebView* view;
};

// Initialises GTK and makes the window and its view; nothing is shown yet.
inline MinimalWebView makeMinimalWebView() {
    gtk_init();
    GtkWidget* window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 860);
    GtkWidget* view = webkit_web_view_new();
    gtk_window_set_child(GTK_WINDOW(window), view);
    return {GTK_WINDOW(window), WEBKIT_WEB_VIEW(view)};
}

// Loads `url`, shows the window and runs the main loop until the program is ended.
[[noreturn]] inline void loadAndRun(const MinimalWebView& program, const char* url) {
    webkit_web_view_load_uri(program.view, url);
    gtk_window_present(program.window);
    for (;;) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace bench
