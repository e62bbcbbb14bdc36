/*
 * Checks work that is put off until the application's first frame, using a fake application that
 * holds the frame back and a loop whose clock the tests move by hand. Once started, the work is
 * set off by whichever comes first: the frame, the time limit or a direct request. The tests then
 * let the remaining triggers happen too, to show that nothing runs twice.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/AfterFirstFrame.h"
#include "support/FakeApplication.h"
#include "support/ManualLoop.h"

namespace {

using shell::AfterFirstFrame;
using testing::ElementsAre;

class AfterFirstFrameTest : public testing::Test {
protected:
    AfterFirstFrameTest() { app.holdFirstFrame = true; }

    // The second task adds a third while the list is being run, and that one must still run in the
    // same pass.
    void addTasks(AfterFirstFrame& work) {
        work.add([this] { ran.push_back("first"); });
        work.add([this, &work] {
            ran.push_back("second");
            work.add([this] { ran.push_back("added while running"); });
        });
    }

    testing_support::ManualLoop loop;
    testing_support::FakeApplication app;
    std::vector<std::string> ran;
};

TEST_F(AfterFirstFrameTest, WorkWaitsForTheFirstFrameAndRunsOnceInOrder) {
    AfterFirstFrame work(app);
    addTasks(work);
    work.start();
    loop.advance(AfterFirstFrame::limit / 2);
    EXPECT_TRUE(ran.empty());

    app.drawFirstFrame();
    EXPECT_THAT(ran, ElementsAre("first", "second", "added while running"));
    EXPECT_TRUE(work.done());
    work.add([this] { ran.push_back("later"); });  // past the frame: at once
    EXPECT_EQ(ran.back(), "later");

    loop.advance(AfterFirstFrame::limit);  // the limit no longer runs anything
    work.runNow();
    // Three entries from addTasks() and "later" make four; neither the limit nor runNow() may
    // repeat one.
    EXPECT_EQ(ran.size(), 4u);
}

TEST_F(AfterFirstFrameTest, WithoutAFrameTheWorkRunsAtTheLimit) {
    AfterFirstFrame work(app);
    addTasks(work);
    loop.advance(AfterFirstFrame::limit * 2);  // not started: the launch has not opened its windows
    EXPECT_TRUE(ran.empty());

    work.start();
    // Stops a tenth of a second short and then crosses the limit. The time that passed before
    // start() must not count towards it.
    loop.advance(AfterFirstFrame::limit - base::Seconds(0.1));
    EXPECT_TRUE(ran.empty());
    loop.advance(base::Seconds(0.1));
    EXPECT_THAT(ran, ElementsAre("first", "second", "added while running"));
    app.drawFirstFrame();
    EXPECT_EQ(ran.size(), 3u);
}

TEST_F(AfterFirstFrameTest, WorkNeededSoonerRunsAtOnceAndOnlyOnce) {
    AfterFirstFrame work(app);
    addTasks(work);
    work.start();
    work.runNow();
    EXPECT_THAT(ran, ElementsAre("first", "second", "added while running"));
    app.drawFirstFrame();
    loop.advance(AfterFirstFrame::limit);
    EXPECT_EQ(ran.size(), 3u);
}

TEST_F(AfterFirstFrameTest, WorkOfAnOwnerThatIsGoneNeverRuns) {
    {
        AfterFirstFrame work(app);
        addTasks(work);
        work.start();
    }
    // Both triggers come after the work was destroyed, so start() must leave nothing behind that
    // still calls into it.
    app.drawFirstFrame();
    loop.advance(AfterFirstFrame::limit);
    EXPECT_TRUE(ran.empty());
}

}  // namespace
