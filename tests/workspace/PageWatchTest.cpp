/*
 * Checks how hung pages are noticed and what is done about them, on a manual loop where time moves
 * only when a test advances it. PageWatchTest drives PageWatch alone: a tick sends a trivial
 * script to a page as a probe, an answer clears it, and silence leads to a report with the seconds
 * waited. Unresponsive runs the same ticks through the window manager, which ends the page's web
 * process, records an event and reloads the page. Probes pile up in the fake view's scripts queue,
 * so tests answer them by resolving its front entry.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "WatchFixture.h"
#include "base/Error.h"
#include "diagnostics/NativeDiagnostics.h"

namespace {

using nlohmann::json;
using testing_support::FakeWebView;
using workspace::PageWatch;
using workspace::WorkspaceWebView;
using namespace workspace_test;

const std::string alpha = "https://alpha.example";

// The watch over pages the test makes, with what it reported.
class PageWatchTest : public testing::Test {
protected:
    // Copies share the same fake and view through their pointers, so a Watched copied into the
    // pages vector still refers to one page.
    struct Watched {
        std::shared_ptr<FakeWebView> fake = std::make_shared<FakeWebView>(platform::WebViewConfiguration{});
        std::shared_ptr<WorkspaceWebView> view = std::make_shared<WorkspaceWebView>(fake);
        bool watchable = true;
    };

    // The list is built afresh from pages on each call, so a test can add a page or flip watchable
    // between two ticks and the watch sees it.
    PageWatch watch{[this] {
                        std::vector<PageWatch::Page> list;
                        for (const auto& page : pages) list.push_back({page.view, page.watchable});
                        return list;
                    },
                    [this](const std::shared_ptr<WorkspaceWebView>& view, base::Seconds waited) {
                        reports.emplace_back(view.get(), waited.count());
                    }};

    // Answers the outstanding probes of `page` from the oldest on.
    void answer(Watched& page) {
        ASSERT_FALSE(page.fake->scripts.empty());
        // Resolving alone is not enough: runUntilIdle lets the loop deliver the result to the
        // watch before the test goes on.
        page.fake->scripts.front().result.resolve(0);
        page.fake->scripts.pop_front();
        loop.runUntilIdle();
    }
    // Counts the probes still queued in the fake, not all that were ever sent, as answer() removes
    // the ones it resolves.
    std::size_t probesSent(const Watched& page) const { return page.fake->scripts.size(); }

    testing_support::ManualLoop loop;
    std::vector<Watched> pages{Watched{}};
    std::vector<std::pair<const WorkspaceWebView*, double>> reports;
};

TEST_F(PageWatchTest, APageThatAnswersEveryThreeSecondsIsNeverReported) {
    watch.start();
    watch.start();  // a second start keeps the one tick
    for (int tick = 0; tick < 20; ++tick) {
        loop.advance(PageWatch::interval);
        ASSERT_EQ(probesSent(pages[0]), 1u) << tick;
        EXPECT_EQ(pages[0].fake->scripts.front().source, "0");
        answer(pages[0]);
    }
    EXPECT_TRUE(reports.empty());

    // An answer that is a script error counts as well.
    loop.advance(PageWatch::interval);
    // The queue is cleared by hand, so the one probe counted after the next tick must be new. It
    // could not have gone out if the rejection had left the old probe pending.
    pages[0].fake->scripts.front().result.reject(base::Error("WebView", 1, "no"));
    pages[0].fake->scripts.clear();
    loop.advance(PageWatch::interval);
    EXPECT_EQ(probesSent(pages[0]), 1u);
    // The fourth of these ticks is 12 seconds after the probe and reports it. The fifth must not
    // report the same silence again.
    for (int tick = 0; tick < 5; ++tick) loop.advance(PageWatch::interval);
    EXPECT_EQ(reports.size(), 1u);  // that last probe was never answered
}

TEST_F(PageWatchTest, ASilentPageIsReportedOnceAtTheFirstTickTenSecondsAfterItsProbe) {
    watch.start();
    loop.advance(PageWatch::interval);  // the probe goes out
    // Three more ticks make 9 seconds since the probe, still under the ten-second limit. The next
    // one makes 12, and that is the wait reported, not 10.
    for (int tick = 0; tick < 3; ++tick) loop.advance(PageWatch::interval);
    EXPECT_TRUE(reports.empty());
    loop.advance(PageWatch::interval);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, pages[0].view.get());
    EXPECT_DOUBLE_EQ(reports[0].second, 12.0);
    // No further probe went out while the first was pending, nor on the tick that reported it.
    EXPECT_EQ(probesSent(pages[0]), 1u);

    // The next pass sends a fresh probe; the old one's late answer does not clear it.
    loop.advance(PageWatch::interval);
    EXPECT_EQ(probesSent(pages[0]), 2u);
    // This resolves the oldest script, the probe already given up on. If its answer counted for
    // the fresh one, a page that is still stuck would look alive.
    answer(pages[0]);
    EXPECT_TRUE(watch.probing(*pages[0].view));
    answer(pages[0]);
    EXPECT_FALSE(watch.probing(*pages[0].view));
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(PageWatchTest, APageThatIsSkippedLosesItsProbeAndALoadingPageIsNeverProbed) {
    pages.push_back(Watched{});
    pages[1].fake->loading = true;
    watch.start();
    loop.advance(PageWatch::interval);
    EXPECT_EQ(probesSent(pages[0]), 1u);
    EXPECT_EQ(probesSent(pages[1]), 0u);

    // Minimised or under a sheet while its probe is out: never reported, however long.
    pages[0].watchable = false;
    // Ten ticks are 30 seconds, far past the limit, so only the dropped probe explains the missing
    // report.
    for (int tick = 0; tick < 10; ++tick) loop.advance(PageWatch::interval);
    EXPECT_FALSE(watch.probing(*pages[0].view));
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(probesSent(pages[1]), 0u);

    // Watched again, its count starts afresh with a new probe.
    pages[0].watchable = true;
    loop.advance(PageWatch::interval);
    // Two, because the dropped probe was never answered and still sits in the fake's queue beside
    // the new one.
    EXPECT_EQ(probesSent(pages[0]), 2u);
    for (int tick = 0; tick < 3; ++tick) loop.advance(PageWatch::interval);
    EXPECT_TRUE(reports.empty());
    loop.advance(PageWatch::interval);
    EXPECT_EQ(reports.size(), 1u);
}

// --- The window manager's reaction -------------------------------------------------------------

class Unresponsive : public WatchFixture {
protected:
    std::shared_ptr<WorkspaceWebView> loadedPage() {
        saveStacks({alpha});
        windows = makeWatched();
        auto shown = windows->openStack(url(alpha), false, false);
        // The load has to be completed, since a loading page is not probed and hang() would then
        // have no effect.
        view(0).completeLoad(alpha + "/workspace/");
        return shown;
    }
    // Lets the page's probes go unanswered until it is reported.
    void hang() {
        // One tick sends the probe and four more bring the wait to 12 seconds, past the limit.
        for (int tick = 0; tick < 5; ++tick) loop.advance(PageWatch::interval);
    }
    json events() { return windows->diagnostics().snapshot(url(alpha)); }

    std::shared_ptr<workspace::WorkspaceWindows> windows;
};

TEST_F(Unresponsive, AHungPageHasItsProcessEndedThenIsRecordedWithTheWaitAndReloaded) {
    auto shown = loadedPage();
    hang();
    // Only the end of the process has been requested so far. The wait is kept in unresponsiveFor
    // until the termination is signalled, and the record and the reload follow from that signal.
    EXPECT_EQ(view(0).terminations, 1);
    ASSERT_TRUE(shown->unresponsiveFor);
    EXPECT_DOUBLE_EQ(shown->unresponsiveFor->count(), 12.0);
    EXPECT_EQ(view(0).reloads, 0);
    EXPECT_TRUE(events().empty());

    // Plays the signal that follows the requested end. With a wait stored on the view, it is
    // recorded as a missed deadline: 12.0 seconds become 12000 ms.
    view(0).terminate(platform::WebProcessTermination::terminatedByApi);
    EXPECT_EQ(view(0).reloads, 1);
    EXPECT_FALSE(shown->unresponsiveFor);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0]["event"], "web_process_terminated");
    EXPECT_EQ(events()[0]["reason"], "deadline");
    EXPECT_EQ(events()[0]["duration_ms"], 12000);
    EXPECT_EQ(events()[0]["microphone_active"], false);
}

TEST_F(Unresponsive, WithoutAProcessToEndThePageIsRecordedAndReloadedAtOnce) {
    auto shown = loadedPage();
    // With no process running there is no termination signal to wait for, so the record and the
    // reload must come from the reporting tick itself.
    view(0).webProcessRunning = false;
    hang();
    EXPECT_EQ(view(0).reloads, 1);
    EXPECT_FALSE(shown->unresponsiveFor);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0]["duration_ms"], 12000);
}

TEST_F(Unresponsive, APageUnderASheetOrInAMinimisedWindowIsLeftAlone) {
    loadedPage();
    platform::Alert sheet;
    sheet.message = "Leave?";
    dialogs.alert(&window(0), sheet, [](platform::AlertAnswer) {});
    hang();
    // Ten ticks in all. The empty script queue shows that the page was not even probed, rather
    // than probed and forgiven.
    hang();
    EXPECT_TRUE(view(0).scripts.empty());

    // The sheet must go first, or it would still be the reason for the silence and the minimised
    // window would go untested.
    dialogs.dismiss(dialogs.open.front().id);
    window(0).minimize();
    hang();
    EXPECT_TRUE(view(0).scripts.empty());
    EXPECT_EQ(view(0).terminations, 0);
}

TEST_F(Unresponsive, ACrashIsRecordedWithoutADeadlineAndWithTheLastCaptureState) {
    auto shown = loadedPage();
    // Stores the capture state last seen for this stack, which the event must carry although the
    // page itself is gone by then.
    windows->diagnostics().saw(url(alpha), true);
    view(0).terminate(platform::WebProcessTermination::crashed);
    EXPECT_EQ(view(0).reloads, 1);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0]["microphone_active"], true);
    // Nothing was waited for, so the event has neither reason nor duration. That is how a reader
    // tells a crash from a hang that was ended.
    EXPECT_FALSE(events()[0].contains("reason"));
    EXPECT_FALSE(events()[0].contains("duration_ms"));

    // An auxiliary view's end is not recorded, but it reloads too.
    auto child = windows->open(std::nullopt, url(alpha), std::nullopt, false, shown);
    fakeOf(*child).terminate(platform::WebProcessTermination::crashed);
    EXPECT_EQ(fakeOf(*child).reloads, 1);
    EXPECT_EQ(events().size(), 1u);
}

}  // namespace
