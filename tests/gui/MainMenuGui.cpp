// The application's real menu bar on GTK: the four menus in order, the table's keys as the
// application's accelerators, the About item opening GTK's about window with the version, and
// the Edit items running in the focused field.

#include "WebViewTestHarness.h"
#include "commands/FakeCommandsDialogs.h"
#include "platform/gtk/GtkDesktop.h"
#include "platform/gtk/GtkDialogs.h"
#include "platform/gtk/GtkWorkspaceWindow.h"
#include "shell/AppDelegate.h"
#include "shell/CommandsAlerts.h"
#include "shell/MainMenu.h"
#include "shell/ProcessGlobals.h"
#include "support/FakeArchiveExtractor.h"
#include "support/FakeDialogs.h"
#include "support/FakeFolderExchange.h"
#include "support/FakeHttpClient.h"
#include "support/FakeSecretStore.h"
#include "support/FakeWebView.h"

namespace {

using namespace gui_test;

// Drives the application through its action names and accelerators and reads the effect from the
// widgets on screen. The first fixture builds the delegate over fakes, so its tests stay on the
// menu, the about window and the focused field or page. The second builds it over the GTK desktop
// and dialogs, so that a failed folder launch ends in an alert the test can search. Both make the
// delegate first and the menu from it, and both release the delegate before the base fixture ends.
// Activating an action returns nothing, so results that arrive through the main loop are polled
// for.
class MainMenuGui : public ApplicationTest {
protected:
    void SetUp() override {
        ApplicationTest::SetUp();
        // The delegate is built from the defaults and the menu from the delegate, which fixes this
        // order.
        defaults = std::make_unique<base::Defaults>(home->root() / "defaults.json");
        delegate = shell::AppDelegate::create(*defaults, {*host, dialogs, views, http, secrets, commandsDialogs, archives, folders, {}});
        host->setMenu(shell::MainMenu::build(delegate));
    }
    void TearDown() override {
        // The fixture's share of the delegate goes before the base class takes its turn, the
        // reverse of SetUp.
        delegate.reset();
        ApplicationTest::TearDown();
    }

    // Gives the detailed action names bound to a key, with their "app." prefix, or an empty list
    // when the key is free. Comparing the whole list therefore also catches a second action on the
    // same key.
    std::vector<std::string> actionsFor(const char* accelerator) const {
        std::vector<std::string> actions;
        gchar** names = gtk_application_get_actions_for_accel(host->gtkApplication(), accelerator);
        // The array ends with a null pointer. The names are copied here because g_strfreev frees
        // the strings together with the array.
        for (gchar** n = names; n && *n; ++n) actions.emplace_back(*n);
        g_strfreev(names);
        return actions;
    }
    // The action group takes the bare name, without the "app." that actionsFor returns. An action
    // that does not exist counts as disabled, so true also proves that it was added.
    bool enabled(const char* action) const {
        return g_action_group_get_action_enabled(G_ACTION_GROUP(host->gtkApplication()), action);
    }

