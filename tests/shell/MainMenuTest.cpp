/*
 * Launches an application delegate over fakes and compares its whole menu bar with literal rows,
 * then presses items by id or by shortcut and checks what changed. Nested menus are first
 * flattened into plain rows, so a single assertion covers a menu's order, titles, keys and states.
 * A press travels from the fake application to the delegate and ends in the fake windows, web
 * views, dialogs, stored defaults or started processes, where the tests look for it. Items that
 * act on the key window need a present() first, because launching alone leaves no window key.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BuildSettings.h"
#include "shell/MainMenu.h"
#include "shell/ProcessGlobals.h"
#include "shell/ShellFixture.h"
#include "voice/MicrophoneConsent.h"

namespace {

using platform::EditCommand;
using platform::MenuItem;
using platform::Shortcut;
using shell::AppDelegate;
using shell::MainMenu;
using testing::ElementsAre;
using testing_support::url;

const std::string alpha = "https://alpha.example";

// One row of the bar as a person sees it: "---" for a separator, "> Title" for a submenu.
struct Row {
    std::string id;
    std::string title;
    // Empty when the item has no key, so a row written with only an id and a title also asserts
    // that there is no shortcut.
    std::optional<Shortcut> shortcut{};
    // Rows that leave this out assert that the item can be chosen.
    bool enabled = true;
    // True for an item whose key is left to the focused page. The Edit menu's own actions expect
    // it, while the items inside Find do not.
    bool focusHandles = false;

    // Compares member by member, so a difference in any one field fails the row.
    bool operator==(const Row&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Row.
// With it a failed match prints readable rows, for example about “About Quillon”, rather than raw
// bytes.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.id << " “" << row.title << "”";
    if (row.shortcut) {
        *out << " " << (row.shortcut->primary ? "Ctrl+" : "") << (row.shortcut->shift ? "Shift+" : "")
             << (row.shortcut->alt ? "Alt+" : "") << row.shortcut->key;
    }
    if (!row.enabled) *out << " disabled";
    if (row.focusHandles) *out << " (focus)";
}

// Walks the items depth first, so a submenu's content follows directly after its own row. The
// check mark is not copied, which is why tests read it from the item itself.
std::vector<Row> rows(const std::vector<MenuItem>& items, const std::string& indent = "") {
    std::vector<Row> found;
    for (const auto& item : items) {
        // There is no default branch: an item of a kind not listed here would add no row.
        switch (item.kind) {
        case MenuItem::Kind::separator: found.push_back({"---", ""}); break;
        case MenuItem::Kind::submenu: {
            // The title goes into the id column and the title column stays empty, so the Find
            // submenu is expected as Row{"> Find", ""}.
            found.push_back({"> " + item.title, ""});
            auto inner = rows(item.items, indent + "  ");
            // Each level adds two spaces as the recursion returns, so "find" inside Find becomes "
            // find", and an item one level deeper would carry four.
            for (auto& row : inner) row.id = "  " + row.id;
            found.insert(found.end(), inner.begin(), inner.end());
            break;
        }
        case MenuItem::Kind::action:
            found.push_back({item.id, item.title, item.shortcut, item.enabled, item.focusHandlesShortcut});
            break;
        }
    }
    return found;
}

// Gives only the key and leaves the modifiers at Shortcut's defaults.
Shortcut ctrl(std::string key) { return Shortcut{std::move(key)}; }
Shortcut ctrlShift(std::string key) { return Shortcut{std::move(key), true, true}; }

class Menu : public shell_test::ShellFixture {};

// ElementsAre fixes both number and order, so adding, removing or moving a menu item fails here
// until the matching row changes too.
TEST_F(Menu, TheBarHoldsTheFourMenusWithEveryItemKeyAndState) {
    create();
    app->launch();
    // Stops the test at a wrong count, since the lines below index menus 0 to 3.
    ASSERT_EQ(app->menus.size(), 4u);
    EXPECT_EQ(app->menus[0].title, "Quillon");
    EXPECT_THAT(rows(app->menus[0].items),
                ElementsAre(Row{"about", "About Quillon"}, Row{"check-updates", "Check for Updates"}, Row{"---", ""},
                            Row{"add-stack", "Add Stack by Address…"},
                            Row{"reset-microphone-permission", "Reset Microphone Permission for This Stack"},
                            Row{"---", ""}, Row{"commands-configure", "Quillon commands: Off…"},
                            Row{"commands-activity", "Open command activity…"}, Row{"open-at-login", "Open at Login"},
                            Row{"---", ""}, Row{"hide", "Hide Quillon", ctrl("h")}, Row{"---", ""},
                            Row{"quit", "Quit Quillon", ctrl("q")}));
    EXPECT_EQ(app->menus[1].title, "Edit");
    EXPECT_THAT(rows(app->menus[1].items),
                ElementsAre(Row{"undo", "Undo", ctrl("z"), true, true}, Row{"redo", "Redo", ctrlShift("z"), true, true},
                            Row{"---", ""}, Row{"cut", "Cut", ctrl("x"), true, true},
                            Row{"copy", "Copy", ctrl("c"), true, true}, Row{"paste", "Paste", ctrl("v"), true, true},
                            Row{"select-all", "Select All", ctrl("a"), true, true}, Row{"---", ""}, Row{"> Find", ""},
                            Row{"  find", "Find…", ctrl("f")}, Row{"  find-next", "Find Next", ctrl("g")},
                            Row{"  find-previous", "Find Previous", ctrlShift("g")},
                            Row{"  find-selection", "Use Selection for Find", ctrl("e")}));
    EXPECT_EQ(app->menus[2].title, "View");
    // F11 passes false where ctrlShift passes true for the primary modifier, so the key works
    // alone, without Ctrl.
    EXPECT_THAT(rows(app->menus[2].items),
                ElementsAre(Row{"reload", "Reload", ctrl("r")}, Row{"full-screen", "Enter Full Screen", Shortcut{"F11", false}}));
    EXPECT_EQ(app->menus[3].title, "Window");
    EXPECT_THAT(rows(app->menus[3].items),
                ElementsAre(Row{"new-window", "New Quillon Window", ctrl("n")},
                            Row{"super-voice-window", "Super voice window"},
                            Row{"show-window", "Quillon Window", ctrl("0")}, Row{"minimize", "Minimize", ctrl("m")},
                            Row{"close", "Close", ctrl("w")}));
    // Asserted apart from the rows, which do not carry the check mark.
    EXPECT_EQ(app->item(AppDelegate::loginItemId)->checked, false);
}

TEST_F(Menu, ItemsReachTheApplicationTheFocusAndTheKeyWindow) {
    launchWithWindow(alpha);
    auto& window = *app->windows()[0];
    // Makes the window key; reload, full screen, minimise and close below act on the key window.
    window.present();

    EXPECT_TRUE(app->press(MainMenu::aboutItemId));
    EXPECT_THAT(app->aboutVersions, ElementsAre(shell::appVersion()));
    // Choosing the item itself sends the edit command to the focus, unlike pressing its key.
    EXPECT_TRUE(app->press(MainMenu::copyItemId));
    EXPECT_TRUE(app->press(MainMenu::selectAllItemId));
    EXPECT_THAT(app->edits, ElementsAre(EditCommand::copy, EditCommand::selectAll));
    // Keys of the Edit menu belong to the focused page; the menu does not take them.
    EXPECT_FALSE(app->press(ctrl("c")));

    EXPECT_TRUE(app->press(Shortcut{"F11", false}));
    EXPECT_TRUE(window.fullscreen);
    EXPECT_TRUE(app->press(Shortcut{"F11", false}));
    // The same key leaves full screen again, so the item is a toggle.
    EXPECT_FALSE(window.fullscreen);
    EXPECT_TRUE(app->press(ctrl("r")));
    EXPECT_EQ(view(0).reloads, 1);
    EXPECT_TRUE(app->press(ctrl("m")));
    // Minimising also takes the key status away, which the next block depends on.
    EXPECT_TRUE(window.minimized);

    // Without a key window these do nothing.
    EXPECT_TRUE(app->press(Shortcut{"F11", false}));
    // The result says that an item took the key, not that it had an effect: it is true here
    // although no window is closed.
    EXPECT_TRUE(app->press(ctrl("w")));
    EXPECT_FALSE(window.fullscreen);
    EXPECT_FALSE(window.closedFlag);

    window.present();
    EXPECT_TRUE(app->press(ctrl("n")));
    ASSERT_EQ(app->windows().size(), 2u);
    EXPECT_TRUE(app->press(ctrl("h")));
    // Hiding works by minimising the windows, the new one included.
    EXPECT_TRUE(app->windows()[0]->minimized && app->windows()[1]->minimized);

    // After hiding no window is key, so one has to be presented before Ctrl+W has a target.
    app->windows()[1]->present();
    auto* second = app->windows()[1];
    second->shouldClose = [] { return false; };  // the close goes through the window's own question
    EXPECT_TRUE(app->press(ctrl("w")));
    EXPECT_FALSE(second->closedFlag);
    // With no question set, the same key closes the window.
    second->shouldClose = nullptr;
    EXPECT_TRUE(app->press(ctrl("w")));
    // The pointer can still be read because the loop has not run since the close; closed windows
    // go when it does.
    EXPECT_TRUE(second->closedFlag);
}

// Follows which windows come back after hiding and in what order they are activated. The last one
// activated ends up in front, so the order matters as much as the minimised flags.
TEST_F(Menu, HideHidesEveryWindowAndTheReopenOrQuillonWindowBringsThemAllBack) {
    launchWithWindow(alpha);
    ASSERT_TRUE(app->press(ctrl("n")));
    auto& workspace = delegate->workspace();
    workspace.openStack(url("https://beta.example"), false, true);
    // The first flag is now true, and the same address gets another window instead of the open
    // one, which makes four.
    workspace.openStack(url("https://beta.example"), true, true);
    ASSERT_EQ(app->windows().size(), 4u);
    // Taken once, so the indices keep the order of opening throughout: 0 and 1 show alpha, 2 and 3
    // show beta.
    auto windows = app->windows();
    std::vector<int> focused;
    for (size_t i = 0; i < windows.size(); ++i) {
        // The capture copies the present handler before the assignment replaces it. Calling that
        // copy keeps the application informed of activations; without it, its record of the order
        // of use could go stale.
        windows[i]->activeChanged = [&focused, i, inner = windows[i]->activeChanged](bool active) {
            // Losing activity is not recorded, so the list is purely the order in which windows
            // came to the front.
            if (active) focused.push_back(int(i));
            if (inner) inner(active);
        };
    }
    // Used last: the second alpha window, over the second beta one; the first beta window was
    // minimised by the user.
    windows[3]->present();
    // Window 1 is now current. Window 0 has not been used since, so from oldest to newest the
    // order is 0, 3, 1.
    windows[1]->present();
    windows[2]->minimize();

    auto minimized = [&] {
        std::vector<bool> states;
        for (auto* window : windows) states.push_back(window->minimized);
        return states;
    };
    EXPECT_TRUE(app->press(ctrl("h")));
    // Window 2 was minimised before the hide, so the flags no longer tell it apart from the hidden
    // ones; the application must remember which windows it hid.
    EXPECT_EQ(minimized(), (std::vector<bool>{true, true, true, true}));
    // Leaves in the list only the activations that the reopen causes.
    focused.clear();
    app->launchAgain({"TernHollowCompanion"});
    // In the order they were used, the current one last and so in front; the one minimised by itself stays.
    EXPECT_THAT(focused, ElementsAre(0, 3, 1));
    EXPECT_EQ(minimized(), (std::vector<bool>{false, false, true, false}));
    EXPECT_TRUE(windows[1]->active);

    // The user brings one back from the desktop's panel; Quillon Window brings the others.
    EXPECT_TRUE(app->press(ctrl("h")));
    // This makes window 0 the most recently used, so the order changes from 0, 3, 1 to 3, 1, 0.
    windows[0]->present();
    focused.clear();
    EXPECT_TRUE(app->press(ctrl("0")));
    // Window 0 was already back, yet it is activated once more at the end, because raising 3 and 1
    // would otherwise leave it behind them.
    EXPECT_THAT(focused, ElementsAre(3, 1, 0));
    EXPECT_EQ(minimized(), (std::vector<bool>{false, false, true, false}));

    // Nothing hidden: both raise the current window only, as before.
    focused.clear();
    app->launchAgain({"TernHollowCompanion"});
    EXPECT_THAT(focused, ElementsAre());  // already in front
    EXPECT_TRUE(windows[0]->active);
    EXPECT_EQ(windows[2]->minimized, true);
}

TEST_F(Menu, FindKeysReachTheKeyWindowsFindBar) {
    launchWithWindow(alpha);
    auto& window = *app->windows()[0];
    // Without a key window the keys run but find nothing.
    EXPECT_TRUE(app->press(ctrl("f")));
    EXPECT_FALSE(window.bar.shown);

    window.present();
    EXPECT_TRUE(app->press(ctrl("f")));
    EXPECT_TRUE(window.bar.shown);
    // Stands for text typed by the user; the steps below take their search text from this field.
    window.bar.field = "plum";
    EXPECT_TRUE(app->press(ctrlShift("g")));
    // Must hold before back() is called, which is undefined on an empty vector.
    ASSERT_EQ(view(0).findSteps.size(), 1u);
    EXPECT_EQ(view(0).findSteps.back().text, "plum");
    EXPECT_TRUE(view(0).findSteps.back().options.backwards);
    EXPECT_TRUE(app->press(ctrl("g")));
    EXPECT_FALSE(view(0).findSteps.back().options.backwards);
    EXPECT_TRUE(app->press(ctrl("e")));
    // Use Selection for Find asks the page for its selection by script. Only the request is
    // checked, as the test gives no answer.
    EXPECT_EQ(view(0).scripts.back().source, "getSelection().toString()");
    EXPECT_FALSE(app->item(MainMenu::superVoiceItemId)->shortcut);
}

TEST_F(Menu, OpenAtLoginTogglesTheEntryAndReportsAFailure) {
    create();
    app->launch();
    EXPECT_TRUE(app->press(AppDelegate::loginItemId));
    EXPECT_TRUE(loginItem.on);
    EXPECT_EQ(app->item(AppDelegate::loginItemId)->checked, true);
    EXPECT_TRUE(app->press(AppDelegate::loginItemId));
    EXPECT_FALSE(loginItem.on);
    EXPECT_EQ(app->item(AppDelegate::loginItemId)->checked, false);
    // No dialog on success, so the one counted below can come only from the failure.
    EXPECT_TRUE(dialogs.shown.empty());

    loginItem.failure = "Permission denied";
    // The press still counts as handled; the failure shows in the dialog and in the mark that
    // stays off.
    EXPECT_TRUE(app->press(AppDelegate::loginItemId));
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].message, "Login item failed");
    EXPECT_EQ(dialogs.shown[0].informative, "Permission denied");
    EXPECT_EQ(app->item(AppDelegate::loginItemId)->checked, false);
}

TEST_F(Menu, TheDictationItemsReachTheWindowManager) {
    launchWithWindow(alpha);
    // Stores one decision with the launched origin as its key, so the reset has something to
    // remove.
    defaults.set(voice::MicrophoneConsent::decisionsKey, {{alpha, true}});
    EXPECT_TRUE(app->press(MainMenu::resetMicrophoneItemId));
    // The reset leaves an empty object rather than removing the key. It also works without a key
    // window, as none was presented.
    EXPECT_EQ(defaults.object(voice::MicrophoneConsent::decisionsKey), nlohmann::json::object());

    EXPECT_TRUE(app->press(MainMenu::superVoiceItemId));
    // The voice window is added after the existing page, so its page is expected at index 1.
    ASSERT_EQ(delegate->workspace().pages().size(), 2u);
    EXPECT_TRUE(delegate->workspace().pages()[1].view->isSuperVoice);
}

TEST_F(Menu, TheLoginItemShowsTheStateFoundAtLaunch) {
    // Set before create(), so the mark can come only from the entry's state and not from a press.
    loginItem.on = true;
    create();
    app->launch();
    EXPECT_EQ(app->item(AppDelegate::loginItemId)->checked, true);
}

TEST_F(Menu, CheckForUpdatesChecksOrRestartsAtOnceWhenAnUpdateIsStaged) {
    // Calls create() directly because launchWithWindow() cannot pass a bundle to run from.
    create({"--ternhollow-origin", alpha}, homeFolder() / "Applications" / "Quillon.app");
    app->launch();
    ASSERT_EQ(app->terminations, 0);
    ASSERT_TRUE(delegate->updater().updates().busy());  // the launch's own check
    ASSERT_EQ(http.next()->request.url, build::updateManifestUrl);
    // A 404 ends the launch's check, so a busy updater after the press must come from the menu
    // item.
    http.next()->respond(404);
    loop.runUntilIdle();
    EXPECT_TRUE(app->press(AppDelegate::updateItemId));
    EXPECT_TRUE(delegate->updater().updates().busy());
    // With nothing staged the item only checks; no relaunch is started.
    EXPECT_TRUE(processes.started.empty());
    http.next()->respond(404);
    loop.runUntilIdle();

    // A staged update restarts now instead of checking, without waiting for the windows.
    delegate->updater().updates().installed("9.9.9");
    EXPECT_TRUE(app->press(AppDelegate::updateItemId));
    ASSERT_EQ(processes.started.size(), 1u);
    // The restart is handed to a shell process, and the application then terminates, once.
    EXPECT_EQ(processes.started[0].executable, "/bin/sh");
    EXPECT_EQ(app->terminations, 1);
}

}  // namespace
