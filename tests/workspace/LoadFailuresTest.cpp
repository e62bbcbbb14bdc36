/*
 * Drives fake web views through loads that fail and checks what the windows make of it: an error
 * page with an address to retry, or nothing when the load was cancelled or stopped by policy. The
 * parameterized test plays one failure per row and compares both the page's text and the failed
 * address kept by startup(). That address is state shared with later steps: a cancelled load must
 * leave it alone, and a reload goes to it. The last test checks that a page asking to close takes
 * its own window with it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "WatchFixture.h"

namespace {

using platform::LoadErrorKind;
using platform::LoadEventKind;
using namespace workspace_test;

const std::string alpha = "https://alpha.example";
const std::string page = alpha + "/workspace/";

struct FailureCase {
    const char* name;
    platform::LoadEventKind when;  // how far the load got before it failed
    std::string failing;
    LoadErrorKind kind;
    std::optional<std::string> retry;  // the address of the error page; none: no page at all
};

class LoadFailure : public WatchFixture, public testing::WithParamInterface<FailureCase> {};

TEST_P(LoadFailure, ShowsTheErrorPageWithTheAddressToRetryOrNothing) {
    const auto& c = GetParam();
    saveStacks({alpha});
    initialPath = offline();
    auto windows = makeWatched();
    auto shown = windows->openStack(url(alpha), false, false);
    loop.runUntilIdle();
    view(0).emit(LoadEventKind::started, page);
    // The started event is emitted for all rows and the commit only for those that fail after it,
    // so failLoad is reached from both stages.
    if (c.when == LoadEventKind::committed) view(0).emit(LoadEventKind::committed, page);
    view(0).failLoad(c.failing, c.kind, "The Internet connection appears to be offline.", "soup-error 7");

    // The overlay goes in every case.
    EXPECT_FALSE(window(0).overlay);
    EXPECT_EQ(windows->startup().failedUrl(*shown), c.retry ? std::optional(url(*c.retry)) : std::nullopt);
    if (!c.retry) {
        EXPECT_TRUE(view(0).loadedHtml.empty());
        return;
    }
    ASSERT_EQ(view(0).loadedHtml.size(), 1u);
    EXPECT_EQ(view(0).loadedHtml[0].second, "");
    const std::string& html = view(0).loadedHtml[0].first;
    // One unbroken match pins the order of message, address, error code and network state. The
    // address is the one to retry, which differs from the failing one when that was empty.
    EXPECT_THAT(html, testing::HasSubstr("<h1>Quillon could not load</h1><p>The Internet connection appears to be "
                                         "offline.</p>\n<dl><dt>Address</dt><dd>" +
                                         *c.retry + "</dd><dt>Error</dt><dd>soup-error 7</dd>\n<dt>Network</dt>"
                                                    "<dd>offline</dd></dl>"));
    EXPECT_THAT(html, testing::HasSubstr("<a href=\"" + *c.retry + "\">Retry</a> or press Ctrl+R."));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadFailure,
    testing::Values(
        FailureCase{"offline", LoadEventKind::started, page + "?session=1", LoadErrorKind::network, page + "?session=1"},
        FailureCase{"afterCommit", LoadEventKind::committed, page, LoadErrorKind::other, page},
        FailureCase{"untrusted", LoadEventKind::started, alpha + "/login", LoadErrorKind::tls, alpha + "/login"},
        // Without a failing address the page retries the stack's workspace page.
        FailureCase{"noAddress", LoadEventKind::started, "", LoadErrorKind::network, page},
        FailureCase{"cancelled", LoadEventKind::started, page, LoadErrorKind::cancelled, std::nullopt},
        FailureCase{"becameADownload", LoadEventKind::committed, page, LoadErrorKind::interruptedByPolicy,
                    std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WatchFixture, ACancelledLoadKeepsAnEarlierErrorPageOnTheFailedList) {
    saveStacks({alpha});
    auto windows = makeWatched();
    auto shown = windows->openStack(url(alpha), false, false);
    view(0).failLoad(page, LoadErrorKind::network);
    // The second failure must neither clear the address recorded by the first nor load another
    // page, hence the count of one below.
    view(0).failLoad(page, LoadErrorKind::cancelled);
    EXPECT_EQ(windows->startup().failedUrl(*shown), url(page));
    EXPECT_EQ(view(0).loadedHtml.size(), 1u);
}

TEST_F(WatchFixture, ReloadingTheErrorPageTriesItsAddressAgain) {
    saveStacks({alpha});
    auto windows = makeWatched();
    windows->openStack(url(alpha), false, false);
    view(0).completeLoad(page);
    windows->reload();
    EXPECT_EQ(view(0).reloads, 1);

    view(0).failLoad(page + "?session=2", LoadErrorKind::network);
    // Emptied so that the next check sees only what the reload loads. With a failed address on
    // record, reload loads that address, its query included, and the view's own reload count stays
    // at 1.
    view(0).loadedUrls.clear();
    windows->reload();
    EXPECT_THAT(view(0).loadedUrls, testing::ElementsAre(page + "?session=2"));
    EXPECT_EQ(view(0).reloads, 1);
}

TEST_F(WatchFixture, APageThatClosesItselfClosesItsWindow) {
    saveStacks({alpha});
    auto windows = makeWatched();
    auto shown = windows->openStack(url(alpha), false, false);
    auto child = windows->open(std::nullopt, url(alpha), std::nullopt, false, shown);
    // The child's window has index 1, after the main one at 0. Closing it empties the auxiliary
    // list, and the main page then closes through its own request.
    fakeOf(*child).requestClose();
    EXPECT_TRUE(window(1).closedFlag);
    EXPECT_TRUE(windows->auxiliaries().empty());
    view(0).requestClose();
    EXPECT_TRUE(window(0).closedFlag);
    EXPECT_TRUE(windows->pages().empty());
}

}  // namespace
