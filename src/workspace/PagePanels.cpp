/*
 * Puts a page's questions to the user through dialogs_ and passes the outcome to the page's reply
 * object. Script dialogs and file choosers hold a copy of that object in their callback, which
 * answers once the user has chosen. Before-unload questions and permission requests are answered
 * at once, with no dialog.
 */
#include "workspace/PagePanels.h"

#include <utility>

namespace workspace {

void PagePanels::scriptDialog(platform::Window* window, const platform::ScriptDialog& dialog,
                              platform::ScriptDialogReply reply) {
    using Kind = platform::ScriptDialogKind;
    if (dialog.kind == Kind::beforeUnload) {
        reply.accept();
        return;
    }
    platform::Alert alert;
    alert.message = dialog.message;
    // The order matters: the callback takes button 0 as agreement and anything else as dismissal.
    if (dialog.kind != Kind::alert) alert.buttons = {"OK", "Cancel"};
    if (dialog.kind == Kind::prompt) alert.field = platform::AlertField{dialog.defaultText, "", promptFieldWidth};
    const Kind kind = dialog.kind;
    dialogs_.alert(window, std::move(alert), [reply, kind](platform::AlertAnswer answer) {
        // An alert has no negative answer, so it is accepted however it was closed.
        if (kind == Kind::alert) {
            reply.accept();
        } else if (answer.button == 0u) {
            reply.accept(kind == Kind::prompt ? answer.text : std::string());
        } else {
            reply.dismiss();
        }
    });
}

void PagePanels::fileChooser(platform::Window* window, const platform::FileChooserRequest& request,
                             platform::FileChooserReply reply) {
    platform::FileChoice choice;
    choice.folders = request.directories;
    choice.multiple = request.multiple;
    dialogs_.chooseFiles(window, choice, [reply](std::optional<std::vector<std::filesystem::path>> chosen) {
        // No value means the chooser was cancelled, which is answered differently from a list of
        // paths.
        if (!chosen) {
            reply.cancel();
            return;
        }
        std::vector<std::string> paths;
        for (const auto& path : *chosen) paths.push_back(path.string());
        reply.choose(std::move(paths));
    });
}

void PagePanels::permission(const platform::PermissionRequest&, platform::PermissionReply reply) { reply.deny(); }

}  // namespace workspace