    std::unique_ptr<base::Defaults> defaults;
    testing_support::FakeDialogs dialogs;
    testing_support::FakeWebViewFactory views;
    testing_support::FakeHttpClient http;
    testing_support::FakeSecretStore secrets;
    commands_test::FakeCommandsDialogs commandsDialogs;
    testing_support::FakeArchiveExtractor archives;
    testing_support::FakeFolderExchange folders;
    // Declared last, so that it would also be destroyed before the fakes it was built from if it
    // were still set then.
    std::shared_ptr<shell::AppDelegate> delegate;
};

TEST_F(MainMenuGui, TheBarHoldsFourMenusInOrder) {
    GMenuModel* bar = gtk_application_get_menubar(host->gtkApplication());
    // Fatal on a mismatch, because the loop below reads items 0 to 3.
    ASSERT_EQ(g_menu_model_get_n_items(bar), 4);
    std::vector<std::string> titles;
    for (int i = 0; i < 4; ++i) {
        // The lookup leaves the pointer alone when an item has no label, so it starts as null and
        // such an item becomes an empty title in its own place. A found label is a copy that must
        // be freed.
        gchar* label = nullptr;
        g_menu_model_get_item_attribute(bar, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
        titles.emplace_back(label ? label : "");
        g_free(label);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Quillon", "Edit", "View", "Window"}));
}

TEST_F(MainMenuGui, TheTablesKeysReachTheirActions) {
    EXPECT_EQ(actionsFor("<Control>g"), std::vector<std::string>{"app.find-next"});
    EXPECT_EQ(actionsFor("<Control><Shift>g"), std::vector<std::string>{"app.find-previous"});
    EXPECT_EQ(actionsFor("<Control>f"), std::vector<std::string>{"app.find"});
    EXPECT_EQ(actionsFor("F11"), std::vector<std::string>{"app.full-screen"});
    EXPECT_EQ(actionsFor("<Control>h"), std::vector<std::string>{"app.hide"});
    EXPECT_EQ(actionsFor("<Control>0"), std::vector<std::string>{"app.show-window"});
    EXPECT_EQ(actionsFor("<Control>w"), std::vector<std::string>{"app.close"});
    // These names go to the action group itself, hence no prefix here.
    EXPECT_TRUE(enabled("find-next"));
    EXPECT_TRUE(enabled("super-voice-window"));
    EXPECT_TRUE(enabled("reload"));
}

TEST_F(MainMenuGui, AboutOpensTheAboutWindowWithTheVersion) {
    // The version is set through a free function and outlives the test's objects. It has to be in
    // place before the action runs, and the last line of the test replaces it again.
    shell::setAppVersion("4.5.6");
    auto window = host->makeWindow();
    window->present();
    g_action_group_activate_action(G_ACTION_GROUP(host->gtkApplication()), shell::MainMenu::aboutItemId, nullptr);
    GtkAboutDialog* about = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            // The action hands back no window, so the about window is picked out of the toplevels
            // by its type.
            for (auto* w : toplevels()) {
                if (GTK_IS_ABOUT_DIALOG(w)) about = GTK_ABOUT_DIALOG(w);
            }
            return about != nullptr;
        },
        "the about window"));
    EXPECT_STREQ(gtk_about_dialog_get_version(about), "4.5.6");
    EXPECT_STREQ(gtk_about_dialog_get_program_name(about), "Quillon");
    // The version and program name belong to the dialog, so they are compared before it is
    // destroyed.
    gtk_window_destroy(GTK_WINDOW(about));
    shell::setAppVersion("unknown");
}

TEST_F(MainMenuGui, EditCommandsRunInTheFocusedTextField) {
    GtkWidget* window = gtk_application_window_new(host->gtkApplication());
    GtkWidget* entry = gtk_entry_new();
    gtk_window_set_child(GTK_WINDOW(window), entry);
    gtk_editable_set_text(GTK_EDITABLE(entry), "a few words");
    gtk_window_present(GTK_WINDOW(window));
    // The entry has to be on screen before it is asked to take the focus.
    ASSERT_TRUE(waitUntil([&] { return gtk_widget_get_mapped(entry); }, "the text field on screen"));
    gtk_widget_grab_focus(entry);
    // Focusing a GTK entry can select its text. Collapsing the selection to position 0 makes sure
    // that what is found later comes from the select-all command.
    gtk_editable_select_region(GTK_EDITABLE(entry), 0, 0);
    // The commands go to the focus of the application's active window.
    ASSERT_TRUE(waitUntil(
        [&] {
            GtkWindow* active = gtk_application_get_active_window(host->gtkApplication());
            GtkWidget* focus = active ? gtk_root_get_focus(GTK_ROOT(active)) : nullptr;
            // A GtkEntry passes the focus to a text widget inside it, so a descendant of the entry
            // counts as well. The window must also be the active one, which the display server
            // decides in its own time.
            return active == GTK_WINDOW(window) && focus && (focus == entry || gtk_widget_is_ancestor(focus, entry));
        },
        "the text field to have the focus of the active window"));

    g_action_group_activate_action(G_ACTION_GROUP(host->gtkApplication()), shell::MainMenu::selectAllItemId, nullptr);
    int start = -1, end = -1;
    // The call returns false while the selection is empty, so the wait ends once something is
    // selected, with both bounds filled in.
    ASSERT_TRUE(waitUntil([&] { return gtk_editable_get_selection_bounds(GTK_EDITABLE(entry), &start, &end); },
                          "the text field's selection"));
    EXPECT_EQ(start, 0);
    // "a few words" has 11 characters, so the bounds 0 and 11 cover the whole text.
    EXPECT_EQ(end, 11);
    // Cut works on the selection just made. The paste further down then shows that the text went
    // to the clipboard and was not merely deleted.
    g_action_group_activate_action(G_ACTION_GROUP(host->gtkApplication()), shell::MainMenu::cutItemId, nullptr);
    EXPECT_TRUE(waitUntil([&] { return std::string(gtk_editable_get_text(GTK_EDITABLE(entry))).empty(); },
                          "the text field to be emptied"));
    g_action_group_activate_action(G_ACTION_GROUP(host->gtkApplication()), shell::MainMenu::pasteItemId, nullptr);
    EXPECT_TRUE(waitUntil([&] { return std::string(gtk_editable_get_text(GTK_EDITABLE(entry))) == "a few words"; },
                          "the text to be pasted back"));
    // GTK holds its own reference to a toplevel, so the window stays until it is destroyed
    // explicitly.
    gtk_window_destroy(GTK_WINDOW(window));
}

