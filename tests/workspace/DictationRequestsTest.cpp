/*
 * Drives voice messages from fake pages through the window manager's dictation layer, first the
 * requests and then the ways dictation ends. The tests compare up to three traces: the answer the
 * page gets, the microphone records in the diagnostics store, and recordingViews, which notes
 * under a server's origin the page its words go to. Much of the work finishes on the manual loop,
 * so tests run or advance it before they look. Tables call fresh() for each case, which destroys
 * the previous window manager and recorders, so nothing taken from one case may be used in the
 * next.
 */
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DictationFixture.h"

namespace {

using nlohmann::json;
using testing::ElementsAre;
using testing::IsEmpty;
using voice::MicrophoneConsent;
using workspace::DictationRequests;
using namespace workspace_test;

// --- Requests ----------------------------------------------------------------------------------

TEST_F(DictationFixture, AStartTheSystemOrTheStackRefusesNeverReachesTheRegistry) {
    // One refused start. An empty remembered means the stack has no stored decision, and an empty
    // press means that no sheet may appear.
    struct Case {
        const char* name;
        DictationRequests::SystemPermission permission;
        std::optional<bool> remembered;
        std::optional<const char*> press;  // the sheet's button, when a sheet shows
        const char* error;
    };
    using Permission = DictationRequests::SystemPermission;
    // Each case leaves one cause for the refusal. In the first two the stack is remembered as
    // allowed, so the system permission alone can refuse; in the third the system agrees and the
    // stored decision is false; in the last nothing is decided and the sheet's button settles it.
    const Case cases[] = {
        {"system denied", Permission::denied, true, {}, DictationRequests::systemRefused},
        {"system restricted", Permission::restricted, true, {}, DictationRequests::systemRefused},
        {"stack refused before", Permission::authorized, false, {}, DictationRequests::consentRefused},
        {"not determined, sheet refused", Permission::notDetermined, {}, MicrophoneConsent::dontAllow,
         DictationRequests::consentRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        if (c.remembered) w().defaults.set(MicrophoneConsent::decisionsKey, {{alpha, *c.remembered}});
        auto windows = makeDictating();
        windows->dictation().systemPermission = [&] { return c.permission; };
        auto page = openPage(alpha);

        auto answer = post(page, startMessage());
        // The sheet must be open before the loop has run at all, and while it is open the page has
        // no answer yet.
        ASSERT_EQ(w().dialogs.open.size(), c.press ? 1u : 0u);
        if (c.press) {
            EXPECT_FALSE(answer->answered);
            w().dialogs.press(*c.press);
        }
        loop.runUntilIdle();
        EXPECT_TRUE(answer->answered);
        EXPECT_EQ(answer->error, c.error);
        EXPECT_EQ(windows->recorder(), nullptr);
        // The counter goes up when the voice services are asked for, so zero shows that the
        // refusal came before a registry was built.
        EXPECT_EQ(w().registriesMade, 0);
        const auto made = records(alpha);
        // Even a refused start leaves a pair of records, starting and then failed, joined by the
        // same 32-character trace id.
        ASSERT_EQ(made.size(), 2u);
        EXPECT_EQ(made[0]["state"], "starting");
        EXPECT_EQ(made[1]["state"], "failed");
        EXPECT_EQ(made[0]["message"], "Linux microphone start from content.");
        EXPECT_EQ(made[0]["trace_id"], made[1]["trace_id"]);
        EXPECT_EQ(made[0]["trace_id"].get<std::string>().size(), 32u);
        EXPECT_EQ(made[0]["microphone_active"], false);
    }
}

TEST_F(DictationFixture, APageThatLeftItsServerWhileItsSheetWasOpenIsNotGrantedEvenWhenAllowed) {
    auto windows = makeDictating();
    auto page = openPage(alpha);
    auto answer = post(page, startMessage());
    ASSERT_EQ(w().dialogs.open.size(), 1u);
    // The page moves on without a new navigation reaching the window manager first.
    fakeOf(*page).currentUrl = beta + "/workspace/";
    w().dialogs.press(MicrophoneConsent::allowAndRemember);
    loop.runUntilIdle();
    EXPECT_EQ(answer->error, DictationRequests::consentRefused);
    EXPECT_EQ(windows->recorder(), nullptr);
    EXPECT_FALSE(w().defaults.object(MicrophoneConsent::decisionsKey));
}

TEST_F(DictationFixture, EachActionIsRecordedUnderItsNameOrNotAtAll) {
    // One command and how it is recorded. An empty recordedAs means that no record is made, and
    // source also picks the kind of window that sends the command.
    struct Case {
        json body;
        std::optional<const char*> recordedAs;
        const char* source;
    };
    // Reading and acknowledging leave no record, and neither does an action that isn't a string. A
    // route counts as following only when follow is the boolean true: the string "yes" and a
    // missing value are both recorded as route_take.
    const Case cases[] = {
        {{{"action", "read"}}, {}, "content"},
        {{{"action", "ack"}, {"ids", json::array()}}, {}, "content"},
        {{{"action", "stop"}}, "stop", "content"},
        {{{"action", "stop_device"}}, "stop_device", "content"},
        {{{"action", "flag"}}, "flag", "content"},
        {{{"action", "route"}, {"follow", true}}, "route_follow", "content"},
        {{{"action", "route"}, {"follow", "yes"}}, "route_take", "content"},
        {{{"action", "route"}}, "route_take", "super_voice"},
        {{{"action", 7}}, {}, "content"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        fresh();
        auto windows = makeDictating();
        auto page = std::string(c.source) == "super_voice" ? openSuperVoice(alpha) : openPage(alpha);
        // A page that no longer shows its stack: the hand-over refuses before the registry.
        fakeOf(*page).currentUrl = beta + "/";
        auto answer = std::make_shared<Outcome>();
        // The command is handed over directly instead of being posted by the page, so the test
        // chooses the origin itself: alpha, while the page shows beta. That mismatch gives every
        // row the same refusal, and only the records differ.
        windows->dictation().commandRecorder(c.body, page, url(alpha), replyInto(answer));
        loop.runUntilIdle();
        EXPECT_EQ(answer->error, DictationRequests::windowChanged);
        EXPECT_EQ(windows->recorder(), nullptr);
        const auto made = records(alpha);
        if (!c.recordedAs) {
            EXPECT_THAT(made, IsEmpty());
            continue;
        }
        ASSERT_EQ(made.size(), 2u);
        // For the stop row this expects "Linux microphone stop from content."
        EXPECT_EQ(made[0]["message"], std::string("Linux microphone ") + *c.recordedAs + " from " + c.source + ".");
        EXPECT_EQ(made[1]["state"], "failed");
    }
}

TEST_F(DictationFixture, WithoutVoiceServicesAVoiceMessageIsLeftToTheBridgesFallback) {
    // With no voice services the message's reply is dropped unanswered, and the page gets the
    // bridge's own error text for that.
    auto windows = makeSilent();
    auto page = openPage(alpha);
    auto answer = post(page, {{"action", "read"}});
    EXPECT_EQ(answer->error, platform::BridgeReply::notAnswered);
    EXPECT_EQ(windows->voice(), nullptr);
}

TEST_F(DictationFixture, AnAllowedStartListensAndNotesItsView) {
    // The same start by two routes: with a stored decision it goes straight through, and without
    // one it waits for the sheet. Both must end in the same state.
    for (const bool remembered : {true, false}) {
        SCOPED_TRACE(remembered ? "remembered" : "asked");
        fresh();
        if (remembered) w().defaults.set(MicrophoneConsent::decisionsKey, {{alpha, true}});
        auto windows = makeDictating();
        signIn();
        auto page = openPage(alpha);
        auto answer = post(page, startMessage());
        if (!remembered) {
            ASSERT_EQ(w().dialogs.open.size(), 1u);
            EXPECT_EQ(windows->recorder(), nullptr);  // not before the stack allowed it
            w().dialogs.press(MicrophoneConsent::allowAndRemember);
        }
        ASSERT_TRUE(loop.runUntil([&] { return answer->answered; }));
        ASSERT_TRUE(answer->result) << answer->error;
        EXPECT_EQ((*answer->result)["state"], "listening");
        EXPECT_EQ((*answer->result)["routed_here"], true);
        EXPECT_TRUE(windows->recorder()->isActive(url(alpha)));
        // The note holds the view weakly, so it has to be locked before it can be compared with
        // the page.
        EXPECT_EQ(windows->recordingViews[alpha].value.lock(), page);
        const auto made = records(alpha);
        // Just the first and last records are checked, which leaves room for others between them.
        // The microphone is off when the start is first recorded and on when it completes.
        ASSERT_GE(made.size(), 2u);
        EXPECT_EQ(made.front()["message"], "Linux microphone start from content.");
        EXPECT_EQ(made.front()["microphone_active"], false);
        EXPECT_EQ(made.back()["message"], "Linux microphone start from content.");
        EXPECT_EQ(made.back()["state"], "completed");
        EXPECT_EQ(made.back()["microphone_active"], true);
    }
}

TEST_F(DictationFixture, AStartWhoseWindowClosedMeanwhileIsStoppedOnceItListens) {
    w().defaults.set(MicrophoneConsent::decisionsKey, {{alpha, true}});
    auto windows = makeDictating();
    signIn();
    auto page = openPage(alpha);
    openPage(beta);  // so the closed window is not the last one
    auto answer = post(page, startMessage());
    // The window closes before the loop has run, while the start is still under way. The page is
    // answered at once, but the start goes on until it listens and is stopped then, so the test
    // waits for completed and not for a start that fails.
    window(0).userClose();
    EXPECT_EQ(answer->error, "Window closed.");
    ASSERT_TRUE(loop.runUntil([&] {
        // There is no registry until the start gets that far, so the condition has to allow for a
        // null recorder() on its early rounds.
        const auto recorder = windows->recorder() ? windows->recorder()->existing(url(alpha)) : nullptr;
        return recorder && recorder->state() == voice::RecorderState::completed;
    }));
    loop.runUntilIdle();
    EXPECT_THAT(windows->recordingViews, IsEmpty());
    std::vector<std::string> messages;
    for (const auto& made : records(alpha)) {
        messages.push_back(made.value("message", "") + " " + made.value("state", ""));
    }
    // A superset is enough because the start leaves records of its own beside the two of the stop.
    EXPECT_THAT(messages, testing::IsSupersetOf({"Linux microphone stop from window_changed. starting",
                                                 "Linux microphone stop from window_changed. completed"}));
}

TEST_F(DictationFixture, TheRegistrysRefusalReachesThePageAsAFailedRecord) {
    auto windows = makeDictating();
    auto page = openPage(alpha);
    // Unlike a refused start, this message gets as far as the registry, which is built for it and
    // then turns the message down for lacking a client.
    auto answer = post(page, {{"action", "stop"}});  // no client
    loop.runUntilIdle();
    EXPECT_EQ(answer->error, voice::VoiceRecorders::invalidRequestText);
    ASSERT_NE(windows->recorder(), nullptr);
    EXPECT_EQ(w().registriesMade, 1);
    const auto made = records(alpha);
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[1]["state"], "failed");

    // Made once; its recorders' records reach the diagnostics store under their origin.
    post(page, read());
    loop.runUntilIdle();
    EXPECT_EQ(w().registriesMade, 1);
    // The registry's diagnostics callback is called by hand with beta's address. The record must
    // turn up under beta, although the page and its earlier messages belong to alpha.
    windows->recorder()->diagnostics(url(beta), {{"event", "microphone_coordination"}, {"state", "stopping"}});
    const auto forwarded = windows->diagnostics().snapshot(url(beta));
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0]["event"], "microphone_coordination");
    EXPECT_EQ(forwarded[0]["state"], "stopping");
}

