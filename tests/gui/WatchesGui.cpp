// The window manager's watches over real WebKit: a page stuck in a busy loop is ended and comes
// back, a stack that cannot be reached shows the error page with the network as the system reports
// it, and a closed window answers what its page still waited for.

#include <atomic>

#include "BuildSettings.h"
#include "LoopbackPorts.h"
#include "ShowingApplication.h"
#include "WebViewTestHarness.h"
#include "diagnostics/NativeDiagnostics.h"
#include "platform/linux/GioNetworkPathMonitor.h"
#include "support/FakeDialogs.h"
#include "voice/MicrophoneConsent.h"
#include "workspace/WorkspaceWindows.h"

namespace {

using namespace gui_test;
using nlohmann::json;

// The main loop with its monotonic clock moved ahead on request, so that the page watch can be
// shown a wait of ten seconds without the test waiting for them.
class AheadLoop : public base::Loop {
public:
    explicit AheadLoop(base::Loop& inner) : inner_(inner) {}

    void post(std::function<void()> fn) override { inner_.post(std::move(fn)); }
    base::Timer after(base::Seconds delay, std::function<void()> fn) override { return inner_.after(delay, std::move(fn)); }
    base::Timer every(base::Seconds interval, std::function<void()> fn) override {
        return inner_.every(interval, std::move(fn));
    }
    base::Seconds uptime() const override { return inner_.uptime() + ahead; }
    base::Seconds now() const override { return inner_.now(); }
    bool isLoopThread() const override { return inner_.isLoopThread(); }

    base::Seconds ahead{0};

private:
    base::Loop& inner_;
};

class WatchesTest : public WebViewTest {
protected:
    void SetUp() override {
        WebViewTest::SetUp();
        defaults = std::make_unique<base::Defaults>(home->root() / "defaults.json");
        ahead = std::make_unique<AheadLoop>(base::mainLoop());
        base::setMainLoop(ahead.get());
    }

    void TearDown() override {
        windows.reset();
        drain();
        base::setMainLoop(previous);
        WebViewTest::TearDown();
    }

    // A window manager over real views, with the system's network monitor.
    void makeWindows() {
        windows = std::make_shared<workspace::WorkspaceWindows>(
            "0.1.0", *defaults,
            workspace::WorkspaceWindows::Platform{
                application, dialogs, *factory, [](const base::Url&) {}, nullptr, nullptr,
                [] { return std::make_unique<platform::linux_impl::GioNetworkPathMonitor>(); }});
    }

    // Opens the saved stack `origin` and waits until its window settles on a page.
    std::shared_ptr<workspace::WorkspaceWebView> openStack(const std::string& origin) {
        makeWindows();
        windows->store().add(*base::Url::parse(origin));
        auto view = windows->openStack(*base::Url::parse(origin), false, true);
        EXPECT_TRUE(
            waitUntil([&] { return !view->view().isLoading() && view->view().url() != ""; }, "the page to settle"));
        return view;
    }

