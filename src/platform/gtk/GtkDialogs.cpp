/*
 * Builds alerts and file choosers as GTK windows and makes each report its outcome once through
 * the callback it was opened with. Both kinds are registered by `add`, which ties the window to
 * its parent and stores a record under a new id. Buttons, keys, closing, the parent's destruction
 * and `dismiss` then all lead to `endAlert` or `endFiles`. These have `take` remove the record and
 * destroy the window before they run the callback, so a callback finds its own dialog already
 * gone.
 */
#include "platform/gtk/GtkDialogs.h"

#include "platform/gtk/GtkWorkspaceWindow.h"

namespace platform::gtk {

namespace {

// Alert buttons are laid out in reverse, so each carries its index in the caller's list under this
// key.
constexpr const char* buttonIndexKey = "quillon-button-index";

GtkWidget* textLabel(const std::string& text, bool emphasized) {
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 50);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    if (emphasized) {
        PangoAttrList* attributes = pango_attr_list_new();
        pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
        pango_attr_list_insert(attributes, pango_attr_scale_new(1.1));
        gtk_label_set_attributes(GTK_LABEL(label), attributes);
        pango_attr_list_unref(attributes);
    }
    return label;
}

}  // namespace

// The application's window the user worked in last, which an alert of the whole application is
// attached to; none when no window is shown.
GtkWindow* GtkDialogs::keyWindow() const {
    // Without an application, or when its active window is hidden, there is nothing to attach to:
    // a dialog transient for a hidden window would have no visible parent.
    GtkWindow* window = application_ ? gtk_application_get_active_window(application_) : nullptr;
    return window && gtk_widget_get_visible(GTK_WIDGET(window)) ? window : nullptr;
}

// Starting again from the first entry keeps the loop valid, since each dismissal erases an entry
// and runs a callback that may itself change the map. A dialog opened by such a callback is ended
// here too.
GtkDialogs::~GtkDialogs() {
    while (!open_.empty()) dismiss(open_.begin()->first);
}

// Registers the window and connects the ways of ending it that both kinds share. The caller sets
// the callback on the returned record before presenting the window.
GtkDialogs::Open& GtkDialogs::add(platform::Window* parent, GtkWindow* window) {
    auto open = std::make_unique<Open>();
    open->owner = this;
    open->id = ++next_;
    open->window = window;
    gtk_window_set_modal(window, TRUE);
    // Only a null parent falls back to the key window. A given parent that has no GTK window
    // leaves the dialog standing alone. In both cases `open->parent` stays null, so `openOn`
    // counts the dialog for no window.
    GtkWindow* parentWindow = parent ? gtk::gtkWindowOf(*parent) : nullptr;
    if (parentWindow) open->parent = parent;
    if (!parent) parentWindow = keyWindow();
    if (parentWindow) {
        open->parentWindow = parentWindow;
        gtk_window_set_transient_for(window, parentWindow);
        // Being transient also puts it in the parent's window group, which is as far as its
        // modality reaches: it blocks its parent only.
        gtk_window_set_destroy_with_parent(window, TRUE);
    }
    // This extra reference keeps `open->window` a valid pointer even if GTK destroys the window
    // first; `take` releases it.
    g_object_ref(window);
    // The parent closing ends the dialog as cancelled while its widgets are still whole.
    if (open->parentWindow) {
        // The handlers hold the record's plain address. That address survives the move into the
        // map because the record is on the heap, and `take` disconnects these handlers before the
        // record is freed.
        g_signal_connect(open->parentWindow, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             auto* open = static_cast<Open*>(data);
                             open->owner->end(*open);
                         }),
                         open.get());
    }
    g_signal_connect(window, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
                         auto* open = static_cast<Open*>(data);
                         open->owner->end(*open);
                         // TRUE stops GTK's own closing, as ending the dialog has already
                         // destroyed the window.
                         return TRUE;
                     }),
                     open.get());
    // The reference is taken before the move, which leaves the local pointer empty.
    Open& added = *open;
    open_.emplace(added.id, std::move(open));
    return added;
}

