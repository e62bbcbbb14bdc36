#pragma once

#include <webkit/webkit-web-process-extension.h>

namespace platform::webext {

// The page bridge inside one web process. When the views' user script names a page's handlers in
// the bridge world at document start, it defines window.webkit.messageHandlers.<name>.postMessage
// in that frame's page world with native functions the page can neither replace nor reach behind.
// Each post travels to the frame's own view as a user message carrying the body as JSON and the
// frame's facts read here (main frame, address, origin); a post with a reply returns a promise that
// the view's answer settles. Handlers of a document stop working once the frame shows another one.
class WebProcessBridge {
public:
    // Sets the bridge up for the whole process; called once, from the extension's entry point.
    static void install(WebKitWebProcessExtension* extension);

private:
    static void pageWorldCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer self);
    static void bridgeWorldCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer self);

    WebKitWebProcessExtension* extension_ = nullptr;
    WebKitScriptWorld* world_ = nullptr;
};

}  // namespace platform::webext
