/*
 * Exercises GtkDialogs with real alerts and file choosers on a window that is on screen. A test
 * opens a dialog, gets its widget from shown() once it is mapped, works the buttons and fields
 * found in the widget tree, and looks at what the callback received. The count from openOn() and
 * the window's group show which window a dialog belongs to. Alert answers are checked straight
 * after the action that causes them, while a chosen file is waited for.
 */
#include <fstream>

#include "GuiTestSupport.h"
#include "platform/gtk/GtkDialogs.h"
#include "platform/gtk/GtkWorkspaceWindow.h"

namespace {

using namespace gui_test;
using platform::Alert;
using platform::AlertAnswer;
using platform::AlertStyle;
using platform::DialogId;
using platform::FileChoice;
using platform::gtk::GtkDialogs;

using Paths = std::optional<std::vector<std::filesystem::path>>;

class DialogsTest : public ApplicationTest {
protected:
    void SetUp() override {
        ApplicationTest::SetUp();
        // The name the application gives GLib once, which titles its alerts.
        static const bool named = (g_set_application_name("Quillon"), true);
        (void)named;
        dialogs = std::make_unique<GtkDialogs>(host->gtkApplication());
        window = host->makeWindow();
        window->setSize({600, 400});
        window->present();
        ASSERT_TRUE(waitUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(platform::gtk::gtkWindowOf(*window))); },
                              "the window on screen"));
    }

    void TearDown() override {
        // The dialogs were given the host's application, so they go before the window and before
        // the base class resets the host.
        dialogs.reset();
        window.reset();
        ApplicationTest::TearDown();
    }

    // Turns an id into its widget and runs the main loop until that widget is mapped. It uses
    // expectations because a gtest assertion cannot be used in a function that returns a value.
    GtkWidget* shown(DialogId id) const {
        GtkWindow* dialog = dialogs->gtkWindowOf(id);
        EXPECT_TRUE(dialog);
        EXPECT_TRUE(waitUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(dialog)); }, "the dialog on screen"));
        return GTK_WIDGET(dialog);
    }

    // The dialog's buttons from left to right.
    static std::vector<std::string> buttonRow(GtkWidget* dialog) {
        // findAll walks the tree parent first and then child by child, so labels come out in the
        // order the buttons stand in their box. Buttons without a text label are left out.
        std::vector<std::string> labels;
        for (GtkWidget* b : findAll(dialog, [](GtkWidget* w) { return GTK_IS_BUTTON(w) && !GTK_IS_CHECK_BUTTON(w); })) {
            if (const char* label = gtk_button_get_label(GTK_BUTTON(b))) labels.emplace_back(label);
        }
        return labels;
    }

    std::unique_ptr<GtkDialogs> dialogs;
    std::unique_ptr<platform::Window> window;
};

