// An outbox that cannot be stored, with the index blocked on purpose and on a real small disk that
// fills up or turns read-only: the page is told why, no clip and no word is lost, and once the
// folder takes writes again the next start, flush or network change stores the words and the
// uploads go on.
#include <algorithm>
#include <functional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "UploadFixture.h"
#include "support/FakeAudioEngine.h"
#include "support/FakeAudioSystem.h"
#include "support/SmallFileSystem.h"
#include "voice/VoiceAudioInput.h"

namespace {

using namespace upload_testing;
using testing::EndsWith;
using testing::StartsWith;
using testing_support::SmallFileSystem;
using testing_support::url;

class StoredOutbox : public Uploads {
protected:
    void SetUp() override { input_ = voice::VoiceAudioInput::create(platform_, audio_, base::Seconds(8)); }
    // A held opening's thread waits for the gate; it must not outlive the fake sound server.
    void TearDown() override {
        audio_->openGate();
        Uploads::TearDown();
    }

    static json start(const std::string& client = "page1") {
        auto m = message("start", client);
        m["context"] = {{"clientId", client}, {"focusId", "composer"}, {"destination", "chat:7"}};
        return m;
    }

    static json ack(const std::vector<std::string>& ids) {
        auto m = message("ack");
        m["ids"] = ids;
        return m;
    }

    // Makes the outbox index unwritable: a folder holding a file stands where it is replaced.
    void blockOutboxWrites() {
        fs::remove(folder_ / ServerVoiceRecorder::outboxFile);
        fs::create_directories(folder_ / ServerVoiceRecorder::outboxFile / "in-the-way");
    }

    // A sentence into the microphone: a breath, 0.3 s of voice and the quiet that seals it as a clip,
    // its file written and its entry made (or refused).
    void say(const ServerVoiceRecorder& recorder) {
        std::vector<float> samples(2400, 0.0001f);
        samples.insert(samples.end(), 6 * 2400, 0.05f);
        samples.insert(samples.end(), 40 * 2400, 0.0001f);
        auto engine = std::dynamic_pointer_cast<testing_support::FakeAudioEngine>(input_->engine);
        ASSERT_TRUE(engine) << "no microphone is open";
        engine->play(samples);
        loop_.runUntilIdle();
        ASSERT_TRUE(loop_.runUntil([&] { return recorder.clipsWritten().done(); }));
        loop_.runUntilIdle();
    }

    // Waits for the next transcription request and answers it with words.
    std::string answerNext(const std::string& text) {
        EXPECT_TRUE(loop_.runUntil([&] { return http_->pendingCount() > 0; })) << "no clip is sent";
        auto e = http_->next();
        if (!e) return "";
        const auto clip = e->request.headers.get("X-Voice-Clip").value_or("");
        e->respond(200, words(text), principalHeader());
        loop_.runUntilIdle();
        return clip;
    }

    // The outbox as the next launch reads it; a torn or missing index fails the test.
    std::vector<Item> stored() const {
        try {
            return ServerVoiceRecorder::readOutbox(read(ServerVoiceRecorder::outboxFile));
        } catch (const base::Error& e) {
            ADD_FAILURE() << "the stored outbox is unreadable: " << e.message();
        }
        return {};
    }

    static std::optional<std::string> wordsOf(const std::vector<Item>& items, const std::string& id) {
        for (const auto& item : items) {
            if (item.id == id && item.segment) return json::parse(*item.segment).value("text", "");
        }
        return std::nullopt;
    }

    // Clip files and leftover temporaries in the folder; fillers of a small disk are not counted.
    std::set<std::string> strayFiles() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            const auto name = entry.path().filename().string();
            if (SmallFileSystem::isFiller(entry.path())) continue;
            if (name.starts_with(".") || name.ends_with(".m4a") || name.ends_with(".wav")) names.insert(name);
        }
        return names;
    }

    std::vector<std::string> stopStates() const {
        std::vector<std::string> out;
        for (const auto& record : records_) {
            if (record.value("event", "") == "microphone_coordination" && record.value("state", "") != "stopping") {
                out.push_back(record.value("state", "") + ":" + record.value("reason", ""));
            }
        }
        return out;
    }

    std::string unsaved(const std::string& reason) const {
        return "Saved dictation could not be written: Could not save “" + (folder_ / "words.json").string() + "”: " +
               reason + ".";
    }

    std::shared_ptr<testing_support::FakeAudioSystem> audio_ = std::make_shared<testing_support::FakeAudioSystem>();
};