TEST_F(MainMenuGui, EditCommandsRunInTheFocusedPage) {
    auto view = SharedFactory::get().factory->create(platform::WebViewConfiguration{});
    auto window = host->makeWindow();
    window->setContent(*view);
    window->present();
    std::optional<platform::LoadEventKind> ended;
    // A failed load ends the wait too, so the test does not sit out the full time limit on it.
    view->onLoadEvent = [&ended](const platform::LoadEvent& event) {
        if (event.kind == platform::LoadEventKind::finished || event.kind == platform::LoadEventKind::failed) {
            ended = event.kind;
        }
    };
    view->loadHtml("<!doctype html><textarea id=t>hello there</textarea>", "https://127.0.0.1/");
    ASSERT_TRUE(waitUntil([&] { return ended.has_value(); }, "the page to load"));
    // Gives the text area the focus inside the page and empties its selection. The returned 0
    // confirms the starting point, so a selection seen later comes from the command.
    ASSERT_EQ(await(view->evaluateJavaScript("t.focus(); t.setSelectionRange(0, 0); t.selectionEnd")), 0);
    // Focus inside the page and GTK's widget focus are separate, and the menu command is sent by
    // the latter.
    gtk_widget_grab_focus(platform::gtk::widgetOf(*view));
    ASSERT_TRUE(waitUntil(
        [&] {
            GtkWindow* active = gtk_application_get_active_window(host->gtkApplication());
            GtkWidget* focus = active ? gtk_root_get_focus(GTK_ROOT(active)) : nullptr;
            GtkWidget* page = platform::gtk::widgetOf(*view);
            return active == platform::gtk::gtkWindowOf(*window) && focus &&
                   (focus == page || gtk_widget_is_ancestor(focus, page));
        },
        "the page to have the focus of the active window"));

    g_action_group_activate_action(G_ACTION_GROUP(host->gtkApplication()), shell::MainMenu::selectAllItemId, nullptr);
    // "hello there" has 11 characters. The command runs in the web process, so the page is asked
    // again until the selection has grown to that length.
    EXPECT_TRUE(waitUntil([&] { return await(view->evaluateJavaScript("t.selectionEnd - t.selectionStart")) == 11; },
                          "the whole text area selected"));
}