TEST_F(DialogsTest, AlertIsAnsweredWithItsButtonCheckboxAndField) {
    Alert alert;
    alert.message = "Add a stack by address";
    alert.informative = "Use the HTTPS origin of your stack, without a path.";
    alert.buttons = {"Add", "Cancel"};
    alert.checkbox = platform::AlertCheckbox{"Remember this decision", false};
    alert.field = platform::AlertField{"", "stack.example", 360};
    std::vector<AlertAnswer> answers;
    const DialogId id = dialogs->alert(window.get(), alert, [&](AlertAnswer a) { answers.push_back(a); });
    GtkWidget* dialog = shown(id);
    EXPECT_EQ(dialogs->openOn(*window), 1);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), platform::gtk::gtkWindowOf(*window));
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Quillon");
    EXPECT_TRUE(findLabel(dialog, "Add a stack by address"));
    EXPECT_TRUE(findLabel(dialog, "Use the HTTPS origin of your stack, without a path."));
    // The first button is the default and stands rightmost.
    EXPECT_EQ(buttonRow(dialog), (std::vector<std::string>{"Cancel", "Add"}));
    EXPECT_EQ(gtk_window_get_default_widget(GTK_WINDOW(dialog)), findButton(dialog, "Add"));

    GtkWidget* field = findWidget(dialog, [](GtkWidget* w) { return GTK_IS_ENTRY(w); });
    ASSERT_TRUE(field);
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(dialog));
    // A GtkEntry hands keyboard focus to the text widget inside it, so the focus may be a
    // descendant of the field and not the field itself.
    EXPECT_TRUE(focus == field || gtk_widget_is_ancestor(focus, field));
    EXPECT_STREQ(gtk_entry_get_placeholder_text(GTK_ENTRY(field)), "stack.example");
    // The spaces and capitals are deliberate: the answer must hold the text exactly as typed, with
    // no trimming or lower-casing by the dialog.
    gtk_editable_set_text(GTK_EDITABLE(field), " Stack.Example.COM ");
    gtk_check_button_set_active(GTK_CHECK_BUTTON(findWidget(dialog, [](GtkWidget* w) { return GTK_IS_CHECK_BUTTON(w); })),
                                TRUE);
    g_signal_emit_by_name(findButton(dialog, "Add"), "clicked");

    ASSERT_EQ(answers.size(), 1u);
    // The index counts in the order of alert.buttons, not in the order on screen: "Add" is 0
    // although it stands second in the row.
    EXPECT_EQ(answers[0].button, 0u);
    EXPECT_TRUE(answers[0].checked);
    EXPECT_EQ(answers[0].text, " Stack.Example.COM ");
    EXPECT_EQ(dialogs->openOn(*window), 0);
    // Once answered, the id no longer leads to a window.
    EXPECT_EQ(dialogs->gtkWindowOf(id), nullptr);
}

TEST_F(DialogsTest, ASecureFieldHidesItsTextAndStillAnswersIt) {
    Alert alert;
    alert.message = "Connect Quillon commands";
    alert.buttons = {"Connect", "Cancel"};
    alert.field = platform::AlertField{.secure = true};
    std::vector<AlertAnswer> answers;
    const DialogId id = dialogs->alert(window.get(), alert, [&](AlertAnswer a) { answers.push_back(a); });
    GtkWidget* dialog = shown(id);
    // GtkPasswordEntry is not a kind of GtkEntry, so this shows that no plain entry is there
    // before the secure one is looked up.
    EXPECT_FALSE(findWidget(dialog, [](GtkWidget* w) { return GTK_IS_ENTRY(w); }));
    GtkWidget* field = findWidget(dialog, [](GtkWidget* w) { return GTK_IS_PASSWORD_ENTRY(w); });
    ASSERT_TRUE(field);
    gtk_editable_set_text(GTK_EDITABLE(field), "code-123");
    g_signal_emit_by_name(findButton(dialog, "Connect"), "clicked");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].button, 0u);
    EXPECT_EQ(answers[0].text, "code-123");
}