TEST_F(DictationFixture, TheViewTheDictationIsRoutedToIsNotedUntilItsServerIsIdle) {
    auto windows = makeDictating();
    auto first = openPage(alpha);
    auto second = openPage(alpha);
    // The recorder is put into the listening state by hand, owned by client page-1. A read from
    // that client is then enough to note the page that sent it, without a start.
    auto& recorder = listening(alpha);

    auto answer = post(first, read());
    loop.runUntilIdle();
    ASSERT_TRUE(answer->result) << answer->error;
    EXPECT_EQ((*answer->result)["routed_here"], true);
    ASSERT_EQ(windows->recordingViews.count(alpha), 1u);
    EXPECT_EQ(windows->recordingViews[alpha].value.lock(), first);

    // Another client of the server is not where the words go; the same client's other page is.
    post(second, read("page-2"));
    loop.runUntilIdle();
    EXPECT_EQ(windows->recordingViews[alpha].value.lock(), first);
    post(second, read());
    loop.runUntilIdle();
    EXPECT_EQ(windows->recordingViews[alpha].value.lock(), second);

    // A message once the server went idle forgets it.
    recorder.setState(voice::RecorderState::completed);
    post(first, read());
    loop.runUntilIdle();
    EXPECT_THAT(windows->recordingViews, IsEmpty());
}

