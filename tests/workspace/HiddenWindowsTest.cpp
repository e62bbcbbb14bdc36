#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "support/FakeApplication.h"
#include "support/ManualLoop.h"
#include "workspace/HiddenWindows.h"

namespace {

using testing_support::FakeWindow;

// Four windows a, b, c, d opened in that order, each taking the focus as it opens; every step
// below is the user's or the window manager's. The presents of the restore are read from the
// focus each one takes.
struct Case {
    const char* name;
    std::vector<std::string> steps;  // "focus x", "minimize x" (Ctrl+M), "hide", "back x" (from the panel), "close x"
    std::string front;               // the current window when the windows are brought back; "" for none
    bool restored;
    std::string presented;           // in order
    std::string minimized;           // afterwards
};

class HiddenWindowsCase : public testing::TestWithParam<Case> {};

TEST_P(HiddenWindowsCase, BringsBackWhatHideHidInTheOrderTheyWereUsed) {
    testing_support::ManualLoop loop;
    testing_support::FakeApplication app;
    workspace::HiddenWindows hidden;
    std::map<char, std::unique_ptr<platform::Window>> windows;
    std::string presented;
    for (char name : std::string("abcd")) {
        auto window = app.makeWindow();
        auto* raw = window.get();
        window->activeChanged = [&hidden, &presented, raw, name](bool active) {
            if (!active) return;
            presented += name;
            hidden.activated(*raw);
        };
        window->minimizedChanged = [&hidden, raw](bool minimized) {
            if (minimized) {
                hidden.minimized(*raw);
            } else {
                hidden.unminimized(*raw);
            }
        };
        window->closed = [&hidden, raw] { hidden.closed(*raw); };
        hidden.opened(*window);
        window->present();
        windows[name] = std::move(window);
    }
    auto fake = [&](char name) -> FakeWindow& { return static_cast<FakeWindow&>(*windows.at(name)); };
    for (const auto& step : GetParam().steps) {
        std::istringstream words(step);
        std::string verb;
        char name = 0;
        words >> verb >> name;
        if (verb == "hide") {
            hidden.hide();
        } else if (verb == "focus" || verb == "back") {
            fake(name).present();
        } else if (verb == "minimize") {
            fake(name).minimize();
        } else if (verb == "close") {
            windows.at(name)->close();
            windows.erase(name);
        }
    }
    presented.clear();
    platform::Window* front = GetParam().front.empty() ? nullptr : windows.at(GetParam().front[0]).get();
    EXPECT_EQ(hidden.restore(front), GetParam().restored);
    EXPECT_EQ(presented, GetParam().presented);
    std::string minimized;
    for (const auto& [name, window] : windows) {
        if (window->isMinimized()) minimized += name;
    }
    EXPECT_EQ(minimized, GetParam().minimized);
    // Everything came back: a second request has nothing left to bring.
    EXPECT_FALSE(hidden.restore(front));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HiddenWindowsCase,
    testing::Values(
        Case{"allInTheOrderUsedCurrentInFront", {"focus b", "hide"}, "c", true, "adbc", ""},
        Case{"theTopOneInFrontWithoutACurrent", {"focus b", "hide"}, "", true, "acdb", ""},
        Case{"aWindowMinimisedByItselfStays", {"minimize c", "hide"}, "b", true, "adb", "c"},
        Case{"aCurrentMinimisedByItselfStaysAndTheTopHiddenLeads", {"minimize d", "hide"}, "d", true, "abc", "d"},
        Case{"oneBroughtBackFromThePanelLeadsTheRestBack", {"hide", "back b"}, "b", true, "acdb", ""},
        Case{"oneBroughtBackAndMinimisedAgainStays", {"hide", "back b", "minimize b"}, "b", true, "acd", "b"},
        Case{"aSecondHideTakesTheOneBroughtBackToo", {"hide", "back b", "hide"}, "a", true, "cdba", ""},
        Case{"aWindowClosedWhileHiddenIsForgotten", {"hide", "close c"}, "", true, "abd", ""},
        Case{"nothingHiddenNothingPresented", {"minimize a"}, "a", false, "", "a"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A window whose window manager takes its time: a present reaches the screen (back from
// minimised, with the focus) and a minimising is reported only when the test lets them arrive.
class SlowWindow : public FakeWindow {
public:
    SlowWindow(std::string& log, char name) : log_(log), name_(name) { shown = true; }
    void present() override { log_ += name_; }
    void minimize() override {}
    void arrive() { FakeWindow::present(); }
    void arriveMinimized() { FakeWindow::minimize(); }

private:
    std::string& log_;
    char name_;
};

class SlowWindows : public testing::Test {
protected:
    void SetUp() override {
        for (char name : std::string("abc")) {
            auto window = std::make_unique<SlowWindow>(asked, name);
            auto* raw = window.get();
            window->activeChanged = [this, raw](bool active) {
                if (active) hidden.activated(*raw);
            };
            window->minimizedChanged = [this, raw](bool minimized) {
                if (minimized) {
                    hidden.minimized(*raw);
                } else {
                    hidden.unminimized(*raw);
                }
            };
            hidden.opened(*window);
            windows.push_back(std::move(window));
        }
    }

    testing_support::ManualLoop loop;
    workspace::HiddenWindows hidden;
    std::string asked;  // the presents, in order
    std::vector<std::unique_ptr<SlowWindow>> windows;
};

TEST_F(SlowWindows, EachWindowComesBackOnceTheOneBeforeHasTheFocusOrItsTimeIsUp) {
    hidden.hide();
    for (auto& window : windows) window->arriveMinimized();
    ASSERT_TRUE(hidden.restore(windows[2].get()));
    EXPECT_EQ(asked, "a") << "one at a time";
    windows[0]->arrive();
    EXPECT_EQ(asked, "ab");
    // b never takes the focus; c is brought back all the same once b's time is up.
    loop.advance(workspace::HiddenWindows::presentLimit / 2);
    EXPECT_EQ(asked, "ab");
    loop.advance(workspace::HiddenWindows::presentLimit);
    EXPECT_EQ(asked, "abc");
    windows[2]->arrive();
    EXPECT_FALSE(hidden.any());
}

TEST_F(SlowWindows, TheFocusPassedAlongWindowsBeingMinimisedBringsNoneBack) {
    hidden.hide();
    // The window manager minimises a, gives the focus to b, minimises b, gives it to c, …
    windows[0]->arriveMinimized();
    windows[1]->setActive(true);
    windows[1]->setActive(false);
    windows[1]->arriveMinimized();
    windows[2]->setActive(true);
    windows[2]->setActive(false);
    // … and c's minimising is never reported: it came back before the application heard of it.
    ASSERT_TRUE(hidden.restore(nullptr));
    for (auto& window : windows) window->arrive();
    EXPECT_EQ(asked, "abc") << "every window came back, in the order they were used";
}

}  // namespace