TEST_F(DialogsTest, EveryOtherWayOfEndingAnAlertAnswersWithoutAButton) {
    // Each case ends a fresh alert on the same window in its own way, and the checks in the loop
    // below are the same for all of them.
    struct Case {
        const char* name;
        std::function<void(DialogId, GtkWidget*)> end;
    };
    const Case cases[] = {
        {"Escape",
         [](DialogId, GtkWidget* dialog) {
             // No key event is sent; the dialog's own key controller is looked up and its signal
             // emitted directly. Each item comes from the list with a reference that is dropped at
             // once, and keys stays valid because the dialog still holds its controllers.
             GtkEventController* keys = nullptr;
             GListModel* controllers = gtk_widget_observe_controllers(dialog);
             for (guint i = 0; i < g_list_model_get_n_items(controllers) && !keys; ++i) {
                 auto* c = static_cast<GtkEventController*>(g_list_model_get_item(controllers, i));
                 if (GTK_IS_EVENT_CONTROLLER_KEY(c)) keys = c;
                 g_object_unref(c);
             }
             g_object_unref(controllers);
             gboolean handled = FALSE;
             // The signal returns a boolean, so the emission needs a place to store it after the
             // key value, key code and modifiers.
             g_signal_emit_by_name(keys, "key-pressed", GDK_KEY_Escape, 0u, GdkModifierType(0), &handled);
         }},
        {"close button", [](DialogId, GtkWidget* dialog) { gtk_window_close(GTK_WINDOW(dialog)); }},
        {"dismiss", [this](DialogId id, GtkWidget*) { dialogs->dismiss(id); }},
        {"parent closes", [this](DialogId, GtkWidget*) { window->close(); }},  // last: the window is gone
    };
    for (const auto& c : cases) {
        Alert alert;
        alert.message = "Welcome to Quillon";
        alert.buttons = {"Add by address…", "Try Quillon", "Not now"};
        alert.field = platform::AlertField{"typed", "", 0};
        std::vector<AlertAnswer> answers;
        const DialogId id = dialogs->alert(window.get(), alert, [&](AlertAnswer a) { answers.push_back(a); });
        c.end(id, shown(id));
        // The main loop does not run between the ending and this check, so the answer has to
        // arrive during the ending itself.
        ASSERT_EQ(answers.size(), 1u) << c.name;
        EXPECT_EQ(answers[0].button, std::nullopt) << c.name;
        // Without a button the answer still carries what the field held, here its initial text.
        EXPECT_EQ(answers[0].text, "typed") << c.name;
        EXPECT_EQ(dialogs->openOn(*window), 0) << c.name;
        // Dismissing an alert that has already ended must do nothing, so the count of answers
        // stays at one.
        dialogs->dismiss(id);
        EXPECT_EQ(answers.size(), 1u) << c.name;
    }
}

// An alert of the whole application is attached to the window the user worked in last, and stands
// alone, blocking no window, when none is shown.
TEST_F(DialogsTest, AnAlertWithoutAParentGoesToTheActiveWindowAndHasOneOk) {
    auto other = host->makeWindow();
    other->present();
    GtkWindow* latest = platform::gtk::gtkWindowOf(*other);
    // The pass with windows shown has to come first, because the second pass hides both windows
    // and nothing shows them again.
    for (const bool shownWindows : {true, false}) {
        SCOPED_TRACE(shownWindows ? "windows shown" : "no window shown");
        if (!shownWindows) {
            gtk_widget_set_visible(GTK_WIDGET(platform::gtk::gtkWindowOf(*window)), FALSE);
            gtk_widget_set_visible(GTK_WIDGET(latest), FALSE);
        }
        // No buttons are given, so the single "OK" expected below comes from the dialogs, and
        // clicking it answers with index 0.
        Alert alert;
        alert.message = "Quillon can’t open this link";
        alert.style = AlertStyle::warning;
        std::optional<AlertAnswer> answer;
        const DialogId id = dialogs->alert(nullptr, alert, [&](AlertAnswer a) { answer = a; });
        GtkWidget* dialog = shown(id);
        EXPECT_EQ(buttonRow(dialog), std::vector<std::string>{"OK"});
        EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Quillon");
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), shownWindows ? latest : nullptr);
        // GTK limits a modal window's blocking to its window group. Sharing the group of the
        // latest window is therefore expected in the first pass and must not happen in the second.
        EXPECT_EQ(gtk_window_get_group(GTK_WINDOW(dialog)) == gtk_window_get_group(latest), shownWindows);
        // An alert opened without a parent is not counted on any window, even when it is transient
        // for one.
        EXPECT_EQ(dialogs->openOn(*window) + dialogs->openOn(*other), 0);
        g_signal_emit_by_name(findButton(dialog, "OK"), "clicked");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->button, 0u);
    }
}

