#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Task.h"
#include "support/FakeAudioSystem.h"
#include "support/FakeClipEncoder.h"
#include "support/FakeHttpClient.h"
#include "support/FakeMicrophonePlatform.h"
#include "support/FakeNetworkPathMonitor.h"
#include "support/ManualLoop.h"
#include "support/TempHome.h"
#include "support/TestUrl.h"
#include "voice/ServerVoiceRecorder.h"
#include "voice/VoiceRecorders.h"

namespace registry_testing {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::url;
using voice::RecorderState;
using voice::ServerVoiceRecorder;
using voice::VoiceRecorders;

inline const base::Url a = url("https://a.example");
inline const base::Url b = url("https://b.example");

inline void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A registry over a private dictation folder, fake audio and one scripted HTTP client per recorder.
class Registry : public testing::Test {
protected:
    void TearDown() override {
        // A listening recorder's watchdog waits on the loop; a stop lets it end before the loop goes.
        if (registry_) registry_->stop(std::nullopt, "", "window_stop");
        loop_.runUntilIdle();
        registry_.reset();
        loop_.runUntilIdle();
    }

    struct Outcome {
        std::optional<json> reply;
        std::string error;
        std::string domain;
    };

    VoiceRecorders& make() { return makeAt(folder_); }

    // Without a folder the registry takes the platform's.
    VoiceRecorders& makeAt(std::optional<fs::path> directory) {
        VoiceRecorders::Services services{
            platform_,
            audio_,
            nullptr,
            encoder_,
            [] { return std::make_unique<testing_support::FakeNetworkPathMonitor>(); },
            [this] {
                auto client = std::make_shared<testing_support::FakeHttpClient>();
                client->handler = [this](const platform::HttpRequest& request) -> std::optional<platform::HttpResponse> {
                    for (const auto& host : held_) {
                        if (request.url.find("//" + host + "/") != std::string::npos) return std::nullopt;
                    }
                    return accountReply();
                };
                sessions_.push_back(client);
                return client;
            },
        };
        registry_ = std::make_unique<VoiceRecorders>(std::move(directory), std::move(services));
        registry_->diagnostics = [this](const base::Url& origin, const json& record) {
            records_.push_back({origin.string(), record});
        };
        return *registry_;
    }

    // The voice service's answer naming the account "alice".
    static platform::HttpResponse accountReply() {
        platform::HttpResponse response;
        response.status = 200;
        response.body = "{}";
        response.headers = {{"X-Voice-Principal", "alice"}};
        return response;
    }

    // Answers the requests to `host` that wait, and later ones at once.
    void release(const std::string& host) {
        std::erase(held_, host);
        for (const auto& session : sessions_) {
            for (const auto& exchange : session->exchanges) {
                if (exchange->pending() && exchange->request.url.find("//" + host + "/") != std::string::npos) {
                    exchange->respond(accountReply());
                }
            }
        }
    }

    static json pageMessage(const std::string& action, const std::string& client = "page1") {
        return {{"action", action},
                {"client", client},
                {"authorization", "token-1"},
                {"context", {{"clientId", client}, {"focusId", "composer"}, {"destination", "chat:7"}}}};
    }

    // Runs `task` until it ends, the microphone's engine threads included.
    Outcome await(const base::Task<json>& task) {
        loop_.runUntil([&] { return task.done(); });
        return finish(task);
    }

    // Starts a dictation for `client` on `origin` and waits until it listens.
    std::shared_ptr<ServerVoiceRecorder> dictate(const base::Url& origin, const std::string& client = "page1") {
        auto outcome = await(registry_->handleNavigation(pageMessage("start", client), origin, true, [] { return true; }));
        EXPECT_TRUE(outcome.reply) << outcome.error;
        auto recorder = registry_->existing(origin);
        EXPECT_TRUE(recorder && recorder->state() == RecorderState::listening);
        return recorder;
    }

    // Puts a recorder where a capture leaves it while listening for `client`.
    void listening(ServerVoiceRecorder& recorder, const std::string& client = "page1") {
        recorder.principal = "alice";
        recorder.context = ServerVoiceRecorder::Context{client, "composer", "chat:7"};
        recorder.owner = client;
        recorder.connection = base::Uuid::random().text();
        recorder.setState(RecorderState::listening);
    }

    double nowMs() const { return loop_.now().count() * 1000.0; }

    // Runs `task` on the loop and gives its reply, or the text of the error it ended with.
    Outcome finish(const base::Task<json>& task) {
        loop_.runUntilIdle();
        Outcome out;
        if (!task.done()) {
            out.error = "(still running)";
            return out;
        }
        try {
            out.reply = task.get();
        } catch (const base::Error& error) {
            out.error = error.message();
            out.domain = error.domain();
        }
        return out;
    }

    testing_support::ManualLoop loop_;
    testing_support::TempHome home_;
    fs::path folder_ = home_.root() / "data" / "Dictation";
    std::shared_ptr<testing_support::FakeMicrophonePlatform> platform_ =
        std::make_shared<testing_support::FakeMicrophonePlatform>(home_.root() / "default" / "Dictation");
    std::shared_ptr<testing_support::FakeAudioSystem> audio_ = std::make_shared<testing_support::FakeAudioSystem>();
    std::shared_ptr<testing_support::FakeClipEncoder> encoder_ = std::make_shared<testing_support::FakeClipEncoder>();
    std::vector<std::shared_ptr<testing_support::FakeHttpClient>> sessions_;
    // Hosts whose voice service does not answer until released.
    std::vector<std::string> held_;
    struct Record {
        std::string origin;
        json record;
    };
    std::vector<Record> records_;
    std::unique_ptr<VoiceRecorders> registry_;
};

}  // namespace registry_testing