TEST_F(DictationFixture, WhileASuperVoiceWindowReceivesTheDictationOnlyItIsInFront) {
    auto windows = makeDictating();
    auto page = openPage(alpha);
    auto superVoice = openSuperVoice(alpha);
    listening(alpha, "voice-1");
    // The ordinary page's window stays active for the whole test, so the change in its answer from
    // shown to not shown must come from the super voice window being noted as the receiver. The
    // first read is sent before that note exists and still gets true.
    window(0).active = true;  // the ordinary page has the keyboard focus

    auto before = post(page, read("page-2"));
    loop.runUntilIdle();
    ASSERT_TRUE(before->result) << before->error;
    EXPECT_EQ((*before->result)["shown"], true);

    post(superVoice, read("voice-1"));
    loop.runUntilIdle();
    ASSERT_EQ(windows->recordingViews[alpha].value.lock(), superVoice);
    auto ordinary = post(page, read("page-2"));
    auto own = post(superVoice, read("voice-1"));
    loop.runUntilIdle();
    ASSERT_TRUE(ordinary->result && own->result);
    EXPECT_EQ((*ordinary->result)["shown"], false);
    EXPECT_EQ((*own->result)["shown"], true);
}

// --- Ending dictation --------------------------------------------------------------------------

TEST_F(DictationFixture, NothingStopsBeforeTheRegistryExistsOrWhileNothingRecords) {
    auto windows = makeDictating();
    auto page = openPage(alpha);
    // The note is written by hand. With no registry yet, a stop for one server or for all of them
    // must return without a record and leave the note in place.
    windows->recordingViews[alpha] = {page};
    windows->dictation().stopRecording(url(alpha), "", "window_closed");
    windows->dictation().stopRecording(std::nullopt, "", "window_closed");
    EXPECT_THAT(records(alpha), IsEmpty());
    EXPECT_EQ(windows->recordingViews.size(), 1u);

    // A reset of a stack that is not recording forgets its decision and stops nothing.
    w().defaults.set(MicrophoneConsent::decisionsKey, {{alpha, true}});
    // Asking for voice() builds the registry, while recorder() just reports one that exists. Later
    // tests use this same assertion to have a registry before they close or navigate a window.
    ASSERT_NE(windows->voice(), nullptr);
    windows->clearMicrophoneConsent(url(alpha));
    loop.runUntilIdle();
    // The decision is removed but its container stays, so an empty object is expected here and not
    // a missing value.
    EXPECT_EQ(w().defaults.object(MicrophoneConsent::decisionsKey), json::object());
    EXPECT_THAT(records(alpha), IsEmpty());
}