// Shows the alert and returns at once; the answer comes later through `done`. The record from
// `add` is filled in as the widgets are built, so that `endAlert` can read the field and the
// checkbox from it.
DialogId GtkDialogs::alert(platform::Window* parent, Alert alert, std::function<void(AlertAnswer)> done) {
    GtkWindow* window = GTK_WINDOW(gtk_window_new());
    gtk_window_set_resizable(window, FALSE);
    // Window managers show the title in the frame, and a dialog without one reads "Unnamed Window".
    if (const char* name = g_get_application_name()) gtk_window_set_title(window, name);
    gtk_widget_add_css_class(GTK_WIDGET(window), "dialog");
    gtk_widget_add_css_class(GTK_WIDGET(window), "message");
    Open& open = add(parent, window);
    open.alertDone = std::move(done);

    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_margin_top(column, 24);
    gtk_widget_set_margin_bottom(column, 20);
    gtk_widget_set_margin_start(column, 24);
    gtk_widget_set_margin_end(column, 24);

    GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
    if (alert.style == AlertStyle::warning) {
        GtkWidget* icon = gtk_image_new_from_icon_name("dialog-warning-symbolic");
        gtk_image_set_pixel_size(GTK_IMAGE(icon), 48);
        gtk_widget_set_valign(icon, GTK_ALIGN_START);
        gtk_box_append(GTK_BOX(top), icon);
    }
    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_box_append(GTK_BOX(texts), textLabel(alert.message, true));
    if (!alert.informative.empty()) gtk_box_append(GTK_BOX(texts), textLabel(alert.informative, false));
    gtk_box_append(GTK_BOX(top), texts);
    gtk_box_append(GTK_BOX(column), top);

    if (alert.field) {
        // Both entries are editables with these two properties; only the password entry hides its text.
        open.field = alert.field->secure ? gtk_password_entry_new() : gtk_entry_new();
        gtk_editable_set_text(GTK_EDITABLE(open.field), alert.field->text.c_str());
        g_object_set(open.field, "placeholder-text", alert.field->placeholder.c_str(), "activates-default", TRUE, nullptr);
        // A width of zero or less leaves the field at its natural size; -1 does the same for the
        // height.
        if (alert.field->width > 0) gtk_widget_set_size_request(open.field, alert.field->width, -1);
        gtk_box_append(GTK_BOX(column), open.field);
    }
    if (alert.checkbox) {
        open.checkbox = gtk_check_button_new_with_label(alert.checkbox->title.c_str());
        gtk_check_button_set_active(GTK_CHECK_BUTTON(open.checkbox), alert.checkbox->checked);
        gtk_box_append(GTK_BOX(column), open.checkbox);
    }

    // At least one button must exist, or `first` would still be null where it is styled and made
    // the default below.
    if (alert.buttons.empty()) alert.buttons.emplace_back("OK");
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_halign(row, GTK_ALIGN_END);
    gtk_widget_set_margin_top(row, 8);
    GtkWidget* first = nullptr;
    // Counting down puts the first button rightmost: three buttons are appended as 2, 1, 0. The
    // test runs before the decrement, so the unsigned index ends the loop after 0 instead of
    // wrapping round.
    for (std::size_t i = alert.buttons.size(); i-- > 0;) {
        GtkWidget* button = gtk_button_new_with_label(alert.buttons[i].c_str());
        // Index 0 is stored as a null pointer and reads back as 0, so the first button needs no
        // special case.
        g_object_set_data(G_OBJECT(button), buttonIndexKey, GSIZE_TO_POINTER(i));
        g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* button, gpointer data) {
                             auto* open = static_cast<Open*>(data);
                             const auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(button), buttonIndexKey));
                             open->owner->endAlert(*open, index);
                         }),
                         &open);
        gtk_box_append(GTK_BOX(row), button);
        if (i == 0) first = button;
    }
    gtk_widget_add_css_class(first, "suggested-action");
    gtk_box_append(GTK_BOX(column), row);
    gtk_window_set_child(window, column);
    gtk_window_set_default_widget(window, first);

    GtkEventController* keys = gtk_event_controller_key_new();
    g_signal_connect(keys, "key-pressed",
                     G_CALLBACK(+[](GtkEventControllerKey*, guint key, guint, GdkModifierType, gpointer data) -> gboolean {
                         // Escape answers with no button, even when one of the buttons is labelled
                         // as a cancel; other keys go on to GTK's usual handling.
                         if (key != GDK_KEY_Escape) return FALSE;
                         auto* open = static_cast<Open*>(data);
                         open->owner->endAlert(*open, std::nullopt);
                         return TRUE;
                     }),
                     &open);
    gtk_widget_add_controller(GTK_WIDGET(window), keys);

    // Typing starts in the text field when there is one; otherwise the default button has the
    // focus. In the field, Return still presses that button through "activates-default".
    gtk_window_set_focus(window, open.field ? open.field : first);
    gtk_window_present(window);
    return open.id;
}

