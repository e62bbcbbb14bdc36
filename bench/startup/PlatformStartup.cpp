// The application's way to show a page: the single-instance application, a window and a web view
// with the bridge extension, loading the URL given as its argument. Writes "loaded" to its
// standard output when the load has finished.

#include <unistd.h>

#include <cstdio>

#include "platform/gtk/GtkApplicationHost.h"
#include "platform/gtk/GtkWebViewFactory.h"
#include "platform/linux/GLibLoop.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string url = argv[1];
    platform::linux_impl::GLibLoop loop;
    base::setMainLoop(&loop);
    platform::gtk::GtkApplicationHost application({argv[0]}, {});
    std::unique_ptr<platform::gtk::GtkWebViewFactory> factory;
    std::shared_ptr<platform::WebView> view;
    std::unique_ptr<platform::Window> window;
    application.finishedLaunching = [&] {
        auto options = platform::gtk::GtkWebViewFactory::defaultOptions();
        options.extensionDirectory = QUILLON_WEB_EXTENSIONS_DIR;
        factory = std::make_unique<platform::gtk::GtkWebViewFactory>(options);
        view = factory->create({});
        view->onLoadEvent = [](const platform::LoadEvent& event) {
            if (event.kind != platform::LoadEventKind::finished) return;
            std::fputs("loaded\n", stdout);
            std::fflush(stdout);
            _exit(0);
        };
        window = application.makeWindow();
        window->setSize({1100, 860});
        window->setContent(*view);
        view->loadUrl(url);
        window->present();
    };
    return application.run();
}