// A desktop without a file manager: nothing is registered for folders, so the activity folder
// cannot be shown and the alert has to say where it is.
class ActivityFolderGui : public ApplicationTest {
protected:
    void SetUp() override {
        ApplicationTest::SetUp();
        std::filesystem::create_directories(home->root() / "no-applications");
        // Copied into a string, since the pointer from getenv may not survive the setenv below.
        if (const char* dirs = getenv("XDG_DATA_DIRS")) savedDataDirs = dirs;
        // GIO looks for application entries under these directories, and this one is empty. It is
        // set before the desktop is built.
        setenv("XDG_DATA_DIRS", (home->root() / "no-applications").c_str(), 1);
        defaults = std::make_unique<base::Defaults>(home->root() / "defaults.json");
        desktop = std::make_unique<platform::gtk::GtkDesktop>(home->cacheHome() / "icons");
        dialogs = std::make_unique<platform::gtk::GtkDialogs>(host->gtkApplication());
        // The alerts are built from the dialogs and the desktop, and the delegate gets them where
        // the other fixture passes a fake.
        alerts = std::make_unique<shell::CommandsAlerts>(*dialogs, *desktop);
        delegate = shell::AppDelegate::create(*defaults, {*host, *dialogs, views, http, secrets, *alerts, archives, folders, {}});
        host->setMenu(shell::MainMenu::build(delegate));
    }
    void TearDown() override {
        // Released from user to used: the delegate, then the alerts, then the dialogs, which were
        // built on the host's application.
        delegate.reset();
        alerts.reset();
        dialogs.reset();
        ApplicationTest::TearDown();
        // A variable that was not set before is removed again, because an empty value is not the
        // same as none.
        if (savedDataDirs) {
            setenv("XDG_DATA_DIRS", savedDataDirs->c_str(), 1);
        } else {
            unsetenv("XDG_DATA_DIRS");
        }
    }

    // Empty when the variable was not set before the test.
    std::optional<std::string> savedDataDirs;
    std::unique_ptr<base::Defaults> defaults;
    std::unique_ptr<platform::gtk::GtkDesktop> desktop;
    std::unique_ptr<platform::gtk::GtkDialogs> dialogs;
    std::unique_ptr<shell::CommandsAlerts> alerts;
    testing_support::FakeWebViewFactory views;
    testing_support::FakeHttpClient http;
    testing_support::FakeSecretStore secrets;
    testing_support::FakeArchiveExtractor archives;
    testing_support::FakeFolderExchange folders;
    std::shared_ptr<shell::AppDelegate> delegate;
};

TEST_F(ActivityFolderGui, AFolderNoFileManagerCanShowIsNamedInAnAlertWithTheReason) {
    g_action_group_activate_action(G_ACTION_GROUP(host->gtkApplication()), shell::AppDelegate::activityItemId, nullptr);
    const auto folder = home->dataHome() / "TernHollow" / "Commands";
    GtkWindow* alert = nullptr;
    GtkWidget* informative = nullptr;
    // Both the window and its informative label must be found before the search ends, since the
    // text is read straight afterwards.
    ASSERT_TRUE(spinUntil([&] {
        for (auto* w : toplevels()) {
            if (!gtk_widget_get_visible(GTK_WIDGET(w))) continue;
            if (!findLabel(GTK_WIDGET(w), "Could not open the command activity folder")) continue;
            alert = w;
            // The informative label is recognised by the blank line that parts the reason from the
            // advice; the heading has none.
            informative = findWidget(GTK_WIDGET(w), [](GtkWidget* label) {
                return GTK_IS_LABEL(label) && std::string(gtk_label_get_text(GTK_LABEL(label))).find("\n\n") != std::string::npos;
            });
        }
        return alert && informative;
    })) << "no alert named the folder";
    const std::string text = gtk_label_get_text(GTK_LABEL(informative));
    const auto reasonEnd = text.find("\n\n");
    // A position of 0 would mean an empty reason. With the reason "No application" the blank line
    // starts at 14, and the text from there on must match exactly.
    EXPECT_GT(reasonEnd, 0u) << "the reason comes first: " << text;
    EXPECT_EQ(text.substr(reasonEnd), "\n\nOpen it yourself in a file manager or a terminal:\n" + folder.string());
    // The path can be copied from the alert, and the folder it names is there to open.
    EXPECT_TRUE(gtk_label_get_selectable(GTK_LABEL(informative)));
    // The test does not create this folder itself, so its presence shows that the action made it
    // before trying to open it.
    EXPECT_TRUE(std::filesystem::is_directory(folder));

    gtk_widget_activate(findButton(GTK_WIDGET(alert), "OK"));
    EXPECT_TRUE(spinUntil([&] {
        auto all = toplevels();
        // The alert may already be freed here, so its address is compared and not dereferenced.
        return std::find(all.begin(), all.end(), alert) == all.end();
    })) << "OK did not close the alert";
}

}  // namespace
