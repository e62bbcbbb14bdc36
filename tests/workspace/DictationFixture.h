#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Defaults.h"
#include "diagnostics/NativeDiagnostics.h"
#include "support/FakeApplication.h"
#include "support/FakeAudioSystem.h"
#include "support/FakeClipEncoder.h"
#include "support/FakeDialogs.h"
#include "support/FakeHttpClient.h"
#include "support/FakeMicrophonePlatform.h"
#include "support/FakeNetworkPathMonitor.h"
#include "support/FakeWebView.h"
#include "support/ManualLoop.h"
#include "support/TempHome.h"
#include "support/TestUrl.h"
#include "voice/MicrophoneConsent.h"
#include "voice/ServerVoiceRecorder.h"
#include "voice/VoiceRecorders.h"
#include "workspace/SavedStacks.h"
#include "workspace/WorkspaceWindows.h"

namespace workspace_test {

using testing_support::url;

// A window manager whose pages dictate through a voice registry over fake microphone, audio,
// encoder, network and HTTP services. Everything but the loop lives in a world of its own with its
// own home folder, so a table of cases starts each case afresh with `fresh()`.
class DictationFixture : public testing::Test {
protected:
    static inline const std::string alpha = "https://alpha.example";
    static inline const std::string beta = "https://beta.example";
    static inline const std::string gamma = "https://gamma.example";

    struct World {
        World() {
            workspace::SavedStacks store(defaults);
            for (const auto& origin : {alpha, beta, gamma}) store.add(url(origin));
        }
        testing_support::TempHome home;
        base::Defaults defaults{home.configHome() / "Quillon" / "defaults.json"};
        testing_support::FakeApplication app;
        testing_support::FakeDialogs dialogs;
        testing_support::FakeWebViewFactory views;
        std::shared_ptr<testing_support::FakeMicrophonePlatform> microphone =
            std::make_shared<testing_support::FakeMicrophonePlatform>(home.dataHome() / "TernHollow" / "Dictation");
        std::shared_ptr<testing_support::FakeAudioSystem> audio = std::make_shared<testing_support::FakeAudioSystem>();
        std::shared_ptr<testing_support::FakeClipEncoder> encoder = std::make_shared<testing_support::FakeClipEncoder>();
        std::shared_ptr<testing_support::FakeHttpClient> http = std::make_shared<testing_support::FakeHttpClient>();
        int registriesMade = 0;
        std::shared_ptr<workspace::WorkspaceWindows> windows;
    };

    // A reply that notes its one answer.
    struct Outcome {
        bool answered = false;
        std::optional<nlohmann::json> result;
        std::string error;
    };
    static platform::BridgeReply replyInto(const std::shared_ptr<Outcome>& outcome) {
        return platform::BridgeReply([outcome](std::optional<nlohmann::json> result, std::string error) {
            outcome->answered = true;
            outcome->result = std::move(result);
            outcome->error = std::move(error);
        });
    }

    void TearDown() override { endWorld(); }

    // Starts a case afresh: a new home, defaults with the three stacks saved, new fakes.
    void fresh() {
        endWorld();
        world = std::make_unique<World>();
    }

    // Dictation still running is stopped and requests still waiting for the fake voice service run
    // out of time, so that no coroutine is left holding its recorder when the world goes.
    void endWorld() {
        if (world && world->windows && world->windows->recorder()) {
            world->windows->dictation().stopRecording(std::nullopt, "", "window_closed");
        }
        loop.advance(base::Seconds(120));
        world.reset();
        loop.runUntilIdle();
    }

