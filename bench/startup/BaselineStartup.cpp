// The least a WebKitGTK program does to show a page: a window with a web view loading the URL
// given as its argument. Writes "loaded" to its standard output when the load has finished.

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    gtk_init();
    GtkWidget* window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 860);
    GtkWidget* view = webkit_web_view_new();
    gtk_window_set_child(GTK_WINDOW(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         std::fputs("loaded\n", stdout);
                         std::fflush(stdout);
                         _exit(0);
                     }),
                     nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_window_present(GTK_WINDOW(window));
    for (;;) g_main_context_iteration(nullptr, TRUE);
}
