/*
 * Builds the find bar's widgets and turns typing, keys and clicks into the `changed`, `step` and
 * `dismissed` callbacks; it does no searching itself. Whoever sets those callbacks runs the search
 * and passes the result back through `setStatus`. Dismissing only reports the wish: the bar stays
 * visible until `hide` is called. The handlers hold a plain pointer to this object, so the
 * destructor has to disconnect them from widgets that may live on.
 */
#include "platform/gtk/GtkFindBar.h"

namespace platform::gtk {

namespace {

GtkWidget* iconButton(const char* icon, const char* label) {
    GtkWidget* button = gtk_button_new_from_icon_name(icon);
    gtk_button_set_has_frame(GTK_BUTTON(button), FALSE);
    gtk_widget_set_tooltip_text(button, label);
    // A button with only an icon has no text for screen readers, so the label is set for them too;
    // -1 ends the property list.
    gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, label, -1);
    return button;
}

}  // namespace

GtkFindBar::GtkFindBar(std::function<void()> focusContent) : focusContent_(std::move(focusContent)) {
    bar_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    // Sinking the floating reference makes this object an owner, so `bar_` stays valid whether or
    // not it is placed in a window.
    g_object_ref_sink(bar_);
    gtk_widget_add_css_class(bar_, "quillon-find-bar");
    gtk_widget_set_halign(bar_, GTK_ALIGN_END);
    gtk_widget_set_valign(bar_, GTK_ALIGN_START);
    gtk_widget_set_margin_top(bar_, 8);
    gtk_widget_set_margin_end(bar_, 12);

    entry_ = gtk_search_entry_new();
    g_object_set(entry_, "placeholder-text", "Find on page", nullptr);
    gtk_widget_set_size_request(entry_, 220, -1);
    gtk_box_append(GTK_BOX(bar_), entry_);
    // "changed" rather than the entry's delayed "search-changed": every keystroke searches.
    changedHandler_ = g_signal_connect(entry_, "changed", G_CALLBACK(+[](GtkEditable*, gpointer data) {
                                           auto* self = static_cast<GtkFindBar*>(data);
                                           if (self->changed) self->changed();
                                       }),
                                       this);
    keys_ = gtk_event_controller_key_new();
    // In the capture phase the controller sees keys before the text widget inside the entry, which
    // would otherwise handle Return and Escape itself.
    gtk_event_controller_set_propagation_phase(keys_, GTK_PHASE_CAPTURE);
    g_signal_connect(keys_, "key-pressed", G_CALLBACK(onKey), this);
    gtk_widget_add_controller(entry_, keys_);

    status_ = gtk_label_new("");
    gtk_widget_add_css_class(status_, "dim-label");
    gtk_widget_add_css_class(status_, "quillon-find-status");
    gtk_box_append(GTK_BOX(bar_), status_);

    GtkWidget* previous = iconButton("go-up-symbolic", "Previous match");
    g_signal_connect(previous, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                         auto* self = static_cast<GtkFindBar*>(data);
                         // True steps backwards, the same meaning as Shift with Return in `onKey`.
                         if (self->step) self->step(true);
                     }),
                     this);
    GtkWidget* next = iconButton("go-down-symbolic", "Next match");
    g_signal_connect(next, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                         auto* self = static_cast<GtkFindBar*>(data);
                         if (self->step) self->step(false);
                     }),
                     this);
    GtkWidget* close = iconButton("window-close-symbolic", "Close");
    g_signal_connect(close, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                         auto* self = static_cast<GtkFindBar*>(data);
                         if (self->dismissed) self->dismissed();
                     }),
                     this);
    for (GtkWidget* button : {previous, next, close}) gtk_box_append(GTK_BOX(bar_), button);
    // The bar starts hidden and takes no focus until `show`.
    gtk_widget_set_visible(bar_, FALSE);
}

GtkFindBar::~GtkFindBar() {
    // The bar may outlive this object inside a window that is still open.
    g_signal_handlers_disconnect_by_data(entry_, this);
    // The controller is an object of its own, so disconnecting from the entry does not cover it.
    g_signal_handlers_disconnect_by_data(keys_, this);
    GtkWidget* child = gtk_widget_get_first_child(bar_);
    // Going through the children reaches the three buttons, which aren't kept as members. For the
    // entry and the label nothing is left to disconnect, which is harmless.
    for (; child; child = gtk_widget_get_next_sibling(child)) g_signal_handlers_disconnect_by_data(child, this);
    g_object_unref(bar_);
}

gboolean GtkFindBar::onKey(GtkEventControllerKey*, guint key, guint, GdkModifierType state, gpointer data) {
    auto* self = static_cast<GtkFindBar*>(data);
    switch (key) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
        // Shift with Return gives true and so steps backwards; Return alone gives false. The key
        // counts as handled even without a callback, so it never reaches the entry.
        if (self->step) self->step((state & GDK_SHIFT_MASK) != 0);
        return TRUE;
    case GDK_KEY_Escape:
        if (self->dismissed) self->dismissed();
        return TRUE;
    default:
        return FALSE;
    }
}

void GtkFindBar::show() {
    gtk_widget_set_visible(bar_, TRUE);
    // The bar has to be visible first, as a hidden widget cannot take the focus. Selecting the
    // whole text then lets typing replace the last search, and calling this on an open bar does
    // the same again.
    gtk_widget_grab_focus(entry_);
    gtk_editable_select_region(GTK_EDITABLE(entry_), 0, -1);
}

void GtkFindBar::hide() {
    gtk_widget_set_visible(bar_, FALSE);
    // The focus is handed back after hiding, so that it doesn't stay with an entry the user can no
    // longer see.
    if (focusContent_) focusContent_();
}

// This is the bar's own flag, which `show` and `hide` set; it stays true while the window around
// it is hidden.
bool GtkFindBar::visible() const { return gtk_widget_get_visible(bar_); }

std::string GtkFindBar::text() const { return gtk_editable_get_text(GTK_EDITABLE(entry_)); }

void GtkFindBar::setText(const std::string& text) {
    // With the handler blocked, text set by the program does not report `changed` and so starts no
    // search; a caller that wants one has to start it.
    g_signal_handler_block(entry_, changedHandler_);
    gtk_editable_set_text(GTK_EDITABLE(entry_), text.c_str());
    g_signal_handler_unblock(entry_, changedHandler_);
}

std::string GtkFindBar::status() const { return gtk_label_get_text(GTK_LABEL(status_)); }

void GtkFindBar::setStatus(const std::string& status) { gtk_label_set_text(GTK_LABEL(status_), status.c_str()); }

}  // namespace platform::gtk
