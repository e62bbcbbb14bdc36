#pragma once

#include <functional>
#include <memory>

#include "platform/Dialogs.h"
#include "platform/WebView.h"
#include "platform/Window.h"

namespace workspace {

// The page's own dialogs as native ones: alert, confirm and prompt become alerts with "OK" (and
// "Cancel"), a file input's chooser a file chooser, each attached to the page's window so that the
// other windows stay usable; the page gets exactly one answer, the negative one when the dialog is
// dismissed. A before-unload question leaves the page, and the page's own camera or microphone
// requests are denied without asking: dictation reaches the microphone only through the bridge.
// Main thread only.
class PagePanels {
public:
    static constexpr int promptFieldWidth = 320;

    explicit PagePanels(platform::Dialogs& dialogs) : dialogs_(dialogs) {}

    // `window` is the page's window, or null for a view without one.
    void scriptDialog(platform::Window* window, const platform::ScriptDialog& dialog, platform::ScriptDialogReply reply);
    void fileChooser(platform::Window* window, const platform::FileChooserRequest& request,
                     platform::FileChooserReply reply);
    static void permission(const platform::PermissionRequest& request, platform::PermissionReply reply);

private:
    platform::Dialogs& dialogs_;
};

}  // namespace workspace