TEST_F(DictationFixture, ClosingTheLastOrdinaryPageWindowStopsItsDictationAtOnce) {
    struct Case {
        const char* name;
        bool superVoiceStays;
    };
    // A super voice window doesn't count as an ordinary page, so with one still open the closed
    // page is the last of its server and the stop follows at once in both cases.
    for (const auto& c : {Case{"only window", false}, Case{"a super voice window stays", true}}) {
        SCOPED_TRACE(c.name);
        fresh();
        auto windows = makeDictating();
        auto page = openPage(alpha);
        if (c.superVoiceStays) openSuperVoice(alpha);
        ASSERT_NE(windows->voice(), nullptr);
        windows->recordingViews[alpha] = {page};
        window(0).userClose();
        // The loop is run but its clock isn't advanced, so a stop that waited for the grace period
        // would not appear in the records below.
        loop.runUntilIdle();
        EXPECT_THAT(windows->recordingViews, IsEmpty());
        const auto made = records(alpha);
        ASSERT_EQ(made.size(), 2u);
        EXPECT_EQ(made[0]["message"], "Linux microphone stop from window_closed.");
        EXPECT_EQ(made[0]["state"], "starting");
        EXPECT_EQ(made[1]["state"], "completed");
        EXPECT_EQ(made[0]["trace_id"], made[1]["trace_id"]);
    }
}