// GTK 4.8 has no GtkFileDialog (it came with 4.10, which deprecates this dialog); move to it
// when the oldest supported GTK has it.
DialogId GtkDialogs::chooseFiles(platform::Window* parent, FileChoice choice, FilesDone done) {
    const auto action = choice.folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWidget* chooser = gtk_file_chooser_dialog_new(choice.folders ? "Choose Folder" : "Open", nullptr, action,
                                                     "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT,
                                                     nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), choice.multiple);
    gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    Open& open = add(parent, GTK_WINDOW(chooser));
    // Having this callback is also what marks the record as a file chooser for `end`.
    open.filesDone = std::move(done);
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer data) {
                         auto* open = static_cast<Open*>(data);
                         // Every response other than accepting counts as cancelling, so closing
                         // the chooser by other means needs no case of its own.
                         if (response != GTK_RESPONSE_ACCEPT) {
                             open->owner->endFiles(*open, std::nullopt);
                             return;
                         }
                         std::vector<std::filesystem::path> paths;
                         GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
                         for (guint i = 0; i < g_list_model_get_n_items(files); ++i) {
                             auto* file = static_cast<GFile*>(g_list_model_get_item(files, i));
                             // A choice without a local path gives null here and is skipped. The
                             // list can therefore be shorter than the selection, or even empty,
                             // which still differs from the cancelled answer.
                             if (gchar* path = g_file_get_path(file)) {
                                 paths.emplace_back(path);
                                 g_free(path);
                             }
                             g_object_unref(file);
                         }
                         g_object_unref(files);
                         open->owner->endFiles(*open, std::move(paths));
                     }),
                     &open);
    gtk_window_present(GTK_WINDOW(chooser));
    return open.id;
}

// Takes the record out of the map and destroys its window, handing the record to the caller so the
// callback outlives both. An id no longer in the map gives null, and then no callback runs.
std::unique_ptr<GtkDialogs::Open> GtkDialogs::take(Open& open) {
    auto it = open_.find(open.id);
    if (it == open_.end()) return nullptr;
    auto taken = std::move(it->second);
    open_.erase(it);
    GtkWindow* window = taken->window;
    // The handlers go before the window does, so that destroying it cannot end the same dialog
    // again. The parent's handler must go as well, as the parent usually lives on and would keep a
    // pointer to a freed record.
    g_signal_handlers_disconnect_by_data(window, taken.get());
    if (taken->parentWindow) g_signal_handlers_disconnect_by_data(taken->parentWindow, taken.get());
    gtk_window_destroy(window);
    g_object_unref(window);
    return taken;
}

void GtkDialogs::endAlert(Open& open, std::optional<std::size_t> button) {
    // The checkbox and the field are read before `take` destroys them. They are reported for a
    // cancelled alert too, where only `button` is empty.
    AlertAnswer answer;
    answer.button = button;
    if (open.checkbox) answer.checked = gtk_check_button_get_active(GTK_CHECK_BUTTON(open.checkbox));
    if (open.field) answer.text = gtk_editable_get_text(GTK_EDITABLE(open.field));
    auto taken = take(open);
    // The callback runs last, when no dialog state depends on it any more, so it may open or
    // dismiss dialogs. `taken` keeps the record alive until it returns.
    if (taken && taken->alertDone) taken->alertDone(std::move(answer));
}

void GtkDialogs::endFiles(Open& open, std::optional<std::vector<std::filesystem::path>> files) {
    auto taken = take(open);
    if (taken && taken->filesDone) taken->filesDone(std::move(files));
}

void GtkDialogs::end(Open& open) {
    // Exactly one of the two paths is taken, chosen by the callback `chooseFiles` has set; an
    // alert leaves it empty.
    if (open.filesDone) {
        endFiles(open, std::nullopt);
    } else {
        endAlert(open, std::nullopt);
    }
}

void GtkDialogs::dismiss(DialogId id) {
    // An id that is unknown or already ended is ignored, so dismissing twice does no harm.
    auto it = open_.find(id);
    if (it != open_.end()) end(*it->second);
}

int GtkDialogs::openOn(const platform::Window& window) const {
    int count = 0;
    // Each comparison adds 0 or 1. A dialog that was merely attached to the key window has a null
    // parent and is not counted.
    for (const auto& [id, open] : open_) count += open->parent == &window;
    return count;
}

GtkWindow* GtkDialogs::gtkWindowOf(DialogId id) const {
    auto it = open_.find(id);
    return it == open_.end() ? nullptr : it->second->window;
}

}  // namespace platform::gtk