// Words whose save failed stay in memory with their audio; the page reads the failure until one of
// the three retries stores them, and then the rest of the outbox goes out.
TEST_F(StoredOutbox, WordsThatCouldNotBeSavedWaitForTheNextStartFlushOrNetworkChange) {
    struct Case {
        const char* retry;
        const char* stateAfter;
    };
    for (const Case c : {Case{"flush", "idle"}, Case{"network change", "idle"}, Case{"start", "listening"}}) {
        SCOPED_TRACE(c.retry);
        fs::remove_all(folder_);
        auto recorder = make();
        recorder->owner = "page1";
        auto first = addClip(*recorder);
        auto second = addClip(*recorder);
        recorder->startUploads();
        ASSERT_TRUE(nextRequest());
        blockOutboxWrites();
        answerWords("kept words");

        const auto text = unsaved("Is a directory");
        auto seen = reply(send(*recorder, message("read")));
        EXPECT_EQ(seen["state"], "failed");
        EXPECT_EQ(seen["message"], text);
        EXPECT_NE(seen["failure_id"], "");
        ASSERT_EQ(seen["items"].size(), 1u) << "the words held in memory still reach the page";
        EXPECT_EQ(seen["items"][0]["segment"]["text"], "kept words");

        // While the folder takes no writes, every retry fails with the same text and sends nothing.
        EXPECT_EQ(failureText(send(*recorder, message("flush"))), text);
        monitor_->setPath(path("eth0"));
        loop_.runUntilIdle();
        EXPECT_EQ(failureText(send(*recorder, start())), text);
        EXPECT_EQ(audio_->attempts(), 0) << "no capture starts whose clips could not be stored";
        EXPECT_EQ(recorder->state(), RecorderState::failed);
        EXPECT_EQ(http_->pendingCount(), 0u);
        EXPECT_TRUE(find(*recorder, second.id)->pending());
        EXPECT_TRUE(fs::exists(folder_ / first.file));
        EXPECT_TRUE(fs::exists(folder_ / second.file));

        fs::remove_all(folder_ / ServerVoiceRecorder::outboxFile);
        base::Task<json> retried;
        if (c.retry == std::string("flush")) {
            retried = send(*recorder, message("flush"));
        } else if (c.retry == std::string("network change")) {
            monitor_->setPath(path("wlan0"));
        } else {
            retried = send(*recorder, start());
        }
        EXPECT_EQ(answerNext("later words"), second.id);
        loop_.advance(base::Seconds(0.1));
        if (retried.valid()) reply(retried);
        EXPECT_FALSE(recorder->storageError);
        auto after = reply(send(*recorder, message("read")));
        EXPECT_EQ(after["state"], c.stateAfter);
        ASSERT_EQ(after["items"].size(), 2u);
        const auto onDisk = stored();
        EXPECT_EQ(wordsOf(onDisk, first.id), "kept words");
        EXPECT_EQ(wordsOf(onDisk, second.id), "later words");

        // The page takes the words and the outbox drains.
        reply(send(*recorder, ack({first.id, second.id})));
        EXPECT_TRUE(recorder->items.empty());
        EXPECT_TRUE(stored().empty());
        EXPECT_EQ(strayFiles(), std::set<std::string>{});
        if (recorder->active()) reply(send(*recorder, message("stop")));
    }
}

