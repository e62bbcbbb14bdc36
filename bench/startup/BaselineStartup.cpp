// The least a WebKitGTK program does to show a page: a window with a web view loading the URL
// given as its argument. Writes "loaded" to its standard output when the load has finished.

#include <unistd.h>

#include <cstdio>

#include "MinimalWebView.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const auto program = bench::makeMinimalWebView();
    g_signal_connect(program.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         std::fputs("loaded\n", stdout);
                         std::fflush(stdout);
                         _exit(0);
                     }),
                     nullptr);
    bench::loadAndRun(program, argv[1]);
}