    // The window manager with voice services.
    std::shared_ptr<workspace::WorkspaceWindows> makeDictating() {
        workspace::WorkspaceWindows::Platform platform{w().app, w().dialogs, w().views, {}};
        platform.voice = [world = world.get()] {
            ++world->registriesMade;
            voice::VoiceRecorders::Services services;
            services.platform = world->microphone;
            services.audio = world->audio;
            services.encoder = world->encoder;
            services.pathMonitor = [] { return std::make_unique<testing_support::FakeNetworkPathMonitor>(); };
            services.session = [world] { return world->http; };
            return services;
        };
        w().windows = std::make_shared<workspace::WorkspaceWindows>("1.2.3", w().defaults, std::move(platform));
        return w().windows;
    }
    // The window manager without them.
    std::shared_ptr<workspace::WorkspaceWindows> makeSilent() {
        w().windows = std::make_shared<workspace::WorkspaceWindows>(
            "1.2.3", w().defaults, workspace::WorkspaceWindows::Platform{w().app, w().dialogs, w().views, {}});
        return w().windows;
    }

    // A new page window of `origin` showing its workspace page.
    std::shared_ptr<workspace::WorkspaceWebView> openPage(const std::string& origin) {
        auto view = w().windows->openStack(url(origin), true, false);
        fakeOf(*view).completeLoad(origin + "/workspace/");
        return view;
    }
    std::shared_ptr<workspace::WorkspaceWebView> openSuperVoice(const std::string& origin) {
        auto view = w().windows->open(url(origin + "/workspace/?super_voice=1"), url(origin), std::nullopt, false, nullptr);
        fakeOf(*view).completeLoad(origin + "/workspace/?super_voice=1");
        return view;
    }

    // A voice message of `view`'s main frame, as its page posts it.
    std::shared_ptr<testing_support::FakeWebView::PostOutcome> post(const std::shared_ptr<workspace::WorkspaceWebView>& view,
                                                                   nlohmann::json body) {
        const auto origin = *view->workspaceOrigin;
        return fakeOf(*view).post(platform::BridgeMessage{"ternhollowVoice", std::move(body), true,
                                                          fakeOf(*view).url(),
                                                          platform::SecurityOrigin{"https", *origin.host(), 0}});
    }
    static nlohmann::json startMessage(const std::string& client = "page-1") {
        return {{"action", "start"},
                {"client", client},
                {"authorization", "token-1"},
                {"context", {{"clientId", client}, {"focusId", "focus-1"}, {"destination", "composer"}}}};
    }

    // Puts the recorder of `origin` where a capture leaves it while listening for `client`, signed
    // in with the token of `read`, so that its page commands need no voice service.
    voice::ServerVoiceRecorder& listening(const std::string& origin, const std::string& client = "page-1") {
        auto& recorder = *w().windows->voice()->recorder(url(origin));
        recorder.token = "token-1";
        recorder.principal = "alice";
        recorder.context = voice::ServerVoiceRecorder::Context{client, "focus-1", "composer"};
        recorder.owner = client;
        recorder.setState(voice::RecorderState::listening);
        return recorder;
    }
    // Lets a start through: the voice service knows the token, the system grants the microphone.
    void signIn() {
        w().microphone->permission = true;
        w().http->handler = [](const platform::HttpRequest&) -> std::optional<platform::HttpResponse> {
            platform::HttpResponse response;
            response.status = 200;
            response.body = "{}";
            response.headers = {{"X-Voice-Principal", "alice"}};
            return response;
        };
    }
    static nlohmann::json read(const std::string& client = "page-1") {
        return {{"action", "read"}, {"client", client}, {"authorization", "token-1"}};
    }

    // The window layer's microphone records of the diagnostics store for `origin`, oldest first
    // (the recorders' own capture records are left out).
    std::vector<nlohmann::json> records(const std::string& origin) {
        std::vector<nlohmann::json> found;
        for (const auto& event : w().windows->diagnostics().snapshot(url(origin))) {
            if (event.value("event", "") == "microphone_coordination" && event.value("capture_stage", "") == "recording") {
                found.push_back(event);
            }
        }
        return found;
    }

    World& w() { return *world; }
    testing_support::FakeWindow& window(size_t i) { return *w().app.windows().at(i); }
    static testing_support::FakeWebView& fakeOf(const workspace::WorkspaceWebView& view) {
        return static_cast<testing_support::FakeWebView&>(view.view());
    }

    testing_support::ManualLoop loop;
    std::unique_ptr<World> world = std::make_unique<World>();
};

}  // namespace workspace_test
