// Measures, inside the page, how long a message with a reply takes to come back: once through the
// application's bridge (extension, user message, owner, reply) and once through WebKit's own
// script-message handler with reply, in the same process and run. Prints both medians and their
// ratio; the bridge's goal is at most 1.5 times WebKit's own and under 1 ms.

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/gtk/GtkWebView.h"
#include "platform/gtk/GtkWebViewFactory.h"
#include "platform/linux/GLibLoop.h"

namespace {

// Runs one script, `measure`, on two pages in turn and prints the two medians side by side. Each
// page gets its own view, shown in a window of the same size, with a handler of the same name that
// answers at once, so the script needs no change between them. Everything is asynchronous on the
// main context: `spinUntil` drives it until a callback has set a flag or a result, first for the
// load and then for the script. The handler has to be in place before the page loads and the
// script starts only after the load has finished. A wait that runs out throws, and `main` turns
// that into an exit code.
constexpr const char* base = "https://127.0.0.1:8443/workspace/";

// Batches of sequential round trips, each timed as a whole because performance.now() is coarse;
// the first batches warm up and are dropped. Answers the per-message times of the batches in ms.
constexpr const char* measure = R"js(
    const handler = window.webkit.messageHandlers.ternhollowStacks;
    const times = [];
    for (let batch = 0; batch < 70; batch++) {
        const start = performance.now();
        for (let i = 0; i < 50; i++) await handler.postMessage({action: 'list', i});
        times.push((performance.now() - start) / 50);
    }
    return times.slice(10).sort((a, b) => a - b);
)js";

// Callbacks run inside the iteration on this same thread, so the flags they set need no lock. The
// condition is tested before the clock: a result delivered by the last iteration counts even if
// the limit has passed meanwhile.
bool spinUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // TRUE lets the iteration sleep until a source is ready, so waiting does not burn
        // processor time beside the round trips being measured.
        g_main_context_iteration(nullptr, TRUE);
    }
    return true;
}

// Both views go through here, so that neither is measured at another size or without a window.
void showAlone(GtkWidget* view) {
    GtkWidget* window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    gtk_window_set_child(GTK_WINDOW(window), view);
    gtk_window_present(GTK_WINDOW(window));
}

// The script returns its times already sorted. With 60 of them (70 batches less 10) this takes
// index 30, the upper of the two middle values. An empty array makes `at` throw, so a script
// without results ends as an error and not as a time of zero.
double median(const nlohmann::json& times) { return times.at(times.size() / 2).get<double>(); }

// The application's bridge: a workspace view whose owner answers every message at once.
double bridgeMedian(platform::gtk::GtkWebViewFactory& factory) {
    platform::WebViewConfiguration configuration;
    configuration.websiteData = platform::WebsiteData::ephemeral;
    configuration.bridgeHandlers = {{"ternhollowStacks", true}};
    auto view = factory.create(configuration);
    view->onBridgeMessage = [](const platform::BridgeMessage&, std::optional<platform::BridgeReply> reply) {
        // The same empty list as `webKitMedian` answers, so the payloads do not differ.
        reply->result({{"stacks", nlohmann::json::array()}});
    };
    bool loaded = false;
    view->onLoadEvent = [&](const platform::LoadEvent& event) {
        // Once true it stays true, whatever load events follow.
        loaded = loaded || event.kind == platform::LoadEventKind::finished;
    };
    showAlone(platform::gtk::widgetOf(*view));
    view->loadHtml("<p>bridge", base);
    if (!spinUntil([&] { return loaded; }, std::chrono::seconds(20))) throw std::runtime_error("bridge page did not load");
    auto times = view->callJavaScript(measure, nlohmann::json::object());
    // The script makes 70 × 50 = 3500 round trips, so this limit allows about 34 ms for each.
    if (!spinUntil([&] { return times.done(); }, std::chrono::seconds(120))) throw std::runtime_error("bridge timed out");
    return median(times.get());
}

// WebKit's own handler with reply on a plain view of the same web context.
double webKitMedian() {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "ternhollowStacks", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::ternhollowStacks",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer) -> gboolean {
                         JSCValue* answer = jsc_value_new_from_json(jsc_value_get_context(value), R"({"stacks":[]})");
                         webkit_script_message_reply_return_value(reply, answer);
                         g_object_unref(answer);
                         return TRUE;
                     }),
                     nullptr);
    WebKitNetworkSession* session = webkit_network_session_new_ephemeral();
    // These properties can only be given at construction, hence `g_object_new` with all three at
    // once.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                              "network-session", session, "user-content-manager", content, nullptr));
    showAlone(GTK_WIDGET(view));
    bool loaded = false;
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                         if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                     }),
                     &loaded);
    webkit_web_view_load_html(view, "<p>webkit", base);
    if (!spinUntil([&] { return loaded; }, std::chrono::seconds(20))) throw std::runtime_error("webkit page did not load");

    std::optional<nlohmann::json> times;
    // The script is run as the body of an async function, which is what permits its `await` and
    // `return`; the callback comes once the returned promise has settled. The -1 says that the
    // text ends at its null byte.
    webkit_web_view_call_async_javascript_function(
        view, measure, -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // A failed script gives a null value, which becomes `[]` below: the wait then ends at
            // once and `median` throws, with no need to sit out the time limit.
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            char* json = value ? jsc_value_to_json(value, 0) : nullptr;
            *static_cast<std::optional<nlohmann::json>*>(data) = nlohmann::json::parse(json ? json : "[]");
            g_free(json);
            if (value) g_object_unref(value);
        },
        &times);
    if (!spinUntil([&] { return times.has_value(); }, std::chrono::seconds(120))) throw std::runtime_error("webkit timed out");
    g_object_unref(content);
    g_object_unref(session);
    return median(*times);
}

}  // namespace

int main() {
    // Set before GTK starts, since it reads its environment while initialising, and child
    // processes inherit both values.
    setenv("GTK_A11Y", "none", 1);
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    if (!gtk_init_check()) {
        std::fprintf(stderr, "no display: run under xvfb-run -a\n");
        return 2;
    }
    platform::linux_impl::GLibLoop loop;
    // A name before `::` is looked up among namespaces and types only, so the constant `base`
    // above does not hide the namespace. `loop` is declared before `factory` and therefore
    // outlives it.
    base::setMainLoop(&loop);

    auto options = platform::gtk::GtkWebViewFactory::defaultOptions();
    options.extensionDirectory = QUILLON_WEB_EXTENSIONS_DIR;
    platform::gtk::GtkWebViewFactory factory(options);
    try {
        const double webkit = webKitMedian();
        const double bridge = bridgeMedian(factory);
        std::printf("round trip of a message with a reply, median per message:\n");
        std::printf("  WebKit's own handler: %.3f ms\n", webkit);
        std::printf("  bridge extension:     %.3f ms\n", bridge);
        // With 0.200 ms for WebKit and 0.300 ms for the bridge this prints 1.50x. A missed goal is
        // only visible in the output; the exit code stays 0.
        std::printf("  ratio: %.2fx (goal <= 1.5x, and under 1 ms)\n", bridge / webkit);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