TEST_F(DictationFixture, ClosingARecordingWindowBesideAnotherStopsNothingAtOnceAndNothingWhileTerminating) {
    auto windows = makeDictating();
    auto page = openPage(alpha);
    openPage(alpha);
    ASSERT_NE(windows->voice(), nullptr);
    windows->recordingViews[alpha] = {page};
    window(0).userClose();
    // The clock stands still here, so this shows that nothing stops at once; the delayed stop has
    // not come due yet.
    loop.runUntilIdle();
    EXPECT_THAT(records(alpha), IsEmpty());

    // The first page has left the list, so index 0 is now the remaining one, and it is noted as
    // recording in its place.
    windows->recordingViews[alpha] = {windows->pages()[0].view};
    windows->setTerminating(true);
    window(0).userClose();
    // Going one second past the grace covers a delayed stop from either close. Once the
    // terminating flag is set, neither may leave a record.
    loop.advance(DictationRequests::closedGrace + base::Seconds(1));
    EXPECT_THAT(records(alpha), IsEmpty());
}

TEST_F(DictationFixture, AClosedRecordingWindowsDictationEndsAfterTheGraceUnlessAnotherViewTookItOver) {
    for (const bool takenOver : {false, true}) {
        SCOPED_TRACE(takenOver ? "taken over" : "left alone");
        fresh();
        auto windows = makeDictating();
        auto page = openPage(alpha);
        auto other = openPage(alpha);
        auto& recorder = listening(alpha);
        post(page, read());
        loop.runUntilIdle();
        ASSERT_EQ(windows->recordingViews[alpha].value.lock(), page);

        window(0).userClose();
        // The test gives up its own pointer as well, so it doesn't keep the closed page alive
        // while the grace period runs.
        page.reset();
        // This stops 0.1 seconds short of the grace period, and the later step of 0.2 seconds ends
        // 0.1 seconds past it. A takeover has to happen between the two: the other page reads as
        // the same client, which moves the note to it and lets the dictation go on.
        loop.advance(DictationRequests::closedGrace - base::Seconds(0.1));
        EXPECT_THAT(records(alpha), IsEmpty());
        if (takenOver) post(other, read());
        loop.advance(base::Seconds(0.2));
        loop.runUntilIdle();
        if (takenOver) {
            EXPECT_THAT(records(alpha), IsEmpty());
            EXPECT_EQ(recorder.state(), voice::RecorderState::listening);
            EXPECT_EQ(windows->recordingViews[alpha].value.lock(), other);
            continue;
        }
        const auto made = records(alpha);
        ASSERT_EQ(made.size(), 2u);
        EXPECT_EQ(made[0]["message"], "Linux microphone stop from window_closed.");
        EXPECT_EQ(made[0]["microphone_active"], true);
        EXPECT_EQ(made[1]["microphone_active"], false);
        EXPECT_EQ(recorder.state(), voice::RecorderState::completed);
        // An ordinary end leaves the detail empty and the state completed, where a permission
        // reset leaves a failed state with a message.
        EXPECT_EQ(recorder.detail, "");
        EXPECT_THAT(windows->recordingViews, IsEmpty());
    }
}

TEST_F(DictationFixture, StoppingEveryServerRecordsEachWithOneTrace) {
    auto windows = makeDictating();
    auto alphaPage = openPage(alpha);
    auto betaPage = openPage(beta);
    auto& first = listening(alpha);
    auto& second = listening(beta, "page-2");
    windows->recordingViews[alpha] = {alphaPage};
    windows->recordingViews[beta] = {betaPage};

    windows->dictation().stopRecording(std::nullopt, "", "window_closed");
    // The notes are cleared during the call itself, before the loop runs, while the recorders'
    // states are checked after it.
    EXPECT_THAT(windows->recordingViews, IsEmpty());
    loop.runUntilIdle();
    EXPECT_EQ(first.state(), voice::RecorderState::completed);
    EXPECT_EQ(second.state(), voice::RecorderState::completed);
    const auto ofAlpha = records(alpha);
    const auto ofBeta = records(beta);
    ASSERT_EQ(ofAlpha.size(), 2u);
    ASSERT_EQ(ofBeta.size(), 2u);
    // All four records, two for each server, must carry the trace id of alpha's first one, because
    // they come from a single stop call.
    for (const auto* made : {&ofAlpha, &ofBeta}) {
        EXPECT_EQ((*made)[0]["state"], "starting");
        EXPECT_EQ((*made)[1]["state"], "completed");
        EXPECT_EQ((*made)[0]["trace_id"], ofAlpha[0]["trace_id"]);
        EXPECT_EQ((*made)[1]["trace_id"], ofAlpha[0]["trace_id"]);
    }
}