// A save that fails while a capture listens ends the capture, whether words came back or a clip
// entered the outbox; the speech heard up to then waits as a clip in memory with its file, and
// goes out once a flush stores the outbox.
TEST_F(StoredOutbox, ASaveThatFailsWhileListeningEndsTheCaptureAndKeepsItsLastClip) {
    for (const bool wordsFirst : {true, false}) {
        SCOPED_TRACE(wordsFirst ? "words come back" : "a clip enters");
        fs::remove_all(folder_);
        records_.clear();
        auto recorder = make();
        reply(send(*recorder, start()));
        ASSERT_EQ(recorder->state(), RecorderState::listening);
        say(*recorder);
        ASSERT_EQ(recorder->items.size(), 1u);
        const auto first = recorder->items[0];
        blockOutboxWrites();
        if (wordsFirst) {
            // Speech in progress when the words come back.
            std::dynamic_pointer_cast<testing_support::FakeAudioEngine>(input_->engine)
                ->play(std::vector<float>(8 * 2400, 0.05f));
            loop_.runUntilIdle();
            ASSERT_TRUE(recorder->accumulator.heard);
            EXPECT_EQ(answerNext("first words"), first.id);
            ASSERT_TRUE(loop_.runUntil([&] { return recorder->clipsWritten().done(); }));
            loop_.runUntilIdle();
        } else {
            say(*recorder);
        }

        EXPECT_EQ(recorder->state(), RecorderState::failed);
        EXPECT_EQ(recorder->detail, unsaved("Is a directory"));
        EXPECT_EQ(stopStates(), std::vector<std::string>{"failed:capture_error"});
        EXPECT_FALSE(recorder->input);
        EXPECT_TRUE(input_->listeners.empty());
        ASSERT_EQ(recorder->items.size(), 2u);
        const auto last = recorder->items[1];
        EXPECT_TRUE(last.pending());
        EXPECT_TRUE(fs::exists(folder_ / last.file));
        if (!wordsFirst) {
            EXPECT_EQ(answerNext("first words"), first.id);
            EXPECT_EQ(recorder->detail, unsaved("Is a directory"));
        }
        EXPECT_EQ(http_->pendingCount(), 0u);

        fs::remove_all(folder_ / ServerVoiceRecorder::outboxFile);
        auto flushed = send(*recorder, message("flush"));
        EXPECT_EQ(answerNext("last words"), last.id);
        loop_.advance(base::Seconds(0.1));
        auto answer = reply(flushed);
        EXPECT_EQ(answer["state"], "completed");
        EXPECT_EQ(answer["message"], "");
        ASSERT_EQ(answer["items"].size(), 2u);
        const auto onDisk = stored();
        EXPECT_EQ(wordsOf(onDisk, first.id), "first words");
        EXPECT_EQ(wordsOf(onDisk, last.id), "last words");
    }
}

