/*
 * Drives a WorkspaceWindows on fake dialogs and stored defaults to pin down microphone consent and
 * super voice windows. Pages are opened for saved stacks, ask() sends a consent request through
 * the manager, and each reply lands in one shared list that is checked as a running history. What
 * was remembered is read back from the defaults, apart from what was answered. Stacks have to be
 * saved before the manager is made, and the manager made before a page is opened or asks.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "voice/MicrophoneConsent.h"
#include "WindowsFixture.h"

namespace {

using nlohmann::json;
using testing::ElementsAre;
using testing::IsEmpty;
using voice::MicrophoneConsent;
using workspace::WorkspaceWindows;
using namespace workspace_test;

const std::string alpha = "https://alpha.example";
const std::string beta = "https://beta.example";

// A window manager with pages whose consent requests go through the real sheet on fake dialogs.
class DictationWindows : public WindowsFixture {
protected:
    // The page asks for its stack's consent as a start message would.
    void ask(const std::shared_ptr<workspace::WorkspaceWebView>& page) {
        // A page without an entry still asks, with no window for the sheet to sit on.
        auto* entry = pageEntry(page);
        windows->microphoneConsent().request(page.get(), *page->workspaceOrigin, entry ? entry->window.get() : nullptr,
                                             [] { return true; }, [this](bool allowed) { answers.push_back(allowed); });
    }
    // The pointer refers to an entry of the manager's page list, so use it at once, before a page
    // opens or closes.
    const WorkspaceWindows::Page* pageEntry(const std::shared_ptr<workspace::WorkspaceWebView>& page) {
        for (const auto& entry : windows->pages()) {
            if (entry.view == page) return &entry;
        }
        return nullptr;
    }
    // Nullopt means no decision was ever written; an empty object means the last one was removed.
    // The tests tell the two apart.
    std::optional<json> stored() { return defaults.object(MicrophoneConsent::decisionsKey); }

    std::shared_ptr<WorkspaceWindows> windows;
    // Grows over a whole test and is not cleared between steps, so each ElementsAre lists all
    // replies so far.
    std::vector<bool> answers;
};

// A request that ends because its page navigates, its window closes or the application terminates
// is answered with false exactly once, and that false is not stored as a decision.
TEST_F(DictationWindows, TheConsentSheetIsTheWindowsSheetAndEndsWithItsPage) {
    saveStacks({alpha, beta});
    windows = make();
    auto first = windows->openStack(url(alpha), false, false);
    auto second = windows->openStack(url(beta), false, false);

    ask(first);
    ASSERT_EQ(dialogs.open.size(), 1u);
    EXPECT_EQ(dialogs.openOn(window(0)), 1);
    EXPECT_EQ(dialogs.last()->alert->message, "Allow microphone for this stack?");

    // A navigation of the page ends its request; one of another page leaves it alone.
    ask(second);
    // The second page navigates while the first page's sheet is still up. The single false is
    // therefore the second's, and window 0 keeps its sheet.
    fakeOf(*second).emit(platform::LoadEventKind::started, beta + "/other");
    EXPECT_THAT(answers, ElementsAre(false));
    EXPECT_EQ(dialogs.openOn(window(0)), 1);
    fakeOf(*first).emit(platform::LoadEventKind::started, alpha + "/workspace/next");
    EXPECT_THAT(answers, ElementsAre(false, false));
    EXPECT_THAT(dialogs.open, IsEmpty());
    EXPECT_THAT(windows->microphoneConsent().pending, IsEmpty());

    // Closing the window ends its request too; nothing is remembered either way.
    ask(first);
    window(0).userClose();
    EXPECT_THAT(answers, ElementsAre(false, false, false));
    EXPECT_THAT(dialogs.open, IsEmpty());
    EXPECT_FALSE(stored());

    ask(second);
    // Terminating answers the request still waiting, so its callback is not left hanging.
    windows->setTerminating(true);
    EXPECT_THAT(answers, ElementsAre(false, false, false, false));
    EXPECT_THAT(dialogs.open, IsEmpty());
    EXPECT_FALSE(stored());
}

TEST_F(DictationWindows, ResetForgetsTheCurrentStacksDecisionAndRefusesItsOpenRequest) {
    saveStacks({alpha, beta});
    defaults.set(MicrophoneConsent::decisionsKey, {{alpha, true}, {beta, true}});
    windows = make();
    // Of the stacks saved as alpha, beta, the selected one is beta, so its entry goes and alpha's
    // stays.
    windows->resetMicrophonePermission();  // no page: the selected stack
    EXPECT_EQ(stored(), (json{{alpha, true}}));

    auto page = windows->openStack(url(alpha), false, true);
    ask(page);
    EXPECT_THAT(answers, ElementsAre(true));  // remembered: no sheet
    EXPECT_THAT(dialogs.shown, IsEmpty());

    windows->resetMicrophonePermission();
    // Alpha's was the last decision left, so the stored object is now empty but still there. The
    // next request has to show a sheet again.
    EXPECT_EQ(stored(), json::object());
    ask(page);
    ASSERT_EQ(dialogs.open.size(), 1u);
    // Nothing is stored at this point; the reset acts on the open sheet alone and answers its
    // request with false.
    windows->resetMicrophonePermission();
    EXPECT_THAT(answers, ElementsAre(true, false));
    EXPECT_THAT(dialogs.open, IsEmpty());
    EXPECT_THAT(windows->microphoneConsent().pending, IsEmpty());
}

// With no saved stack and no page there is nothing to pick a decision by, so alpha's entry has to
// survive the reset.
TEST_F(DictationWindows, ResetWithNoCurrentStackDoesNothing) {
    defaults.set(MicrophoneConsent::decisionsKey, {{alpha, true}});
    windows = make();
    windows->resetMicrophonePermission();
    EXPECT_EQ(stored(), (json{{alpha, true}}));
}

TEST_F(DictationWindows, TheSuperVoiceWindowOpensOncePerStackAndIsRaisedAfterwards) {
    windows = make();
    windows->superVoiceWindow();  // no page, no stack, no try-out session
    EXPECT_TRUE(app.windows().empty());

    // Alpha is saved last here and is the selected one, the reverse of the order in the reset
    // test.
    saveStacks({beta, alpha});
    windows = make();
    windows->superVoiceWindow();  // the selected stack, without a page window
    ASSERT_EQ(windows->pages().size(), 1u);
    auto superVoice = windows->pages()[0].view;
    EXPECT_TRUE(superVoice->isSuperVoice);
    EXPECT_EQ(superVoice->workspaceOrigin, url(alpha));
    EXPECT_THAT(view(0).loadedUrls, ElementsAre(alpha + "/workspace/?super_voice=1"));
    // The title carries the host alone, without the scheme; the escape is a middle dot.
    EXPECT_EQ(window(0).titleText, "Super voice \u00b7 alpha.example");
    EXPECT_EQ(window(0).currentSize, WorkspaceWindows::superVoiceSize);
    EXPECT_EQ(window(0).presents, 1);

    // Shown again, it is raised, not opened twice.
    windows->superVoiceWindow();
    EXPECT_EQ(windows->pages().size(), 1u);
    EXPECT_EQ(window(0).presents, 2);

    // The current page of another stack gets a super voice window of its own.
    windows->openStack(url(beta), false, true);
    windows->superVoiceWindow();
    // In order: alpha's super voice window, beta's ordinary page, beta's super voice window. That
    // is why the new one is looked up at index 2.
    ASSERT_EQ(windows->pages().size(), 3u);
    EXPECT_TRUE(windows->pages()[2].view->isSuperVoice);
    EXPECT_EQ(windows->pages()[2].view->workspaceOrigin, url(beta));
    EXPECT_THAT(view(2).loadedUrls, ElementsAre(beta + "/workspace/?super_voice=1"));
    // Still 2 from the raise above: opening beta's window must not raise alpha's.
    EXPECT_EQ(window(0).presents, 2);
}

// No stack is saved, as at the start of the test above where nothing opened. The registered trial
// origin alone makes the difference.
TEST_F(DictationWindows, TheTryOutSessionsSuperVoiceWindow) {
    windows = make();
    windows->registerOrigin(trial());
    windows->superVoiceWindow();
    ASSERT_EQ(windows->pages().size(), 1u);
    EXPECT_TRUE(windows->pages()[0].view->isSuperVoice);
    EXPECT_EQ(windows->pages()[0].view->workspaceOrigin, trial());
}

}  // namespace