TEST_F(DialogsTest, AnAttachedDialogBlocksItsOwnWindowOnly) {
    auto other = host->makeWindow();
    other->show();
    Alert alert;
    alert.message = "Allow the microphone?";
    const DialogId first = dialogs->alert(window.get(), alert, [](AlertAnswer) {});
    // Two alerts are open on one window at once, which takes its count to 2; dismissing the second
    // leaves 1.
    const DialogId second = dialogs->alert(window.get(), alert, [](AlertAnswer) {});
    GtkWindowGroup* group = gtk_window_get_group(GTK_WINDOW(shown(first)));
    // The dialog shares the group of its own window and not that of the other, which is what keeps
    // the other window usable.
    EXPECT_EQ(group, gtk_window_get_group(platform::gtk::gtkWindowOf(*window)));
    EXPECT_NE(group, gtk_window_get_group(platform::gtk::gtkWindowOf(*other)));
    EXPECT_EQ(dialogs->openOn(*window), 2);
    EXPECT_EQ(dialogs->openOn(*other), 0);
    dialogs->dismiss(second);
    EXPECT_EQ(dialogs->openOn(*window), 1);
}

TEST_F(DialogsTest, FileChooserOffersWhatThePageAllowsAndCancels) {
    struct Case {
        FileChoice choice;
        GtkFileChooserAction action;
    };
    // The first two cases differ only in the second flag and both open files; setting the first
    // flag as well switches the chooser to folders.
    const Case cases[] = {
        {{false, false}, GTK_FILE_CHOOSER_ACTION_OPEN},
        {{false, true}, GTK_FILE_CHOOSER_ACTION_OPEN},
        {{true, true}, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER},
    };
    for (const auto& c : cases) {
        std::vector<Paths> answers;
        const DialogId id = dialogs->chooseFiles(window.get(), c.choice, [&](Paths p) { answers.push_back(p); });
        GtkWidget* chooser = shown(id);
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), c.action);
        EXPECT_EQ(bool(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(chooser))), c.choice.multiple);
        EXPECT_EQ(dialogs->openOn(*window), 1);
        // The underscore marks the mnemonic and is part of the label GTK returns, so the search
        // text needs it too.
        g_signal_emit_by_name(findButton(chooser, "_Cancel"), "clicked");
        ASSERT_EQ(answers.size(), 1u);
        // Cancelling gives no list at all, which is distinct from an empty list.
        EXPECT_EQ(answers[0], std::nullopt);
        EXPECT_EQ(dialogs->openOn(*window), 0);
    }
}

TEST_F(DialogsTest, FileChooserAnswersTheChosenFile) {
    const auto chosen = home->home() / "clip.txt";
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before the chooser opens.
    std::ofstream(chosen) << "x";
    Paths answer;
    // A cancelled chooser answers with nullopt, which is also the initial value of answer, so a
    // separate flag tells that the callback ran.
    bool answered = false;
    const DialogId id = dialogs->chooseFiles(window.get(), {}, [&](Paths p) {
        answer = p;
        answered = true;
    });
    GtkWidget* chooser = shown(id);
    GFile* file = g_file_new_for_path(chosen.c_str());
    ASSERT_TRUE(gtk_file_chooser_set_file(GTK_FILE_CHOOSER(chooser), file, nullptr));
    g_object_unref(file);
    // The chooser loads the folder and selects the file while the main loop runs, so pressing
    // "_Open" has to wait until exactly one file is selected. Each poll gets a new reference to
    // the list and releases it.
    ASSERT_TRUE(waitUntil(
        [&] {
            GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(chooser));
            const bool selected = g_list_model_get_n_items(files) == 1;
            g_object_unref(files);
            return selected;
        },
        "the chooser to select the file"));
    g_signal_emit_by_name(findButton(chooser, "_Open"), "clicked");
    ASSERT_TRUE(waitUntil([&] { return answered; }, "the answer"));
    EXPECT_EQ(answer, (std::vector<std::filesystem::path>{chosen}));
}

}  // namespace
