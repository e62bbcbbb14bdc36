#pragma once

// Fake application windows that really show their web views, as WebKit needs for navigations,
// for tests of the window manager over real WebKit.

#include <gtk/gtk.h>

#include <memory>

#include "platform/gtk/GtkWebView.h"
#include "support/FakeApplication.h"

namespace gui_test {

// A window of the fake application that really shows its view, as WebKit needs for navigations.
class ShowingWindow : public testing_support::FakeWindow {
public:
    ~ShowingWindow() override {
        if (window_) gtk_window_destroy(GTK_WINDOW(window_));
    }
    void setContent(platform::WebView& view) override {
        FakeWindow::setContent(view);
        window_ = gtk_window_new();
        gtk_window_set_default_size(GTK_WINDOW(window_), 400, 300);
        gtk_window_set_child(GTK_WINDOW(window_), platform::gtk::widgetOf(view));
        gtk_window_present(GTK_WINDOW(window_));
    }

private:
    GtkWidget* window_ = nullptr;
};

class ShowingApplication : public testing_support::FakeApplication {
public:
    std::unique_ptr<platform::Window> makeWindow() override { return std::make_unique<ShowingWindow>(); }
};

}  // namespace gui_test