TEST_F(DictationFixture, ResettingARecordingStacksPermissionStopsItWithTheResetMessage) {
    w().defaults.set(MicrophoneConsent::decisionsKey, {{alpha, true}, {beta, true}});
    auto windows = makeDictating();
    auto page = openPage(alpha);
    auto& recorder = listening(alpha);
    windows->recordingViews[alpha] = {page};
    windows->clearMicrophoneConsent(url(alpha));
    loop.runUntilIdle();
    // The reset takes out alpha's decision alone; beta's has to survive it.
    EXPECT_EQ(w().defaults.object(MicrophoneConsent::decisionsKey), (json{{beta, true}}));
    EXPECT_EQ(recorder.state(), voice::RecorderState::failed);
    EXPECT_EQ(recorder.detail, DictationRequests::permissionReset);
    EXPECT_THAT(windows->recordingViews, IsEmpty());
    const auto made = records(alpha);
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[1]["message"], "Linux microphone stop from permission_reset.");

    // The page reads it afterwards.
    auto answer = post(page, read());
    loop.runUntilIdle();
    ASSERT_TRUE(answer->result) << answer->error;
    EXPECT_EQ((*answer->result)["state"], "failed");
    EXPECT_EQ((*answer->result)["message"], DictationRequests::permissionReset);
}

TEST_F(DictationFixture, ARestartWaitsForDictationUnlessItOnlyListensToSilence) {
    // wordsAgo is how many seconds ago the last words were heard, and blocked is whether a restart
    // must wait.
    struct Case {
        voice::RecorderState state;
        double wordsAgo;
        bool blocked;
    };
    // Listening blocks a restart at 29 seconds of silence and no longer at 31, so the limit lies
    // between them. A recorder that is starting blocks even after 31 seconds, and a completed one
    // doesn't block even with words heard just now.
    const Case cases[] = {
        {voice::RecorderState::listening, 31, false},
        {voice::RecorderState::listening, 29, true},
        {voice::RecorderState::starting, 31, true},
        {voice::RecorderState::completed, 0, false},
    };
    for (const auto& c : cases) {
        fresh();
        auto windows = makeDictating();
        EXPECT_FALSE(windows->restartBlocked());  // no registry yet
        // Moving the clock on first keeps the time 31 seconds back within this case's own run.
        loop.advance(base::Seconds(60));
        auto& recorder = listening(alpha);
        recorder.lastWords = loop.now() - base::Seconds(c.wordsAgo);
        recorder.setState(c.state);
        EXPECT_EQ(windows->restartBlocked(), c.blocked) << c.wordsAgo;
    }
}

TEST_F(DictationFixture, ARecordingPageThatCommitsAnotherServersPageStopsThatDictation) {
    struct Case {
        std::string url;
        bool stops;
    };
    // Another path on alpha, a blank page, a data address and a blob of alpha are not another
    // server, so dictation goes on. The last row has alpha's host but http in place of https,
    // which makes it a different origin and stops the dictation.
    const Case cases[] = {
        {alpha + "/workspace/other", false},
        {"about:blank", false},
        {"data:text/html,hello", false},
        {"blob:" + alpha + "/1234", false},
        {beta + "/workspace/", true},
        {"http://alpha.example/", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        fresh();
        auto windows = makeDictating();
        auto page = openPage(alpha);
        auto other = openPage(beta);
        ASSERT_NE(windows->voice(), nullptr);
        windows->recordingViews[alpha] = {page};
        // Another page's navigation is no concern of the dictation.
        fakeOf(*other).emit(platform::LoadEventKind::committed, gamma + "/");
        fakeOf(*page).emit(platform::LoadEventKind::committed, c.url);
        loop.runUntilIdle();
        // The note and the records must agree: a stop clears the note and leaves two records, and
        // otherwise the note stays and there are none.
        EXPECT_EQ(windows->recordingViews.empty(), c.stops);
        const auto made = records(alpha);
        ASSERT_EQ(made.size(), c.stops ? 2u : 0u);
        if (c.stops) {
            EXPECT_EQ(made[1]["message"], "Linux microphone stop from server_changed.");
        }
    }
}

}  // namespace
