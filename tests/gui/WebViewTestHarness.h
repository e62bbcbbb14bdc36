#pragma once

// What the web-view tests share: a factory whose views load the extension from this build tree
// and trust the test authority for loopback servers, a window to show a view in, loopback servers,
// and helpers that wait for loads and tasks on the real main loop.

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GuiTestSupport.h"
#include "platform/gtk/GtkWebView.h"
#include "platform/gtk/GtkWebViewFactory.h"
#include "support/LoopbackHttpsServer.h"
#include "support/TempHome.h"
#include "support/TestAuthority.h"

namespace gui_test {

// The build tree's bundle, found from this test executable (<build>/tests/gui/<test>).
inline std::filesystem::path builtExtensionDirectory() {
    const auto executable = std::filesystem::read_symlink("/proc/self/exe");
    return executable.parent_path().parent_path().parent_path() / "Quillon.app" / "lib" / "web-extensions";
}

inline platform::gtk::GtkWebViewFactory::Options testFactoryOptions(const std::filesystem::path& websiteData) {
    platform::gtk::GtkWebViewFactory::Options options;
    options.extensionDirectory = builtExtensionDirectory();
    options.dataDirectory = websiteData / "data";
    options.cacheDirectory = websiteData / "cache";
    options.extraAuthorityFile = testing_support::TestAuthority::caCertificate();
    return options;
}

// One factory for all the tests of a process, as the application has one: WebKit 2.50 can hang a
// later cross-site navigation once a persistent network session has been destroyed. Its website
// data lives in a folder of its own, removed when the process ends.
struct SharedFactory {
    std::filesystem::path websiteData;
    std::unique_ptr<platform::gtk::GtkWebViewFactory> factory;

    SharedFactory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillon-webkit-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create the website data folder");
        websiteData = pattern;
        factory = std::make_unique<platform::gtk::GtkWebViewFactory>(testFactoryOptions(websiteData));
    }
    ~SharedFactory() {
        std::error_code ignored;
        std::filesystem::remove_all(websiteData, ignored);
    }

    static SharedFactory& get() {
        static SharedFactory shared;
        return shared;
    }
};

// The handlers of a workspace view, as the window manager configures them.
inline std::vector<platform::BridgeHandler> workspaceHandlers() {
    return {{"ternhollowDrag", false},      {"ternhollowAppearance", false}, {"ternhollowDiagnostics", true},
            {"ternhollowVoice", true},      {"ternhollowConnect", true},     {"ternhollowStacks", true},
            {"ternhollowIcon", true}};
}

// Runs the main loop until the task is done, then gives its value (or throws its error).
template <class T>
decltype(auto) await(const base::Task<T>& task, std::chrono::seconds limit = patience) {
    if (!spinUntil([&] { return task.done(); }, limit)) {
        throw std::runtime_error("waited " + std::to_string(limit.count()) +
                                 " s for a task (a script, a load) to finish");
    }
    return task.get();
}

