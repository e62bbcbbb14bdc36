/*
 * Checks what a closing workspace window lets go of. The first tests use WindowReleases alone:
 * hold wraps a page's reply, and either the service's answer passes through or release ends it
 * with the window-closed text and runs the added hooks. The later tests open a page through a
 * window manager on fakes, leave requests waiting, close the window, and check that late answers
 * and timers change nothing. There openPage has to come first, because pairFrom and askConsent
 * need its window manager and page.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BuildSettings.h"
#include "WatchFixture.h"
#include "voice/MicrophoneConsent.h"

namespace {

using nlohmann::json;
using platform::BridgeReply;
using platform::LoadEventKind;
using testing::ElementsAre;
using testing_support::FakeWebView;
using workspace::WindowReleases;
using workspace::WorkspaceWebView;
using namespace workspace_test;

const std::string alpha = "https://alpha.example";

// What a page learned of its post.
struct Outcome {
    bool answered = false;
    std::optional<json> result;
    std::string error;
};

// The outcome is shared with the callback, so a test can read it after the reply has been moved
// away or destroyed. The callback overwrites what is there, so an unchanged error shows that a
// second answer was stopped before it got here.
BridgeReply replyInto(std::shared_ptr<Outcome> outcome) {
    return BridgeReply([outcome](std::optional<json> result, std::string error) {
        outcome->answered = true;
        outcome->result = std::move(result);
        outcome->error = std::move(error);
    });
}

class Releases : public testing::Test {
protected:
    WorkspaceWebView view{std::make_shared<FakeWebView>(platform::WebViewConfiguration{})};
    WorkspaceWebView other{std::make_shared<FakeWebView>(platform::WebViewConfiguration{})};
    WindowReleases releases;
};

TEST_F(Releases, AHeldReplyPassesItsAnswerOnAndIsForgotten) {
    auto answered = std::make_shared<Outcome>();
    auto dropped = std::make_shared<Outcome>();
    {
        // The inner scope is what drops the second reply: it is destroyed unanswered at the
        // closing brace. The count goes from 2 to 1 when the first is answered, then to 0 when the
        // scope ends.
        auto reply = releases.hold(view, replyInto(answered));
        auto unanswered = releases.hold(view, replyInto(dropped));
        EXPECT_EQ(releases.waiting(view), 2u);
        reply.result({{"state", "connecting"}});
        EXPECT_EQ(answered->result, json({{"state", "connecting"}}));
        EXPECT_EQ(releases.waiting(view), 1u);
    }
    // A reply its service dropped answers the page as it always did.
    EXPECT_TRUE(dropped->answered);
    EXPECT_EQ(dropped->error, BridgeReply::notAnswered);
    EXPECT_EQ(releases.waiting(view), 0u);
}

TEST_F(Releases, ReleasingAViewAnswersItsRepliesWindowClosedThenRunsTheReleasesInOrder) {
    auto mine = std::make_shared<Outcome>();
    auto theirs = std::make_shared<Outcome>();
    auto late = releases.hold(view, replyInto(mine));
    auto kept = releases.hold(other, replyInto(theirs));
    std::vector<std::string> ran;
    // A hook handed the wrong view notes a question mark, so the one list checks both the argument
    // and the order of the calls.
    releases.add([&](WorkspaceWebView& v) { ran.push_back(&v == &view ? "first" : "?"); });
    releases.add([&](WorkspaceWebView& v) { ran.push_back(&v == &view ? "second" : "?"); });

    releases.release(view);
    EXPECT_EQ(mine->error, WindowReleases::windowClosed);
    EXPECT_FALSE(theirs->answered);
    EXPECT_THAT(ran, ElementsAre("first", "second"));

    // The service's answer after the window went reaches nobody.
    late.result(json::object());
    EXPECT_EQ(mine->error, WindowReleases::windowClosed);
    EXPECT_FALSE(mine->result);
    kept.error("no");
    EXPECT_EQ(theirs->error, "no");
}

// --- Closing through the window manager ----------------------------------------------------------

class Closing : public WatchFixture {
protected:
    std::shared_ptr<WorkspaceWebView> openPage() {
        saveStacks({alpha});
        windows = makeWatched();
        // The shell's answer function is stored instead of called, so a pairing request stays open
        // until a test calls it. A string passed to it reaches the page as the error text.
        windows->connectLocal = [this](const base::Url&, const std::string&,
                                       std::function<void(std::optional<std::string>)> reply) {
            pairing.push_back(std::move(reply));
        };
        auto shown = windows->openStack(url(alpha), false, false);
        loop.runUntilIdle();
        return shown;
    }

    // A pairing request from `fake`'s Connect page, left waiting by the shell.
    std::shared_ptr<FakeWebView::PostOutcome> pairFrom(FakeWebView& fake) {
        fake.completeLoad(alpha + "/companions");
        const std::string token = std::string(build::pairingTokenPrefix) + std::string(24, 'k');
        return fake.post({"ternhollowConnect", {{"token", token}}, true, alpha + "/companions",
                          platform::SecurityOrigin{"https", "alpha.example", 0}});
    }

    // A consent request of `view`, with its sheet.
    void askConsent(const WorkspaceWebView& view) {
        // The request goes straight into the pending map under the view's address, without a
        // dialog. Closing must then do two separate things: answer the reply with false, and call
        // cancel once for the sheet.
        voice::MicrophoneConsent::Pending request(url(alpha));
        request.replies.push_back([this](bool allowed) { consent.push_back(allowed); });
        request.cancel = [this] { ++sheetsClosed; };
        windows->microphoneConsent().pending.emplace(&view, std::move(request));
    }

    std::shared_ptr<workspace::WorkspaceWindows> windows;
    std::vector<std::function<void(std::optional<std::string>)>> pairing;
    std::vector<bool> consent;
    int sheetsClosed = 0;
};

TEST_F(Closing, APageWindowLetsGoOfItsReplyConsentStartUpAndRetryAndTheHooksRun) {
    auto shown = openPage();
    auto post = pairFrom(view(0));
    ASSERT_TRUE(post);
    ASSERT_EQ(pairing.size(), 1u);
    EXPECT_FALSE(post->answered);
    askConsent(*shown);
    std::vector<const WorkspaceWebView*> hooked;
    windows->releases().add([&](WorkspaceWebView& view) { hooked.push_back(&view); });
    // These steps give the window a failed load, a start-up watch and a failed address to lose.
    // The assertion on the watch matters: had it not been running, finding it gone after the close
    // would prove nothing.
    view(0).failLoad(alpha + "/workspace/", platform::LoadErrorKind::network);
    view(0).emit(LoadEventKind::started, alpha + "/workspace/");
    windows->startup().setFailed(shown, url(alpha + "/workspace/"));
    ASSERT_TRUE(windows->startup().watching(*shown));

    window(0).userClose();
    EXPECT_TRUE(post->answered);
    EXPECT_EQ(post->error, "Window closed.");
    EXPECT_THAT(consent, ElementsAre(false));
    EXPECT_EQ(sheetsClosed, 1);
    EXPECT_FALSE(windows->startup().watching(*shown));
    EXPECT_FALSE(windows->startup().failedUrl(*shown));
    EXPECT_THAT(hooked, ElementsAre(shown.get()));

    // The shell's late answer changes nothing, and nothing of the page wakes later.
    pairing[0](std::nullopt);
    EXPECT_EQ(post->error, "Window closed.");
    // The count is taken after the close. Losing and regaining the network and letting 60 seconds
    // pass could set off a retry or start-up timer still alive, which would show as another page
    // or address loaded.
    const auto html = view(0).loadedHtml.size();
    network->setPath(offline());
    network->setPath(online());
    loop.advance(base::Seconds(60));
    EXPECT_EQ(view(0).loadedHtml.size(), html);
    EXPECT_EQ(view(0).loadedUrls.size(), 1u);
}

TEST_F(Closing, AnAuxiliaryWindowAndTheWindowsOfATerminatingAppAlsoLetGo) {
    auto shown = openPage();
    auto child = windows->open(std::nullopt, url(alpha), std::nullopt, false, shown);
    auto post = pairFrom(fakeOf(*child));
    ASSERT_TRUE(post);
    askConsent(*child);
    window(1).userClose();
    EXPECT_EQ(post->error, "Window closed.");
    EXPECT_THAT(consent, ElementsAre(false));
    // Its page hears of it after the window has left the list.
    ASSERT_FALSE(fakeOf(*child).scripts.empty());
    EXPECT_EQ(fakeOf(*child).scripts.back().source, "window.close()");
    EXPECT_TRUE(windows->auxiliaries().empty());

    // While terminating the page stays listed, but what it held is let go of all the same.
    auto again = pairFrom(view(0));
    // With the terminating flag set first, the close leaves the page in the list, so the release
    // can't depend on its removal from there.
    windows->setTerminating(true);
    window(0).close();
    EXPECT_EQ(windows->pages().size(), 1u);
    EXPECT_EQ(again->error, "Window closed.");
}

TEST_F(Closing, ADownloadGoesOnWhenItsWindowCloses) {
    openPage();
    auto download = view(0).beginDownload(alpha + "/export.csv");
    window(0).userClose();
    loop.runUntilIdle();
    EXPECT_FALSE(download->cancelled);
    EXPECT_FALSE(download->ended);
}

TEST_F(Closing, AnAnsweredRequestLeavesNothingToRelease) {
    auto shown = openPage();
    auto post = pairFrom(view(0));
    // Answering takes the reply off the waiting list without the loop having to run. The close
    // then finds nothing to answer, and the first error stands.
    pairing[0](std::string("Already paired."));
    EXPECT_EQ(post->error, "Already paired.");
    EXPECT_EQ(windows->releases().waiting(*shown), 0u);
    window(0).userClose();
    EXPECT_EQ(post->error, "Already paired.");
}

}  // namespace