// A real file system in the dictation folder that fills up or turns read-only under a capture.
TEST_F(StoredOutbox, OnAFullOrReadOnlyDiskNothingStoredIsDamagedAndLaterClipsGoOut) {
    struct Fault {
        const char* name;
        std::function<void(SmallFileSystem&)> begin;
        std::function<void(SmallFileSystem&)> end;
        const char* reason;
    };
    const Fault faults[] = {
        {"full", [](SmallFileSystem& disk) { disk.fillSpace(); }, [](SmallFileSystem& disk) { disk.freeAll(); },
         "No space left on device"},
        {"read-only", [](SmallFileSystem& disk) { disk.setReadOnly(true); },
         [](SmallFileSystem& disk) { disk.setReadOnly(false); }, "Read-only file system"},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.name);
        fs::remove_all(folder_);
        SmallFileSystem disk(folder_);
        if (!disk.mounted()) GTEST_SKIP() << disk.problem();
        auto recorder = make();
        reply(send(*recorder, start()));
        ASSERT_EQ(recorder->state(), RecorderState::listening);
        say(*recorder);
        ASSERT_EQ(recorder->items.size(), 1u);
        const auto first = recorder->items[0].id;
        EXPECT_EQ(answerNext("first words"), first);
        say(*recorder);
        ASSERT_EQ(recorder->items.size(), 2u);
        const auto second = recorder->items[1];
        ASSERT_EQ(http_->pendingCount(), 1u) << "the second clip is on its way";
        const auto before = read(ServerVoiceRecorder::outboxFile);
        ASSERT_EQ(stored().size(), 2u);

        fault.begin(disk);
        // A clip that cannot be written ends the capture with the file's error.
        say(*recorder);
        EXPECT_EQ(recorder->state(), RecorderState::failed);
        EXPECT_THAT(recorder->detail, StartsWith("Could not save “" + folder_.string() + "/"));
        EXPECT_THAT(recorder->detail, EndsWith(".wav”: " + std::string(fault.reason) + "."));
        EXPECT_EQ(stopStates().back(), "failed:capture_error");
        EXPECT_FALSE(recorder->input);
        EXPECT_TRUE(input_->listeners.empty());
        EXPECT_EQ(read(ServerVoiceRecorder::outboxFile), before);
        EXPECT_EQ(strayFiles(), std::set<std::string>{second.file});

        // The second clip's words come back and cannot be stored; what the stop freed (its resume
        // record) is taken again first, as other programs would.
        fault.begin(disk);
        EXPECT_EQ(answerNext("second words"), second.id);
        EXPECT_EQ(recorder->detail, unsaved(fault.reason));
        auto seen = reply(send(*recorder, message("read")));
        EXPECT_EQ(seen["state"], "failed");
        EXPECT_EQ(seen["message"], unsaved(fault.reason));
        EXPECT_EQ(read(ServerVoiceRecorder::outboxFile), before);
        EXPECT_EQ(stored().size(), 2u);
        EXPECT_EQ(strayFiles(), std::set<std::string>{second.file});
        EXPECT_EQ(failureText(send(*recorder, start())), unsaved(fault.reason));
        EXPECT_EQ(read(ServerVoiceRecorder::outboxFile), before);

        fault.end(disk);
        reply(send(*recorder, start()));
        EXPECT_EQ(recorder->state(), RecorderState::listening);
        EXPECT_EQ(wordsOf(stored(), second.id), "second words");
        say(*recorder);
        ASSERT_EQ(recorder->items.size(), 3u);
        const auto third = recorder->items[2].id;
        EXPECT_EQ(answerNext("third words"), third);
        const auto onDisk = stored();
        EXPECT_EQ(wordsOf(onDisk, first), "first words");
        EXPECT_EQ(wordsOf(onDisk, third), "third words");

        auto answer = reply(send(*recorder, ack({first, second.id, third})));
        EXPECT_EQ(answer["state"], "listening");
        EXPECT_TRUE(stored().empty());
        EXPECT_EQ(strayFiles(), std::set<std::string>{});
        reply(send(*recorder, message("stop")));
    }
}

// A launch that reads the outbox but cannot write its repaired form back fails as an unreadable
// one does, yet once the folder takes writes again the outbox is stored and its clips go out.
TEST_F(StoredOutbox, AnOutboxReadAtLaunchButNotWritableWaitsForTheFolder) {
    SmallFileSystem disk(folder_);
    if (!disk.mounted()) GTEST_SKIP() << disk.problem();
    {
        auto earlier = make();
        addClip(*earlier);
    }
    const auto before = read(ServerVoiceRecorder::outboxFile);
    disk.setReadOnly(true);
    auto recorder = make();
    const auto text = "Saved dictation could not be opened: Could not save “" + (folder_ / "words.json").string() +
                      "”: Read-only file system.";
    EXPECT_EQ(recorder->state(), RecorderState::failed);
    EXPECT_EQ(recorder->detail, text);
    ASSERT_EQ(recorder->items.size(), 1u);
    auto seen = reply(send(*recorder, message("read")));
    EXPECT_EQ(seen["state"], "failed");
    EXPECT_EQ(seen["message"], text);
    EXPECT_EQ(http_->pendingCount(), 0u);

    disk.setReadOnly(false);
    monitor_->setPath(path("eth0"));
    EXPECT_EQ(answerNext("words at last"), recorder->items[0].id);
    EXPECT_EQ(recorder->state(), RecorderState::idle);
    EXPECT_EQ(recorder->detail, "");
    EXPECT_EQ(wordsOf(stored(), recorder->items[0].id), "words at last");
    EXPECT_NE(read(ServerVoiceRecorder::outboxFile), before);
}

}  // namespace
