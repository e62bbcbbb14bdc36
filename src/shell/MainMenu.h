#pragma once

#include <memory>
#include <vector>

#include "platform/Menu.h"

namespace shell {

class AppDelegate;

// The menu bar: "Quillon", "Edit", "View" and "Window", built once per run. Items act on the
// delegate, the window manager, the remote-commands client, the focused widget or the window
// with the keyboard focus, reaching the delegate weakly. Items whose behaviour is not built yet
// are shown disabled, so the bar is whole.
class MainMenu {
public:
    // Ids of the items that others change or that tests press.
    static constexpr const char* aboutItemId = "about";
    static constexpr const char* addStackItemId = "add-stack";
    static constexpr const char* resetMicrophoneItemId = "reset-microphone-permission";
    static constexpr const char* hideItemId = "hide";
    static constexpr const char* undoItemId = "undo";
    static constexpr const char* redoItemId = "redo";
    static constexpr const char* cutItemId = "cut";
    static constexpr const char* copyItemId = "copy";
    static constexpr const char* pasteItemId = "paste";
    static constexpr const char* selectAllItemId = "select-all";
    static constexpr const char* findItemId = "find";
    static constexpr const char* findNextItemId = "find-next";
    static constexpr const char* findPreviousItemId = "find-previous";
    static constexpr const char* findSelectionItemId = "find-selection";
    static constexpr const char* reloadItemId = "reload";
    static constexpr const char* fullScreenItemId = "full-screen";
    static constexpr const char* newWindowItemId = "new-window";
    static constexpr const char* superVoiceItemId = "super-voice-window";
    static constexpr const char* showWindowItemId = "show-window";
    static constexpr const char* minimizeItemId = "minimize";
    static constexpr const char* closeItemId = "close";

    static std::vector<platform::Menu> build(const std::weak_ptr<AppDelegate>& delegate);
};

}  // namespace shell
