/*
 * Runs a microphone consent request through the GTK dialogs and judges it from the outside, by the
 * sheet's widgets, the answers handed back and what is stored afterwards. The fixture saves one
 * stack and puts one window on screen, and ask() sends a request for that stack and finds the
 * sheet. One test follows the request to a remembered permission, the other through a closed
 * window to a cancellation.
 */
#include "GuiTestSupport.h"
#include "base/Defaults.h"
#include "platform/gtk/GtkDialogs.h"
#include "platform/gtk/GtkWorkspaceWindow.h"
#include "support/TestUrl.h"
#include "voice/MicrophoneConsent.h"
#include "workspace/SavedStacks.h"

namespace {

using namespace gui_test;
using testing_support::url;
using voice::MicrophoneConsent;

// The consent sheet as the real dialogs show it on a real window.
class ConsentSheet : public ApplicationTest {
protected:
    void SetUp() override {
        ApplicationTest::SetUp();
        defaults = std::make_unique<base::Defaults>(home->configHome() / "Quillon" / "defaults.json");
        stacks = std::make_unique<workspace::SavedStacks>(*defaults);
        stacks->add(url("https://stack.example"));
        consent = std::make_unique<MicrophoneConsent>(*stacks, &dialogs);
        window = host->makeWindow();
        window->setSize({700, 500});
        window->present();
        ASSERT_TRUE(waitUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(platform::gtk::gtkWindowOf(*window))); },
                              "the window on screen"));
    }

    void TearDown() override {
        // The consent object was built on the stacks and the dialogs, which live until the fixture
        // is destroyed, so it goes first. The window must go before the base class resets the host
        // that made it.
        consent.reset();
        window.reset();
        ApplicationTest::TearDown();
    }

    // Asks for the stack and gives the sheet once it is on screen.
    GtkWindow* ask() {
        // The address of page identifies the request; cancel() is later given the same address.
        consent->request(&page, url("https://stack.example"), window.get(), [] { return true; },
                         [this](bool allowed) { answers.push_back(allowed); });
        GtkWindow* sheet = nullptr;
        EXPECT_TRUE(waitUntil(
            [&] {
                for (GtkWindow* w : toplevels()) {
                    // The sheet is recognised only as a mapped toplevel other than the test
                    // window, so no further window may be on screen here. The result stays null
                    // when the wait fails, which callers assert.
                    if (w != platform::gtk::gtkWindowOf(*window) && gtk_widget_get_mapped(GTK_WIDGET(w))) sheet = w;
                }
                return sheet != nullptr;
            },
            "the sheet on screen"));
        return sheet;
    }

    platform::gtk::GtkDialogs dialogs;
    std::unique_ptr<base::Defaults> defaults;
    std::unique_ptr<workspace::SavedStacks> stacks;
    std::unique_ptr<MicrophoneConsent> consent;
    std::unique_ptr<platform::Window> window;
    std::vector<bool> answers;
    int page = 0;
};

TEST_F(ConsentSheet, IsAttachedToItsWindowAndItsFirstButtonAllows) {
    GtkWindow* sheet = ask();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(gtk_window_get_transient_for(sheet), platform::gtk::gtkWindowOf(*window));
    EXPECT_TRUE(gtk_window_get_modal(sheet));
    EXPECT_EQ(dialogs.openOn(*window), 1);
    EXPECT_TRUE(findLabel(GTK_WIDGET(sheet), "Allow microphone for this stack?"));
    EXPECT_TRUE(findButton(GTK_WIDGET(sheet), "Don\u2019t Allow"));

    gtk_widget_activate(findButton(GTK_WIDGET(sheet), "Allow and Remember"));
    ASSERT_TRUE(waitUntil([&] { return !answers.empty(); }, "the answer"));
    EXPECT_EQ(answers, std::vector<bool>{true});
    EXPECT_EQ(dialogs.openOn(*window), 0);
    EXPECT_TRUE(consent->allows(url("https://stack.example")));
}

TEST_F(ConsentSheet, GoesWithItsWindowWithoutARefusalAndIsDismissedByCancel) {
    ASSERT_TRUE(ask());
    window->close();
    drain();
    // Closing the window takes the sheet away but answers nothing: the request stays pending until
    // cancel() answers it with false.
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(consent->pending.size(), 1u);
    consent->cancel(&page);
    EXPECT_EQ(answers, std::vector<bool>{false});
    // The false from a cancellation is not stored as a decision.
    EXPECT_FALSE(defaults->value(MicrophoneConsent::decisionsKey));
}

}  // namespace
