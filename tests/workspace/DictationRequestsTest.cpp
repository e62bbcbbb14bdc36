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
    struct Case {
        const char* name;
        DictationRequests::SystemPermission permission;
        std::optional<bool> remembered;
        std::optional<const char*> press;  // the sheet's button, when a sheet shows
        const char* error;
    };
    using Permission = DictationRequests::SystemPermission;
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
        ASSERT_EQ(w().dialogs.open.size(), c.press ? 1u : 0u);
        if (c.press) {
            EXPECT_FALSE(answer->answered);
            w().dialogs.press(*c.press);
        }
        loop.runUntilIdle();
        EXPECT_TRUE(answer->answered);
        EXPECT_EQ(answer->error, c.error);
        EXPECT_EQ(windows->recorder(), nullptr);
        EXPECT_EQ(w().registriesMade, 0);
        const auto made = records(alpha);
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
    struct Case {
        json body;
        std::optional<const char*> recordedAs;
        const char* source;
    };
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
        EXPECT_EQ(made[0]["message"], std::string("Linux microphone ") + *c.recordedAs + " from " + c.source + ".");
        EXPECT_EQ(made[1]["state"], "failed");
    }
}

TEST_F(DictationFixture, WithoutVoiceServicesAVoiceMessageIsLeftToTheBridgesFallback) {
    auto windows = makeSilent();
    auto page = openPage(alpha);
    auto answer = post(page, {{"action", "read"}});
    EXPECT_EQ(answer->error, platform::BridgeReply::notAnswered);
    EXPECT_EQ(windows->voice(), nullptr);
}

// --- Ending dictation --------------------------------------------------------------------------

TEST_F(DictationFixture, NothingStopsBeforeTheRegistryExistsOrWhileNothingRecords) {
    auto windows = makeDictating();
    auto page = openPage(alpha);
    windows->recordingViews[alpha] = {page};
    windows->dictation().stopRecording(url(alpha), "", "window_closed");
    windows->dictation().stopRecording(std::nullopt, "", "window_closed");
    EXPECT_THAT(records(alpha), IsEmpty());
    EXPECT_EQ(windows->recordingViews.size(), 1u);

    // A reset of a stack that is not recording forgets its decision and stops nothing.
    w().defaults.set(MicrophoneConsent::decisionsKey, {{alpha, true}});
    ASSERT_NE(windows->voice(), nullptr);
    windows->clearMicrophoneConsent(url(alpha));
    loop.runUntilIdle();
    EXPECT_EQ(w().defaults.object(MicrophoneConsent::decisionsKey), json::object());
    EXPECT_THAT(records(alpha), IsEmpty());
}

TEST_F(DictationFixture, ClosingTheLastOrdinaryPageWindowStopsItsDictationAtOnce) {
    struct Case {
        const char* name;
        bool superVoiceStays;
    };
    for (const auto& c : {Case{"only window", false}, Case{"a super voice window stays", true}}) {
        SCOPED_TRACE(c.name);
        fresh();
        auto windows = makeDictating();
        auto page = openPage(alpha);
        if (c.superVoiceStays) openSuperVoice(alpha);
        ASSERT_NE(windows->voice(), nullptr);
        windows->recordingViews[alpha] = {page};
        window(0).userClose();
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
    loop.runUntilIdle();
    EXPECT_THAT(records(alpha), IsEmpty());

    windows->recordingViews[alpha] = {windows->pages()[0].view};
    windows->setTerminating(true);
    window(0).userClose();
    loop.advance(DictationRequests::closedGrace + base::Seconds(1));
    EXPECT_THAT(records(alpha), IsEmpty());
}

TEST_F(DictationFixture, ARecordingPageThatCommitsAnotherServersPageStopsThatDictation) {
    struct Case {
        std::string url;
        bool stops;
    };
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
        EXPECT_EQ(windows->recordingViews.empty(), c.stops);
        const auto made = records(alpha);
        ASSERT_EQ(made.size(), c.stops ? 2u : 0u);
        if (c.stops) {
            EXPECT_EQ(made[1]["message"], "Linux microphone stop from server_changed.");
        }
    }
}

}  // namespace
