// The least a WebKitGTK program does to show an HTTPS page whose certificate the system trusts: a
// window with a web view loading the URL given as its argument, nothing else.

#include "MinimalWebView.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    bench::loadAndRun(bench::makeMinimalWebView(), argv[1]);
}
