// Find on page: what the bar shows for each search, stale results, and which window the menu's
// find actions reach.

#include "PageServicesFixture.h"
#include "workspace/FindBar.h"

namespace {

using namespace workspace_test;
using workspace::FindBar;

class FindBarFixture : public PageServicesFixture {
protected:
    void SetUp() override {
        windows = makeWithDesktop();
        page = openPage(*windows);
        // Find actions go to the active window only, so without this every test below would fail
        // for a reason that is hard to see.
        ASSERT_TRUE(window(0).isActive());
    }

    testing_support::FakeFindBar& bar() { return window(0).bar; }
    testing_support::FakeWebView& engine() { return fakeOf(*page); }

    // Settles the page script the bar ran, which must be `source`.
    void settleScript(const std::string& source, nlohmann::json value = nullptr) {
        ASSERT_FALSE(engine().scripts.empty());
        // The script is taken off the queue before it is resolved, since resolving may let the bar
        // queue another one.
        auto script = std::move(engine().scripts.front());
        engine().scripts.pop_front();
        EXPECT_EQ(script.source, source);
        script.result.resolve(std::move(value));
        // Whatever waits on the result runs on the loop, so the bar has reacted by the time this
        // returns.
        loop.runUntilIdle();
    }
    // Settles the oldest find step, which must search `text` in the given direction.
    void settleFind(const std::string& text, bool backwards, bool found) {
        ASSERT_FALSE(engine().findSteps.empty());
        auto step = std::move(engine().findSteps.front());
        engine().findSteps.pop_front();
        EXPECT_EQ(step.what, "find");
        EXPECT_EQ(step.text, text);
        EXPECT_EQ(step.options.backwards, backwards);
        // Both options are required of every step, whichever action started it.
        EXPECT_TRUE(step.options.caseInsensitive);
        EXPECT_TRUE(step.options.wrapAround);
        step.found.resolve(found);
        loop.runUntilIdle();
    }

    std::shared_ptr<workspace::WorkspaceWindows> windows;
    std::shared_ptr<workspace::WorkspaceWebView> page;
};

// Each edit first clears the page's selection, so the search does not carry on from the previous
// match.
TEST_F(FindBarFixture, EveryEditSearchesFromTheTopAndTheStatusFollowsTheText) {
    windows->findOnPage();
    EXPECT_TRUE(bar().shown);
    bar().type("pear");
    settleScript(FindBar::clearSelectionScript);
    settleFind("pear", false, false);
    EXPECT_EQ(bar().statusText, "No matches");

    bar().type("pea");
    settleScript(FindBar::clearSelectionScript);
    settleFind("pea", false, true);
    // A match shows no text of its own; it only removes the "No matches" left by the search for
    // pear.
    EXPECT_EQ(bar().statusText, "");

    bar().type("");
    settleScript(FindBar::clearSelectionScript);
    // Emptying the field still clears the selection but must not search for an empty string.
    EXPECT_TRUE(engine().findSteps.empty());
    EXPECT_EQ(bar().statusText, "");
}

TEST_F(FindBarFixture, AResultForAnOlderTextIsDropped) {
    windows->findOnPage();
    bar().type("kiwi");
    settleScript(FindBar::clearSelectionScript);
    // The search for kiwi is still unanswered when the text changes, so two steps are now waiting,
    // oldest first.
    bar().type("kiw");
    settleScript(FindBar::clearSelectionScript);
    // Not found would normally show "No matches", but the field already says kiw, so the status
    // has to stay empty.
    settleFind("kiwi", false, false);
    EXPECT_EQ(bar().statusText, "");
    settleFind("kiw", false, true);
    EXPECT_EQ(bar().statusText, "");
}

TEST_F(FindBarFixture, ReturnStepsForwardShiftReturnBackAndEscapeHidesKeepingTheText) {
    windows->findOnPage();
    // Written straight into the field, without the edit that type() makes, so the first step
    // waiting is the one Return starts.
    bar().field = "fig";
    bar().pressReturn();
    settleFind("fig", false, true);
    bar().pressReturn(true);
    settleFind("fig", true, true);
    // Set by hand because the last search matched; otherwise the check after Escape would pass
    // without anything being cleared.
    bar().statusText = "No matches";
    bar().pressEscape();
    EXPECT_FALSE(bar().shown);
    EXPECT_EQ(bar().statusText, "");

    // Next match on a hidden bar shows it and searches with the text left from before.
    const int shows = bar().shows;
    // One call both shows the bar and searches backwards, with fig still in the field from before
    // Escape.
    windows->findPrevious();
    EXPECT_TRUE(bar().shown);
    EXPECT_EQ(bar().shows, shows + 1);
    settleFind("fig", true, false);
    EXPECT_EQ(bar().statusText, "No matches");
    windows->findNext();
    EXPECT_EQ(bar().shows, shows + 1);  // already shown
    settleFind("fig", false, true);
}

TEST_F(FindBarFixture, UseSelectionOpensTheBarWithTheSelectedTextOnly) {
    // An empty selection, null and a value that is not a string all leave the bar hidden.
    for (const nlohmann::json& answer : {nlohmann::json(""), nlohmann::json(nullptr), nlohmann::json(3)}) {
        windows->findSelection();
        settleScript(FindBar::selectionScript, answer);
        EXPECT_FALSE(bar().shown);
    }
    windows->findSelection();
    settleScript(FindBar::selectionScript, "plum");
    EXPECT_TRUE(bar().shown);
    EXPECT_EQ(bar().field, "plum");
    // The selected text is then searched like a typed one: selection cleared first, then a forward
    // step.
    settleScript(FindBar::clearSelectionScript);
    settleFind("plum", false, true);
}

TEST_F(FindBarFixture, ActionsReachOnlyTheActiveWindowAndAClosedOnesResultIsIgnored) {
    // With no active window the actions do nothing; they do not fall back to the only window there
    // is.
    window(0).setActive(false);
    windows->findOnPage();
    windows->findNext();
    EXPECT_FALSE(bar().shown);
    EXPECT_TRUE(engine().findSteps.empty());

    window(0).setActive(true);
    windows->findOnPage();
    bar().field = "late";
    bar().pressReturn();
    // Closes the window with a step still unanswered. The fixture's own pointer keeps the page
    // alive, so the step can be resolved afterwards.
    window(0).userClose();
    loop.runUntilIdle();
    // The page answers after its window is gone.
    engine().findSteps.front().found.resolve(false);
    // Runs whatever the late answer set off; it must get through this without the closed window's
    // bar.
    loop.runUntilIdle();
    EXPECT_TRUE(windows->pages().empty());
}

}  // namespace