    std::unique_ptr<base::Defaults> defaults;
    base::Loop* previous = &base::mainLoop();
    std::unique_ptr<AheadLoop> ahead;
    ShowingApplication application;
    testing_support::FakeDialogs dialogs;
    std::shared_ptr<workspace::WorkspaceWindows> windows;
};

TEST_F(WatchesTest, APageStuckInABusyLoopIsEndedRecordedAndReloaded) {
    auto stack = server("127.0.0.1");
    std::atomic<int> served{0};
    std::atomic<bool> busy{false};
    stack->get("/workspace/", [&](const httplib::Request&, httplib::Response& response) {
        // Only the first visit hangs; the reload gets a page that answers.
        const bool first = served++ == 0;
        // Served afresh each time, so the reload cannot come from the cache.
        response.set_header("Cache-Control", "no-store");
        response.set_content(first ? "<!doctype html><title>busy</title><script>addEventListener('load', () =>"
                                     " fetch('/busy').then(() => { for (;;) {} }));</script>"
                                   : "<!doctype html><title>back</title>",
                             "text/html");
    });
    stack->get("/busy", [&](const httplib::Request&, httplib::Response& response) {
        busy = true;
        response.set_content("", "text/plain");
    });
    stack->start();
    auto helper = makeView(platform::WebViewConfiguration{});
    trust(*helper, *stack);

    auto view = openStack(stack->origin());
    ASSERT_TRUE(waitUntil([&] { return busy.load(); }, "the page's request for /busy"));

    // The page enters its loop once the fetch's answer reaches it, so a first probe may still be
    // answered; each round probes, gives a page that still answers a moment to do so, and lets ten
    // seconds pass on the watch's clock, until the watch has reported the page.
    auto& watch = windows->pageWatch();
    const auto origin = *base::Url::parse(stack->origin());
    auto reported = [&] { return !windows->diagnostics().snapshot(origin).empty(); };
    for (auto deadline = std::chrono::steady_clock::now() + patience;
         !reported() && std::chrono::steady_clock::now() < deadline;) {
        watch.tick();
        spinUntil([&] { return false; }, std::chrono::seconds(1));
        ahead->ahead += workspace::PageWatch::threshold;
        watch.tick();
    }

    ASSERT_TRUE(waitUntil([&] { return served.load() == 2; }, "the reload"));
    ASSERT_TRUE(waitUntil([&] { return view->view().title() == "back" && !view->view().isLoading(); },
                          "the reloaded page titled back"));
    EXPECT_EQ(await(view->view().evaluateJavaScript("1 + 1")), 2);
    EXPECT_FALSE(view->unresponsiveFor);

    const auto events = windows->diagnostics().snapshot(origin);
    ASSERT_EQ(events.size(), 1u) << events.dump();
    EXPECT_EQ(events[0]["event"], "web_process_terminated");
    EXPECT_EQ(events[0]["reason"], "deadline");
    EXPECT_GE(events[0]["duration_ms"].get<int>(), 10000);
}

TEST_F(WatchesTest, AStackThatRefusesTheConnectionShowsTheErrorPageWithTheNetwork) {
    const std::string origin = "https://127.0.0.1:" + std::to_string(closedPort());
    auto view = openStack(origin);
    ASSERT_TRUE(waitUntil([&] { return view->view().title() == "Quillon is unreachable"; }, "the error page"));
    EXPECT_EQ(view->view().url(), "about:blank");

    const json page = await(view->view().evaluateJavaScript(
        "({heading: document.querySelector('h1').textContent,"
        " rows: [...document.querySelectorAll('dd')].map(d => d.textContent),"
        " retry: document.querySelector('a').getAttribute('href'),"
        " advice: document.querySelector('p:last-of-type').textContent})"));
    const std::string network = windows->startup().networkDescription();
    EXPECT_NE(network, "checking");
    EXPECT_EQ(page["heading"], "Quillon could not load");
    ASSERT_EQ(page["rows"].size(), 3u) << page.dump();
    EXPECT_EQ(page["rows"][0], origin + "/workspace/");
    EXPECT_NE(page["rows"][1], "");
    EXPECT_EQ(page["rows"][2], network);
    EXPECT_EQ(page["retry"], origin + "/workspace/");
    EXPECT_EQ(page["advice"],
              "Retry or press Ctrl+R. This window retries by itself when your network reconnects.");
    EXPECT_EQ(windows->startup().failedUrl(*view), base::Url::parse(origin + "/workspace/"));
    EXPECT_FALSE(windows->startup().watching(*view));

    // Ctrl+R tries the stack again, as the page says, instead of showing the page anew.
    std::vector<std::string> starts;
    auto previous = view->view().onLoadEvent;
    view->view().onLoadEvent = [&starts, previous](const platform::LoadEvent& event) {
        if (event.kind == platform::LoadEventKind::started) starts.push_back(event.url);
        previous(event);
    };
    windows->reload();
    ASSERT_TRUE(waitUntil([&] { return !starts.empty(); }, "the retried load to start"));
    EXPECT_EQ(starts.front(), origin + "/workspace/");
}

TEST_F(WatchesTest, AStackThatNeverAnswersShowsTheConnectingOverlayThenTheTimeOutPage) {
    SilentPort silent;
    const std::string origin = "https://127.0.0.1:" + std::to_string(silent.port());
    makeWindows();
    windows->store().add(*base::Url::parse(origin));
    auto view = windows->openStack(*base::Url::parse(origin), false, true);
    auto& window = static_cast<testing_support::FakeWindow&>(*windows->pages().front().window);
    ASSERT_TRUE(waitUntil([&] { return windows->startup().watching(*view); }, "the start-up watch to watch the view"));
    ASSERT_TRUE(window.overlay);
    EXPECT_EQ(window.overlay->label, "Connecting to 127.0.0.1\u2026");

    ahead->ahead = workspace::StartupWatch::limit;
    ASSERT_TRUE(waitUntil([&] { return view->view().title() == "Quillon is unreachable"; }, "the time-out page"));
    EXPECT_FALSE(window.overlay);
    EXPECT_EQ(await(view->view().evaluateJavaScript("document.querySelector('h1').textContent")),
              "Quillon is taking too long to respond");
    // The page stays: the stopped load's own end shows nothing over it.
    spinUntil([&] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(view->view().title(), "Quillon is unreachable");
    EXPECT_EQ(windows->startup().failedUrl(*view), base::Url::parse(origin + "/workspace/"));
}

TEST_F(WatchesTest, AClosedWindowAnswersItsPagesWaitingPostAndRefusesItsConsentRequest) {
    auto stack = server("127.0.0.1");
    stack->get("/workspace/", page("<!doctype html><title>workspace</title>"));
    stack->get("/companions", page("<!doctype html><title>companions</title>"));
    stack->start();
    auto helper = makeView(platform::WebViewConfiguration{});
    trust(*helper, *stack);

    auto view = openStack(stack->origin());
    std::vector<std::function<void(std::optional<std::string>)>> pairing;
    windows->connectLocal = [&](const base::Url&, const std::string&,
                                std::function<void(std::optional<std::string>)> reply) {
        pairing.push_back(std::move(reply));
    };
    ASSERT_EQ(loadUrl(view->view(), stack->url("/companions")).kind, platform::LoadEventKind::finished);
    const std::string token = std::string(build::pairingTokenPrefix) + std::string(24, 'k');
    await(view->view().callJavaScript(R"js(
        window.outcome = null;
        webkit.messageHandlers.ternhollowConnect.postMessage({token}).then(
            result => { window.outcome = {resolved: result}; },
            error => { window.outcome = {rejected: error.message}; });
        return true;
    )js", {{"token", token}}));
    ASSERT_TRUE(waitUntil([&] { return pairing.size() == 1; }, "the pairing request"));

    std::vector<bool> consent;
    int sheets = 0;
    voice::MicrophoneConsent::Pending request(*base::Url::parse(stack->origin()));
    request.replies.push_back([&](bool allowed) { consent.push_back(allowed); });
    request.cancel = [&] { ++sheets; };
    windows->microphoneConsent().pending.emplace(view.get(), std::move(request));

    ASSERT_TRUE(static_cast<testing_support::FakeWindow&>(*windows->pages().front().window).userClose());
    EXPECT_EQ(consent, std::vector<bool>{false});
    EXPECT_EQ(sheets, 1);
    // The page, still alive in the test's hands, got its answer before its window went.
    const json rejected = {{"rejected", "Window closed."}};
    EXPECT_TRUE(waitUntil([&] { return await(view->view().evaluateJavaScript("window.outcome")) == rejected; },
                          "the page's post to be rejected"));
    pairing[0](std::nullopt);
    drain();
    EXPECT_EQ(await(view->view().evaluateJavaScript("window.outcome")), rejected);
}

}  // namespace
