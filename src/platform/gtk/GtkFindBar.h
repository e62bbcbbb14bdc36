#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "platform/Window.h"

namespace platform::gtk {

// The find bar of a workspace window: a search entry that reports every edit, a status label and
// previous, next and close buttons, floating in the top-right corner of the content. Return steps
// forwards (backwards with Shift) and Escape dismisses, before the entry's own key handling.
class GtkFindBar : public platform::FindBar {
public:
    // `focusContent` gives the keyboard focus back to the window's content when the bar hides.
    explicit GtkFindBar(std::function<void()> focusContent);
    ~GtkFindBar() override;
    GtkFindBar(const GtkFindBar&) = delete;
    GtkFindBar& operator=(const GtkFindBar&) = delete;

    void show() override;
    void hide() override;
    bool visible() const override;
    std::string text() const override;
    void setText(const std::string& text) override;
    std::string status() const override;
    void setStatus(const std::string& status) override;

    GtkWidget* widget() const { return bar_; }
    GtkWidget* entry() const { return entry_; }
    GtkEventController* keys() const { return keys_; }

private:
    static gboolean onKey(GtkEventControllerKey*, guint key, guint code, GdkModifierType state, gpointer self);

    std::function<void()> focusContent_;
    GtkWidget* bar_;
    GtkWidget* entry_;
    GtkWidget* status_;
    GtkEventController* keys_;
    gulong changedHandler_ = 0;
};

}  // namespace platform::gtk
