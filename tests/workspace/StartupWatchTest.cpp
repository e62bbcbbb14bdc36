/*
 * Exercises the watch kept on a workspace page while it starts: the overlay with its running
 * count, the 25-second limit with its error page, and the reload when the network returns. The
 * tests play the browser engine by emitting load events and failures on fake views, move time with
 * a manual loop, and change the network path by hand. They then read the overlay, the loaded
 * addresses and HTML, and the address remembered as failed. Time passes only when a test advances
 * the loop, so each expected second is exact.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "WatchFixture.h"
#include "voice/MicrophoneConsent.h"

namespace {

using platform::LoadEventKind;
using platform::NetworkInterfaceKind;
using platform::NetworkPath;
using platform::NetworkPathStatus;
using workspace::StartupWatch;
using namespace workspace_test;

const std::string alpha = "https://alpha.example";
const std::string page = alpha + "/workspace/";

class StartupWatchTest : public WatchFixture {
protected:
    // A saved stack's window whose first load has started.
    std::shared_ptr<workspace::WorkspaceWebView> startPage() {
        saveStacks({alpha});
        windows = makeWatched();
        auto shown = windows->openStack(url(alpha), false, false);
        loop.runUntilIdle();  // the monitor's first report
        // The fake view reports nothing by itself; this event begins the start-up that the tests
        // time, so their counts run from here.
        view(0).emit(LoadEventKind::started, page);
        return shown;
    }

    // The overlay's detail line after each of the next `seconds` seconds; "-" once it is gone.
    std::vector<std::string> details(int seconds) {
        // Time moves before each reading, so entry 0 is the state after one second. Several tests
        // ignore the result and call this only to let seconds pass.
        std::vector<std::string> seen;
        for (int i = 0; i < seconds; ++i) {
            loop.advance(base::Seconds(1));
            seen.push_back(window(0).overlay ? window(0).overlay->detail : "-");
        }
        return seen;
    }

    // Held by the fixture so that the windows outlive startPage. As a member of the derived class
    // it is released before the members of WatchFixture.
    std::shared_ptr<workspace::WorkspaceWindows> windows;
};

TEST_F(StartupWatchTest, TheOverlayNamesTheHostAndShowsTheWaitFromTheThirdSecond) {
    startPage();
    ASSERT_TRUE(window(0).overlay);
    EXPECT_EQ(window(0).overlay->label, "Connecting to alpha.example\u2026");
    EXPECT_EQ(window(0).overlay->detail, "");
    // The first two readings stay empty, and the third brings both the count and the network.
    EXPECT_THAT(details(5), testing::ElementsAre("", "", "3s \u00b7 network: Ethernet", "4s \u00b7 network: Ethernet",
                                                 "5s \u00b7 network: Ethernet"));

    // The detail follows the network as it changes.
    network->setPath(offline());
    EXPECT_THAT(details(1), testing::ElementsAre("6s \u00b7 network: offline"));

    view(0).emit(LoadEventKind::committed, page);
    view(0).emit(LoadEventKind::finished, page);
    EXPECT_FALSE(window(0).overlay);
    // Six seconds have passed already, so these 30 reach second 36, well beyond the limit. A
    // finished load must therefore have ended the count as well as the overlay.
    EXPECT_THAT(details(30), testing::Each("-"));
    EXPECT_TRUE(view(0).loadedHtml.empty());
}

// A second started event in the middle of a start-up resets the count. After it 3 + 20 = 23
// seconds pass, which makes 28 since the first start: a limit still running from there would have
// fired at 25, while the new one has two seconds left.
TEST_F(StartupWatchTest, ANewStartReplacesTheOverlayAndCountsFromZero) {
    startPage();
    details(5);
    view(0).emit(LoadEventKind::started, page);
    EXPECT_EQ(window(0).overlay->detail, "");
    EXPECT_THAT(details(3), testing::ElementsAre("", "", "3s \u00b7 network: Ethernet"));
    // The first start's limit no longer applies.
    details(20);
    EXPECT_TRUE(view(0).loadedHtml.empty());
}

TEST_F(StartupWatchTest, AtTwentyFiveSecondsThePageStopsAndShowsTheTimeOutPage) {
    startPage();
    // Stops one second short of the limit, so that the single second below shows the exact point
    // where the overlay gives way to the error page.
    details(24);
    EXPECT_TRUE(window(0).overlay);
    EXPECT_EQ(view(0).stops, 0);

    loop.advance(base::Seconds(1));
    EXPECT_FALSE(window(0).overlay);
    EXPECT_EQ(view(0).stops, 1);
    ASSERT_EQ(view(0).loadedHtml.size(), 1u);
    const auto& [html, base] = view(0).loadedHtml.front();
    EXPECT_EQ(base, "");
    EXPECT_THAT(html, testing::HasSubstr("<h1>Quillon is taking too long to respond</h1>"
                                         "<p>No response from alpha.example after 25 seconds.</p>"));
    // Address, error and network are matched as one piece of markup, so their order and the tags
    // between them are fixed too.
    EXPECT_THAT(html, testing::HasSubstr("<dd>" + page + "</dd><dt>Error</dt><dd>NSURLErrorDomain -1001 (startup limit "
                                                         "25s)</dd>\n<dt>Network</dt><dd>Ethernet</dd>"));
    EXPECT_THAT(html, testing::HasSubstr("<a href=\"" + page + "\">Retry</a> or press Ctrl+R."));
    // The view now shows the error page, yet the watch still knows the address that failed. Retry,
    // reload and the return of the network depend on it.
    EXPECT_EQ(windows->startup().failedUrl(*windows->pages().front().view), url(page));

    // The error page itself is no start-up: nothing else happens to the window.
    view(0).emit(LoadEventKind::started, "about:blank");
    EXPECT_FALSE(window(0).overlay);
    details(30);
    EXPECT_EQ(view(0).loadedHtml.size(), 1u);
}

// A failure of kind noResponse loads the address again without an error page and without
// restarting the clock: 10 seconds before it, then 1 and 13 more, make the 24 shown just before
// the limit.
TEST_F(StartupWatchTest, AServerThatNeverAnswersIsTriedAgainUntilTheLimitAndTheStopItCausesIsSilent) {
    startPage();
    details(10);
    // The network layer gives up on the silent server; the same start-up tries again.
    view(0).failLoad(page, platform::LoadErrorKind::noResponse, "Operation was cancelled", "g-io-error-quark 19");
    EXPECT_EQ(view(0).loadedUrls.back(), page);
    EXPECT_TRUE(view(0).loadedHtml.empty());
    view(0).emit(LoadEventKind::started, page);
    // The count goes on from the first start.
    EXPECT_THAT(details(1), testing::ElementsAre("11s \u00b7 network: Ethernet"));
    details(13);
    EXPECT_EQ(window(0).overlay->detail, "24s · network: Ethernet");

    loop.advance(base::Seconds(1));
    EXPECT_EQ(view(0).stops, 1);
    ASSERT_EQ(view(0).loadedHtml.size(), 1u);
    EXPECT_THAT(lastHtml(view(0)), testing::HasSubstr("<p>No response from alpha.example after 25 seconds.</p>"));
    // The engine reports the stopped load as cancelled once the time-out page is on its way.
    view(0).failLoad(page, platform::LoadErrorKind::cancelled);
    EXPECT_EQ(view(0).loadedHtml.size(), 1u);
    EXPECT_EQ(windows->startup().failedUrl(*windows->pages().front().view), url(page));
}

TEST_F(StartupWatchTest, TheRetryLinkAndReloadStartTheAddressAgainWithTheOverlayAtOnce) {
    auto shown = startPage();
    details(25);
    view(0).emit(LoadEventKind::committed, "about:blank");
    view(0).emit(LoadEventKind::finished, "about:blank");
    ASSERT_EQ(view(0).loadedHtml.size(), 1u);
    // Cleared so that the check after the click sees only the load that Retry causes.
    view(0).loadedUrls.clear();

    platform::NavigationAction retry;
    retry.url = page;
    retry.type = platform::NavigationType::linkActivated;
    // The click itself is refused, and the address is loaded by the watch's own new start-up
    // instead, which is why exactly one load is expected once the loop has run.
    EXPECT_EQ(view(0).navigate(retry), platform::PolicyDecision::cancel);
    loop.runUntilIdle();
    EXPECT_THAT(view(0).loadedUrls, testing::ElementsAre(page));
    ASSERT_TRUE(window(0).overlay);
    EXPECT_EQ(window(0).overlay->label, "Connecting to alpha.example…");
    // The engine names the load once the server's certificate is judged; the count goes on from the click.
    details(4);
    // This start belongs to the load already counted from the click, so it must not reset the
    // clock: 4 + 20 gives 24s, where a reset would give 20s. That differs from a started event
    // arriving in a start-up whose load had already started.
    view(0).emit(LoadEventKind::started, page);
    EXPECT_THAT(details(20), testing::Each(testing::Not("-")));
    EXPECT_EQ(window(0).overlay->detail, "24s · network: Ethernet");
    loop.advance(base::Seconds(1));
    ASSERT_EQ(view(0).loadedHtml.size(), 2u);
    EXPECT_THAT(lastHtml(view(0)), testing::HasSubstr("after 25 seconds."));

    // Reloading the error page is the same new start-up.
    view(0).emit(LoadEventKind::committed, "about:blank");
    windows->reload();
    EXPECT_EQ(view(0).loadedUrls.back(), page);
    ASSERT_TRUE(window(0).overlay);
    // The failed address is forgotten as soon as the reload begins, before the engine has reported
    // any start.
    EXPECT_EQ(windows->startup().failedUrl(*shown), std::nullopt);
}

TEST_F(StartupWatchTest, OnlyHttpsStartsOfPageWindowsAreWatched) {
    auto shown = startPage();
    // Ends the start-up begun by startPage. Its overlay would otherwise still be up and spoil the
    // checks in the loop.
    view(0).emit(LoadEventKind::finished, page);
    for (const char* address : {"about:blank", "data:text/html,hi", "http://alpha.example/"}) {
        SCOPED_TRACE(address);
        view(0).emit(LoadEventKind::started, address);
        EXPECT_FALSE(window(0).overlay);
        view(0).emit(LoadEventKind::finished, address);
    }

    auto child = windows->open(std::nullopt, url(alpha), std::nullopt, false, shown);
    // The address is https, so the scheme cannot be the reason for the missing overlay; what
    // differs is that this window was opened from another page.
    fakeOf(*child).emit(LoadEventKind::started, alpha + "/child");
    EXPECT_FALSE(window(1).overlay);
    EXPECT_FALSE(windows->startup().watching(*child));
}

TEST_F(StartupWatchTest, AStartingNavigationEndsThePagesConsentRequest) {
    auto shown = startPage();
    std::vector<bool> answers;
    voice::MicrophoneConsent::Pending request(url(alpha));
    request.replies.push_back([&](bool allowed) { answers.push_back(allowed); });
    // Requests are filed under the address of the web view, so the navigation has to come from the
    // same view to end this one.
    windows->microphoneConsent().pending.emplace(shown.get(), std::move(request));
    view(0).emit(LoadEventKind::started, alpha + "/other");
    // One entry means the reply was called exactly once, with a refusal.
    EXPECT_THAT(answers, testing::ElementsAre(false));
}

// --- The network -----------------------------------------------------------------------------------

struct NetworkCase {
    // Becomes the last part of the test's name, so GoogleTest requires it to be unique and made of
    // letters, digits or underscores.
    const char* name;
    std::optional<NetworkPath> path;
    const char* text;
};

class NetworkDescription : public testing::TestWithParam<NetworkCase> {};

TEST_P(NetworkDescription, NamesTheFirstKnownKindOfInterface) {
    EXPECT_EQ(StartupWatch::describe(GetParam().path), GetParam().text);
}

using Kind = NetworkInterfaceKind;

// Status is judged before interfaces: the offline case lists eth0 and still reads "offline". On a
// satisfied path loopback is passed over, so lo with tun0 gives "other", and lo alone gives
// "connected". The metered flag adds its suffix to either kind of text.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkDescription,
    testing::Values(
        NetworkCase{"none", std::nullopt, "checking"},
        NetworkCase{"offline", NetworkPath{NetworkPathStatus::unsatisfied, {{"eth0", Kind::wiredEthernet}}}, "offline"},
        NetworkCase{"portal", NetworkPath{NetworkPathStatus::requiresConnection, {{"wlan0", Kind::wifi}}},
                    "waiting for a connection"},
        NetworkCase{"meteredWifi", NetworkPath{NetworkPathStatus::satisfied, {{"wlan0", Kind::wifi}}, true},
                    "Wi\u2011Fi, hotspot/metered"},
        // Wi-Fi comes first whatever the order of the interfaces.
        NetworkCase{"wifiBeforeEthernet",
                    NetworkPath{NetworkPathStatus::satisfied, {{"eth0", Kind::wiredEthernet}, {"wlan0", Kind::wifi}}},
                    "Wi\u2011Fi"},
        NetworkCase{"cellular", NetworkPath{NetworkPathStatus::satisfied, {{"wwan0", Kind::cellular}}}, "cellular"},
        NetworkCase{"other", NetworkPath{NetworkPathStatus::satisfied, {{"lo", Kind::loopback}, {"tun0", Kind::other}}},
                    "other"},
        NetworkCase{"loopbackOnly", NetworkPath{NetworkPathStatus::satisfied, {{"lo", Kind::loopback}}, true},
                    "connected, hotspot/metered"}),
    [](const auto& info) { return std::string(info.param.name); });

// Adds a starting point with two failed pages to the start-up fixture, for tests of what happens
// once the network comes back.
class NetworkReturn : public StartupWatchTest {
protected:
    // Two stack windows whose loads failed while offline.
    void failBoth() {
        saveStacks({alpha, "https://beta.example"});
        // Has to be set before the windows are made, so that the monitor's first report is already
        // offline.
        initialPath = offline();
        windows = makeWatched();
        windows->openStack(url(alpha), false, false);
        windows->openStack(url("https://beta.example"), false, false);
        loop.runUntilIdle();
        view(0).failLoad(page, platform::LoadErrorKind::network, "offline", "soup 1");
        view(1).failLoad("https://beta.example/workspace/", platform::LoadErrorKind::network, "offline", "soup 1");
        // Drops the addresses of the first loads, so that whatever appears later is a reload.
        view(0).loadedUrls.clear();
        view(1).loadedUrls.clear();
    }
};

TEST_F(NetworkReturn, AReturningNetworkReloadsTheFailedPagesStillInAWindowOnce) {
    failBoth();
    EXPECT_THAT(lastHtml(view(0)), testing::HasSubstr("<dt>Network</dt><dd>offline</dd>"));
    // The second page failed too, but with its window closed it must not be loaded again.
    window(1).userClose();

    // A path that still requires a connection does not count as a return, so the failed page stays
    // where it is.
    network->setPath({NetworkPathStatus::requiresConnection, {{"wlan0", Kind::wifi}}, false});
    loop.runUntilIdle();
    EXPECT_TRUE(view(0).loadedUrls.empty());

    network->setPath(online(Kind::wifi));
    loop.runUntilIdle();
    EXPECT_THAT(view(0).loadedUrls, testing::ElementsAre(page));
    EXPECT_TRUE(view(1).loadedUrls.empty());
    EXPECT_FALSE(windows->startup().failedUrl(*windows->pages().front().view));

    // Another interface on a network that stays up reloads nothing.
    view(0).failLoad(page, platform::LoadErrorKind::network);
    network->setPath(online(Kind::wiredEthernet));
    loop.runUntilIdle();
    EXPECT_THAT(view(0).loadedUrls, testing::ElementsAre(page));
}

TEST_F(NetworkReturn, AFailedPageThatStartsLoadingAgainLeavesTheList) {
    failBoth();
    // Following the error page's Retry link.
    view(0).emit(LoadEventKind::started, page);
    EXPECT_TRUE(window(0).overlay);
    EXPECT_FALSE(windows->startup().failedUrl(*windows->pages().front().view));
    network->setPath(online());
    loop.runUntilIdle();
    EXPECT_TRUE(view(0).loadedUrls.empty());
    EXPECT_THAT(view(1).loadedUrls, testing::ElementsAre("https://beta.example/workspace/"));
}

TEST_F(StartupWatchTest, TheConnectivityProbeIsGivenTheWiredOrWifiInterface) {
    // Loopback is listed first and must be skipped. The expected wlan1 comes before eth0 in the
    // list and is also Wi-Fi, so this case does not tell which of the two decides.
    initialPath = {NetworkPathStatus::satisfied, {{"lo", Kind::loopback}, {"wlan1", Kind::wifi}, {"eth0", Kind::wiredEthernet}}};
    startPage();
    EXPECT_EQ(windows->startup().wiredOrWifiInterface(), "wlan1");
    // Neither loopback nor cellular qualifies, so the answer becomes empty even though the path is
    // satisfied, and wlan1 is not kept from the earlier report.
    network->setPath({NetworkPathStatus::satisfied, {{"lo", Kind::loopback}, {"wwan0", Kind::cellular}}});
    loop.runUntilIdle();
    EXPECT_EQ(windows->startup().wiredOrWifiInterface(), std::nullopt);
}

}  // namespace
