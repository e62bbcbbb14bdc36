#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Json.h"
#include "base/Uuid.h"
#include "support/FakeClipEncoder.h"
#include "support/FakeHttpClient.h"
#include "support/FakeMicrophonePlatform.h"
#include "support/FakeNetworkPathMonitor.h"
#include "support/ManualLoop.h"
#include "support/TempHome.h"
#include "support/TestUrl.h"
#include "voice/ServerVoiceRecorder.h"

namespace upload_testing {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::FakeHttpClient;
using voice::RecorderState;
using voice::ServerVoiceRecorder;
using Item = ServerVoiceRecorder::Item;
using Exchange = FakeHttpClient::Exchange;

inline constexpr const char* originText = "https://voice.example";

// A recorder of "alice" on https://voice.example whose voice service is a scripted client, with
// clips put into its outbox directly and its diagnostics records kept.
class Uploads : public testing::Test {
protected:
    // Lets loops of recorders the test has dropped wake and end.
    void TearDown() override { loop_.runUntilIdle(); }

    std::shared_ptr<ServerVoiceRecorder> make(std::optional<base::Url> origin = testing_support::url(originText)) {
        auto monitor = std::make_unique<testing_support::FakeNetworkPathMonitor>(path("wlan0"));
        monitor_ = monitor.get();
        auto recorder = ServerVoiceRecorder::create(folder_, std::move(origin), {platform_, encoder_, std::move(monitor), http_, input_});
        recorder->principal = "alice";
        recorder->token = "token-1";
        recorder->diagnostics = [this](const json& record) { records_.push_back(record); };
        loop_.runUntilIdle();
        return recorder;
    }

    static platform::NetworkPath path(const std::string& name) {
        return {platform::NetworkPathStatus::satisfied, {{name, platform::NetworkInterfaceKind::wifi}}, false};
    }

    // Writes a clip file and appends its item, as a sealed window leaves it.
    Item addClip(ServerVoiceRecorder& recorder, std::string audio = "clip-audio", std::string extension = ".m4a",
                 std::string principal = "alice", std::string origin = originText) {
        const auto id = base::Uuid::random().text();
        Item item{id, origin, principal, {"page1", "composer", "chat:7"}, 1'700'000'000.25, 1'700'000'003.75,
                  base::Uuid::random().text() + extension, "CONN-1", std::nullopt};
        fs::create_directories(folder_);
        std::ofstream(folder_ / item.file, std::ios::binary) << audio;
        recorder.items.push_back(item);
        recorder.save();
        return item;
    }

    // An item with words for `client`, stored.
    Item transcribed(ServerVoiceRecorder& recorder, const std::string& client,
                     std::string segment = R"({"id":1,"text":"hi"})") {
        addClip(recorder);
        recorder.items.back().context.clientId = client;
        recorder.items.back().segment = std::move(segment);
        recorder.save();
        return recorder.items.back();
    }

    // Runs a task to its end (clip writes included) and gives the text it failed with, or nothing.
    template <class T>
    std::string failureText(const base::Task<T>& task) {
        EXPECT_TRUE(loop_.runUntil([&] { return task.done(); }));
        try {
            if (task.done()) task.get();
        } catch (const base::Error& e) {
            return e.message();
        }
        return "";
    }

    // A page's voice message of `action`, signed in with `token`.
    static json message(const std::string& action, const std::string& client = "page1",
                        const std::string& token = "token-1") {
        return {{"action", action}, {"authorization", token}, {"client", client}};
    }

    // Hands the page's message to `recorder` as the bridge does for a page of `at`.
    base::Task<json> send(ServerVoiceRecorder& recorder, json m, bool allowStart = true,
                          const std::string& at = originText) {
        return recorder.handle(std::move(m), testing_support::url(at), allowStart, [] { return true; });
    }

    // Runs a command to its end (clip writes included) and gives its reply, or fails the test.
    json reply(const base::Task<json>& task) {
        EXPECT_TRUE(loop_.runUntil([&] { return task.done(); }));
        if (!task.done()) return nullptr;
        try {
            return task.get();
        } catch (const base::Error& e) {
            ADD_FAILURE() << "failed: " << e.message();
        }
        return nullptr;
    }

    static platform::HttpHeaders principalHeader(const std::string& principal = "alice") {
        return {{"X-Voice-Principal", principal}};
    }

    static std::string words(const std::string& text, int id = 1) {
        return json{{"text", text}, {"segment", {{"id", id}, {"text", text}}}}.dump();
    }

    // Answers the oldest waiting request with words.
    void answerWords(const std::string& text = "hello there") {
        auto e = http_->next();
        ASSERT_TRUE(e) << "no request waits";
        e->respond(200, words(text), principalHeader());
        loop_.runUntilIdle();
    }

    std::shared_ptr<Exchange> nextRequest() {
        loop_.runUntilIdle();
        return http_->next();
    }

    const json* clipLog(const ServerVoiceRecorder& recorder, const std::string& id) const {
        for (const auto& entry : recorder.clipLog) {
            if (base::stringAt(entry, "id") == id) return &entry;
        }
        return nullptr;
    }

    std::string stage(const ServerVoiceRecorder& recorder, const std::string& id) const {
        auto entry = clipLog(recorder, id);
        return entry ? base::stringAt(*entry, "stage").value_or("") : "";
    }

    static bool uploading(const ServerVoiceRecorder& recorder) {
        return recorder.upload.valid() && !recorder.upload.done();
    }

    static const Item* find(const ServerVoiceRecorder& recorder, const std::string& id) {
        for (const auto& item : recorder.items) {
            if (item.id == id) return &item;
        }
        return nullptr;
    }

    std::string read(const std::string& name) const {
        std::ifstream in(folder_ / name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // The final trace records, in order.
    std::vector<json> finals() const {
        std::vector<json> out;
        for (const auto& r : records_) {
            if (r.value("state", "") != "starting") out.push_back(r);
        }
        return out;
    }

    testing_support::ManualLoop loop_;
    testing_support::TempHome home_;
    fs::path folder_ = home_.root() / "dictation" / "server";
    std::shared_ptr<testing_support::FakeMicrophonePlatform> platform_ =
        std::make_shared<testing_support::FakeMicrophonePlatform>(folder_);
    std::shared_ptr<testing_support::FakeClipEncoder> encoder_ = std::make_shared<testing_support::FakeClipEncoder>();
    std::shared_ptr<FakeHttpClient> http_ = std::make_shared<FakeHttpClient>();
    // The shared microphone input, for tests that start captures.
    std::shared_ptr<voice::VoiceAudioInput> input_;
    testing_support::FakeNetworkPathMonitor* monitor_ = nullptr;
    std::vector<json> records_;
};

}  // namespace upload_testing