// A fresh home, a factory on it, and top-level windows that go with the test.
class WebViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The web processes outlive a test's home folder, so they keep no shader cache in it.
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        home = std::make_unique<testing_support::TempHome>();
        factory = SharedFactory::get().factory.get();
    }

    void TearDown() override {
        for (GtkWidget* window : windows_) gtk_window_destroy(GTK_WINDOW(window));
        windows_.clear();
        drain();
        home.reset();
    }

    platform::WebViewConfiguration workspaceConfiguration() const {
        platform::WebViewConfiguration configuration;
        configuration.applicationName = "TernHollowMac/0.1.0";
        configuration.bridgeHandlers = workspaceHandlers();
        return configuration;
    }

    // A view in a window of its own, as the application always shows them: WebKit 2.50 crashes on a
    // cross-site navigation of a view that is in no window.
    std::shared_ptr<platform::WebView> makeView(const platform::WebViewConfiguration& configuration) {
        auto view = factory->create(configuration);
        show(*view);
        return view;
    }

    // Puts the view alone in a window of `width` x `height` without waiting, as a callback must.
    void place(platform::WebView& view, int width = 400, int height = 300) {
        GtkWidget* window = gtk_window_new();
        gtk_window_set_default_size(GTK_WINDOW(window), width, height);
        gtk_window_set_child(GTK_WINDOW(window), platform::gtk::widgetOf(view));
        gtk_window_present(GTK_WINDOW(window));
        windows_.push_back(window);
    }

    // Puts the view in a window and waits until it is drawn that size.
    void show(platform::WebView& view, int width = 400, int height = 300) {
        place(view, width, height);
        GtkWidget* content = platform::gtk::widgetOf(view);
        ASSERT_TRUE(waitUntil(
            [&] {
                return gtk_widget_get_mapped(content) && gtk_widget_get_width(content) == width &&
                       gtk_widget_get_height(content) == height;
            },
            "the view on screen at " + std::to_string(width) + " x " + std::to_string(height)));
    }

    // Loads and waits for the load's last event; the events of the load are recorded in `loads`.
    platform::LoadEvent load(platform::WebView& view, const std::function<void()>& start) {
        std::optional<platform::LoadEvent> last;
        auto previous = view.onLoadEvent;
        view.onLoadEvent = [&](const platform::LoadEvent& event) {
            loads.push_back(event);
            if (event.kind == platform::LoadEventKind::finished || event.kind == platform::LoadEventKind::failed) {
                last = event;
            }
        };
        start();
        const bool ended = spinUntil([&] { return last.has_value(); });
        view.onLoadEvent = previous;
        if (!ended) {
            std::string seen;
            for (const auto& event : loads) seen += " " + std::to_string(static_cast<int>(event.kind)) + ":" + event.url;
            throw std::runtime_error("waited " + std::to_string(patience.count()) + " s for the load to end; events" +
                                     seen);
        }
        return *last;
    }

    platform::LoadEvent loadHtml(platform::WebView& view, const std::string& html, const std::string& base) {
        return load(view, [&] { view.loadHtml(html, base); });
    }

    platform::LoadEvent loadUrl(platform::WebView& view, const std::string& url) {
        return load(view, [&] { view.loadUrl(url); });
    }

    nlohmann::json evaluate(platform::WebView& view, const std::string& script) {
        return await(view.evaluateJavaScript(script));
    }

    static testing_support::LoopbackHttpsServer::Handler page(std::string html) {
        return [html](const httplib::Request&, httplib::Response& response) { response.set_content(html, "text/html"); };
    }

    // A loopback server with the test authority's certificate and a blank page at /blank.
    static std::unique_ptr<testing_support::LoopbackHttpsServer> server(const std::string& host,
                                                                         bool foreignCertificate = false) {
        auto made = std::make_unique<testing_support::LoopbackHttpsServer>(
            testing_support::LoopbackHttpsServer::Options{host, foreignCertificate});
        // One request per connection, so that stopping never waits for a kept-alive one.
        made->raw().set_keep_alive_max_count(1);
        made->get("/blank", page("<!doctype html><title>blank</title>"));
        return made;
    }

    // A main-frame load accepts the server's loopback certificate for the view's session, which
    // subframes and downloads from that server then need.
    void trust(platform::WebView& view, const testing_support::LoopbackHttpsServer& on) {
        const auto last = loadUrl(view, on.url("/blank"));
        ASSERT_EQ(last.kind, platform::LoadEventKind::finished)
            << (last.error ? last.error->code + ": " + last.error->message : std::string());
    }

    std::unique_ptr<testing_support::TempHome> home;
    platform::WebViewFactory* factory = nullptr;
    std::vector<platform::LoadEvent> loads;

private:
    std::vector<GtkWidget*> windows_;
};

}  // namespace gui_test
