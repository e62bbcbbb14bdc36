// The page's alert, confirm, prompt and file chooser as native dialogs on its window, and its own
// media requests refused.

#include "PageServicesFixture.h"

namespace {

using namespace workspace_test;
using platform::ScriptDialogKind;

// One row of the table: the dialog a page raises, how the user reacts and what the page must get
// back. A row without a press closes the window, which has to answer the page too, because its
// script waits for a result.
struct PanelCase {
    std::string label;
    platform::ScriptDialog dialog;
    std::vector<std::string> buttons;  // what the alert offers
    std::optional<std::string> press;  // nothing: the window closes instead
    // Text put in the prompt's field along with the press. Left empty, the field keeps its
    // default, so promptDefault returns "draft".
    std::optional<std::string> typed;
    // Closing the window accepts an alert, which offers no choice, but refuses a confirm.
    bool accepted;
    std::string text;  // what the page receives with an accepted prompt
};

// GoogleTest finds this through argument-dependent lookup and prints the label when a row fails,
// instead of the raw bytes of the struct.
void PrintTo(const PanelCase& c, std::ostream* os) { *os << c.label; }

class PagePanelsCase : public PageServicesFixture, public testing::WithParamInterface<PanelCase> {};

TEST_P(PagePanelsCase, AnswerThePageOnceFromAnAlertOnItsWindow) {
    const auto& c = GetParam();
    auto windows = makeWithDesktop();
    auto page = openPage(*windows);
    auto outcome = fakeOf(*page).showDialog(c.dialog);
    // Showing the dialog must not answer the page yet, or the check after the press would prove
    // nothing about the press.
    ASSERT_FALSE(outcome->answered);
    ASSERT_NE(dialogs.last(), nullptr);
    EXPECT_EQ(dialogs.last()->parent, &window(0));
    const auto& alert = *dialogs.last()->alert;
    EXPECT_EQ(alert.message, c.dialog.message);
    EXPECT_TRUE(alert.informative.empty());
    EXPECT_EQ(alert.buttons, c.buttons);
    if (c.dialog.kind == ScriptDialogKind::prompt) {
        ASSERT_TRUE(alert.field);
        EXPECT_EQ(alert.field->text, c.dialog.defaultText);
        EXPECT_EQ(alert.field->width, 320);
    } else {
        EXPECT_FALSE(alert.field);
    }

    if (c.press) {
        ASSERT_TRUE(dialogs.press(*c.press, c.typed));
    } else {
        window(0).userClose();
    }
    ASSERT_TRUE(outcome->answered);
    EXPECT_EQ(outcome->accepted, c.accepted);
    EXPECT_EQ(outcome->text, c.text);
}

platform::ScriptDialog dialog(ScriptDialogKind kind, std::string message, std::string defaultText = "") {
    return {kind, std::move(message), std::move(defaultText)};
}

// An alert passes an empty button list, yet its dialog can still be pressed with OK. In
// promptCancel "x" is typed first and the page still receives empty text, because a refused prompt
// hands nothing over. promptEmptyIsText also ends with "", so only the accepted flag tells it from
// a cancelled prompt.
INSTANTIATE_TEST_SUITE_P(
    Table, PagePanelsCase,
    testing::Values(
        PanelCase{"alert", dialog(ScriptDialogKind::alert, "Saved."), {}, "OK", {}, true, ""},
        PanelCase{"alertWindowCloses", dialog(ScriptDialogKind::alert, "Saved."), {}, {}, {}, true, ""},
        PanelCase{"confirmOk", dialog(ScriptDialogKind::confirm, "Delete?"), {"OK", "Cancel"}, "OK", {}, true, ""},
        PanelCase{"confirmCancel", dialog(ScriptDialogKind::confirm, "Delete?"), {"OK", "Cancel"}, "Cancel", {}, false, ""},
        PanelCase{"confirmWindowCloses", dialog(ScriptDialogKind::confirm, "Delete?"), {"OK", "Cancel"}, {}, {}, false, ""},
        PanelCase{"promptDefault", dialog(ScriptDialogKind::prompt, "Name?", "draft"), {"OK", "Cancel"}, "OK", {}, true, "draft"},
        PanelCase{"promptTyped", dialog(ScriptDialogKind::prompt, "Name?", "draft"), {"OK", "Cancel"}, "OK", "final", true, "final"},
        PanelCase{"promptEmptyIsText", dialog(ScriptDialogKind::prompt, "Name?"), {"OK", "Cancel"}, "OK", {}, true, ""},
        PanelCase{"promptCancel", dialog(ScriptDialogKind::prompt, "Name?", "draft"), {"OK", "Cancel"}, "Cancel", "x", false, ""}),
    [](const testing::TestParamInfo<PanelCase>& info) { return info.param.label; });

// Unlike the kinds in the table, this one is answered by the time showDialog returns, and no
// dialog is put up.
TEST_F(PageServicesFixture, ABeforeUnloadQuestionLeavesThePageWithoutAsking) {
    auto windows = makeWithDesktop();
    auto page = openPage(*windows);
    auto outcome = fakeOf(*page).showDialog(dialog(ScriptDialogKind::beforeUnload, "Leave?"));
    EXPECT_TRUE(outcome->answered);
    EXPECT_TRUE(outcome->accepted);
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(PageServicesFixture, AFileInputGetsTheChosenPathsOrNothing) {
    auto windows = makeWithDesktop();
    auto page = openPage(*windows);
    // The flags are multiple and folders, in that order, as the checks on the dialog's files show.
    auto chosen = fakeOf(*page).openFileChooser({true, false});
    ASSERT_NE(dialogs.last(), nullptr);
    EXPECT_EQ(dialogs.last()->parent, &window(0));
    ASSERT_TRUE(dialogs.last()->files);
    EXPECT_TRUE(dialogs.last()->files->multiple);
    EXPECT_FALSE(dialogs.last()->files->folders);
    dialogs.choose(dialogs.last()->id, std::vector<std::filesystem::path>{"/tmp/a.txt", "/tmp/b.txt"});
    ASSERT_TRUE(chosen->has_value());
    // Two optionals are unwrapped: the outer one says that the page was answered, the inner one
    // holds the paths.
    EXPECT_EQ(**chosen, (std::vector<std::string>{"/tmp/a.txt", "/tmp/b.txt"}));

    auto folders = fakeOf(*page).openFileChooser({false, true});
    EXPECT_TRUE(dialogs.last()->files->folders);
    // Cancelling must still answer the page: the outer optional is filled while the inner one
    // stays empty.
    dialogs.choose(dialogs.last()->id, std::nullopt);
    ASSERT_TRUE(folders->has_value());
    EXPECT_EQ(**folders, std::nullopt);
}

TEST_F(PageServicesFixture, APagesOwnMicrophoneOrCameraRequestIsDeniedWithoutAPrompt) {
    auto windows = makeWithDesktop();
    auto page = openPage(*windows);
    // One request sets only the first flag and the other only the second, so a refusal that looked
    // at just one of them would fail here.
    for (const auto& request : {platform::PermissionRequest{platform::PermissionKind::mediaCapture, true, false},
                                platform::PermissionRequest{platform::PermissionKind::mediaCapture, false, true}}) {
        auto answer = fakeOf(*page).askPermission(request);
        ASSERT_TRUE(answer->has_value());
        EXPECT_FALSE(**answer);
    }
    EXPECT_TRUE(dialogs.open.empty());
}

}  // namespace
