/*
 * Checks the registry that keeps a voice recorder for each origin: how it prepares its folder,
 * moves an older single-server outbox, reads and forgets the stored pin, stops recorders and
 * answers whether they are active, busy or quiet. Files a test needs on disk are put there before
 * make(), since the registry has already read or refused them when it returns. Tests then drive
 * the recorders directly and check both the registry's answers and the files left in the folder.
 * Asking about or stopping an unused origin makes no recorder, while recorder() does.
 */
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/Json.h"
#include "voice/ServerDirectory.h"
#include "voice/VoiceAudioInput.h"
#include "RegistryFixture.h"

namespace {

using namespace registry_testing;
using testing::StartsWith;

// Gives the permission bits without the file type, so a private folder compares as plain 0700. A
// path that cannot be read gives 0, which matches none of the modes the tests expect.
mode_t mode(const fs::path& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// until is in milliseconds on the clock of nowMs(). The default origin is the one the tests call
// a.
json pinJson(double until, const std::string& origin = "https://a.example") {
    return {{"origin", origin}, {"client", "page1"}, {"destination", "chat:7"}, {"until", until}};
}

TEST_F(Registry, PreparesThePlatformFolderWithItsAttributesAndSharesOneInput) {
    auto& registry = makeAt(std::nullopt);
    const auto root = home_.root() / "default";
    EXPECT_EQ(registry.directory(), root / "Dictation");
    EXPECT_FALSE(registry.preparationError());
    EXPECT_EQ(mode(root), 0700u);
    EXPECT_EQ(mode(root / "Dictation"), 0700u);
    EXPECT_TRUE(fs::is_empty(root / "Dictation"));

    ASSERT_TRUE(registry.input());
    EXPECT_EQ(registry.input()->openTimeout, base::Seconds(8.0));
    EXPECT_EQ(audio_->observers(), 1u);
    EXPECT_EQ(registry.recorder(a)->inputSource, registry.input());
    EXPECT_EQ(registry.recorder(b)->inputSource, registry.input());
}

TEST_F(Registry, KeepsOneRecorderPerOriginInItsServerFolder) {
    auto& registry = make();
    EXPECT_FALSE(registry.existing(a));
    auto first = registry.recorder(a);
    EXPECT_EQ(registry.recorder(a), first);
    EXPECT_EQ(registry.existing(a), first);
    auto other = registry.recorder(b);
    EXPECT_NE(other, first);
    EXPECT_EQ(sessions_.size(), 2u) << "each recorder has its own session";
    EXPECT_NE(first->session, other->session);

    EXPECT_EQ(first->directory, voice::serverDirectory(folder_, a));
    EXPECT_EQ(mode(first->directory), 0700u);
    EXPECT_EQ(first->origin, a);
    EXPECT_TRUE(first->pathMonitor);

    // Another spelling of the same server is another recorder, over the same stored outbox.
    auto slashed = registry.recorder(url("https://a.example/"));
    EXPECT_NE(slashed, first);
    EXPECT_EQ(slashed->directory, first->directory);
}

TEST_F(Registry, RelaysItsRecordersCallbacksOnlyWhileItExists) {
    auto& registry = make();
    int changes = 0;
    registry.changed = [&] { ++changes; };
    auto recorder = registry.recorder(b);
    // A diagnostics record is passed on with the recorder's origin and does not count as a change;
    // the state change does. That is why one record and one change are expected.
    recorder->diagnostics(json{{"event", "microphone_coordination"}});
    recorder->setState(RecorderState::listening);
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].origin, b.string());
    EXPECT_EQ(records_[0].record["event"], "microphone_coordination");
    EXPECT_EQ(changes, 1);

    // The recorder is still held here and goes on calling its callbacks, which must find the
    // registry gone and do nothing.
    registry_.reset();
    recorder->diagnostics(json{{"event", "late"}});
    recorder->setState(RecorderState::completed);
    EXPECT_EQ(records_.size(), 1u);
    EXPECT_EQ(changes, 1);
}

struct PreparationCase {
    const char* name;
    std::function<void(const fs::path& folder)> setUp;
    const char* error;  // the start of the kept error's text
};

class Preparation : public Registry, public testing::WithParamInterface<PreparationCase> {};

TEST_P(Preparation, FailsEveryMessageButTheMicrophoneStopAndStillStops) {
    // The obstacle must be in place before make(), because the error is already there when that
    // returns, and the same text is then expected in the refusals.
    GetParam().setUp(folder_);
    auto& registry = make();
    ASSERT_TRUE(registry.preparationError());
    const auto kept = registry.preparationError()->message();
    EXPECT_THAT(kept, StartsWith(GetParam().error));

    for (const char* action : {"read", "start", "route", "pin"}) {
        auto outcome = finish(registry.handleNavigation({{"action", action}, {"client", "page1"}}, a, true, [] { return true; }));
        EXPECT_EQ(outcome.error, "Saved dictation could not be prepared: " + kept) << action;
        EXPECT_EQ(outcome.domain, "TernHollowVoice");
    }
    auto direct = finish(registry.handle({{"action", "read"}, {"client", "page1"}}, a, true));
    EXPECT_EQ(direct.error, "Saved dictation could not be prepared: " + kept);
    EXPECT_FALSE(registry.existing(a)) << "a refused message makes no recorder";

    // Turning the microphone off is answered even though preparation failed and no recorder exists
    // for this origin.
    auto off = finish(registry.handleNavigation({{"action", "stop_device"}, {"client", "page1"}}, a, true, [] { return true; }));
    ASSERT_TRUE(off.reply) << off.error;
    EXPECT_EQ(off.reply->at("state"), "completed");

    auto recorder = registry.recorder(b);
    listening(*recorder);
    registry.stop(std::nullopt, "", "window_stop");
    EXPECT_EQ(recorder->state(), RecorderState::completed);
}

// The function at the end turns each case's name into part of the test's name, so names have to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Registry, Preparation,
    testing::Values(
        PreparationCase{"FolderBlockedByAFile",
                        [](const fs::path& folder) { put(folder.parent_path(), "a file"); },
                        "Could not create the folder"},
        PreparationCase{"OldOutboxNotJson",
                        [](const fs::path& folder) { put(folder / "words.json", "{not json"); },
                        "The file \u201cwords.json\u201d"},
        PreparationCase{"OldOutboxOfAPlainHttpServer",
                        [](const fs::path& folder) {
                            // Valid JSON, unlike the case above, but its entry has a plain http
                            // origin. Preparation fails as a whole with an error that names the
                            // file.
                            put(folder / "words.json",
                                  json::array({{{"id", "X"},
                                                {"origin", "http://a.example"},
                                                {"principal", "alice"},
                                                {"context", {{"clientId", "p"}, {"focusId", "f"}, {"destination", "d"}}},
                                                {"started", 1},
                                                {"ended", 2},
                                                {"file", "X.m4a"},
                                                {"segment", "e30="}}})
                                      .dump());
                        },
                        "The file \u201cwords.json\u201d"},
        PreparationCase{"OldResumeWithoutOrigin",
                        [](const fs::path& folder) { put(folder / "resume.json", "{\"principal\":\"alice\"}"); },
                        "The file \u201cresume.json\u201d"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Registry, MovesTheOldSingleServerOutboxBeforeAnyRecorderReadsIt) {
    put(folder_ / "resume.json", "{\"origin\":\"https://a.example\",\"principal\":\"alice\"}");
    auto& registry = make();
    EXPECT_FALSE(registry.preparationError());
    // The file has left the shared folder by the time make() returns, and its principal turns up
    // in the recorder of the origin it named.
    EXPECT_FALSE(fs::exists(folder_ / "resume.json"));
    auto recorder = registry.recorder(a);
    ASSERT_TRUE(recorder->resume);
    EXPECT_EQ(recorder->resume->principal, "alice");
}

struct PinFileCase {
    const char* name;
    // A function instead of a fixed text, because until depends on the time at which the test
    // runs, not on when the table was built.
    std::function<std::string(double nowMs)> text;
    bool kept;     // read as the stored pin
    bool current;  // and not expired
};

class PinFile : public Registry, public testing::WithParamInterface<PinFileCase> {};

TEST_P(PinFile, IsReadBackOrRemovedWithoutStoppingDictation) {
    const auto text = GetParam().text(nowMs());
    put(folder_ / VoiceRecorders::pinFile, text);
    auto& registry = make();
    // An unusable pin file is no preparation error, unlike an unusable words.json or resume.json:
    // it is deleted and dictation goes on. An expired pin is readable, so its file stays and only
    // currentPin() leaves it out.
    EXPECT_FALSE(registry.preparationError());
    EXPECT_EQ(registry.storedPin().has_value(), GetParam().kept);
    EXPECT_EQ(registry.currentPin().has_value(), GetParam().current);
    EXPECT_EQ(fs::exists(folder_ / VoiceRecorders::pinFile), GetParam().kept);
    if (GetParam().kept) {
        EXPECT_EQ(registry.storedPin()->origin, a);
        EXPECT_EQ(registry.storedPin()->client, "page1");
        EXPECT_EQ(registry.storedPin()->destination, "chat:7");
        EXPECT_EQ(read(folder_ / VoiceRecorders::pinFile), text) << "reading rewrites nothing";
    }
}

// The end of a pin is exclusive: until at 30'000 ms from now is current, while until equal to now
// is as expired as now - 1.
INSTANTIATE_TEST_SUITE_P(
    Registry, PinFile,
    testing::Values(
        PinFileCase{"Unexpired", [](double now) { return pinJson(now + 30'000).dump(); }, true, true},
        PinFileCase{"ExpiredStaysStored", [](double now) { return pinJson(now - 1).dump(); }, true, false},
        PinFileCase{"EndsNow", [](double now) { return pinJson(now).dump(); }, true, false},
        PinFileCase{"NotJson", [](double) { return std::string("{\"origin\":"); }, false, false},
        PinFileCase{"Empty", [](double) { return std::string(); }, false, false},
        PinFileCase{"NotAnObject", [](double) { return std::string("[1,2]"); }, false, false},
        PinFileCase{"WithoutClient",
                    [](double now) {
                        auto v = pinJson(now + 30'000);
                        v.erase("client");
                        return v.dump();
                    },
                    false, false},
        PinFileCase{"UntilAsText",
                    [](double) {
                        auto v = pinJson(0);
                        v["until"] = "9";
                        return v.dump();
                    },
                    false, false},
        PinFileCase{"OriginNotAUrl", [](double now) { return pinJson(now + 30'000, "not a url").dump(); }, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Registry, TurningTheMicrophoneOffWithoutRecordersMarksItAndForgetsThePin) {
    put(folder_ / VoiceRecorders::pinFile, pinJson(nowMs() + 30'000).dump());
    auto& registry = make();
    ASSERT_TRUE(registry.currentPin());
    const auto before = registry.routeGeneration();
    registry.stop(std::nullopt, "", "device_stop");
    const auto marker = folder_ / VoiceRecorders::turnedOffFile;
    ASSERT_TRUE(fs::exists(marker));
    EXPECT_EQ(fs::file_size(marker), 0u);
    EXPECT_EQ(mode(marker), 0600u);
    EXPECT_FALSE(fs::exists(folder_ / VoiceRecorders::pinFile));
    EXPECT_FALSE(registry.storedPin());
    // Stopping everything moves the generation on even without recorders. The tests compare for
    // inequality only, so the size of the step is free.
    EXPECT_NE(registry.routeGeneration(), before);
    EXPECT_FALSE(registry.intentOrigin());
}

TEST_F(Registry, StopsOneOriginOrEveryOneAndForgetsOnlyThePinOfWhatItStops) {
    put(folder_ / VoiceRecorders::pinFile, pinJson(nowMs() + 30'000, "https://b.example").dump());
    auto& registry = make();
    const auto generation = registry.routeGeneration();

    registry.stop(url("https://c.example"), "", "window_stop");
    EXPECT_FALSE(registry.existing(url("https://c.example")));
    EXPECT_FALSE(fs::exists(folder_ / "servers")) << "no recorder and no folder for an origin never used";
    EXPECT_FALSE(fs::exists(folder_ / VoiceRecorders::turnedOffFile));

    auto first = registry.recorder(a);
    auto second = registry.recorder(b);
    listening(*first);
    listening(*second);
    // A stop with a text ends the recorder as failed and keeps the text as its detail; an empty
    // text, as in the next stop, ends it as completed.
    registry.stop(a, "Microphone permission was reset for this stack.", "window_stop");
    EXPECT_EQ(first->state(), RecorderState::failed);
    EXPECT_EQ(first->detail, "Microphone permission was reset for this stack.");
    EXPECT_EQ(second->state(), RecorderState::listening);
    EXPECT_TRUE(registry.currentPin()) << "the pin of another origin stays";
    EXPECT_EQ(registry.routeGeneration(), generation) << "a stop of an origin that is no intention supersedes nothing";

    registry.stop(b, "", "window_stop");
    EXPECT_EQ(second->state(), RecorderState::completed);
    EXPECT_FALSE(registry.storedPin());
    EXPECT_FALSE(fs::exists(folder_ / VoiceRecorders::pinFile));
    EXPECT_EQ(registry.routeGeneration(), generation);

    // Both are set listening again after having failed and completed, so the stop without an
    // origin has two recorders to reach, and unlike the stops of one origin it changes the
    // generation.
    listening(*first);
    listening(*second);
    registry.stop(std::nullopt, "", "window_stop");
    EXPECT_EQ(first->state(), RecorderState::completed);
    EXPECT_EQ(second->state(), RecorderState::completed);
    EXPECT_NE(registry.routeGeneration(), generation);
}

// What a recorder is doing, set directly as its capture, uploads and flags would leave it.
struct Activity {
    RecorderState state = RecorderState::idle;
    bool uploading = false;
    bool flagging = false;
    bool heard = false;
    bool pendingItem = false;
    // 31 is just past the 30 s without words that a listening recorder needs to be quiet, so by
    // default the words decide nothing.
    double wordsAgo = 31;  // seconds since its last words
};

struct QuestionCase {
    const char* name;
    Activity activity;
    bool active;
    // Also true after the recording ended, as long as an upload or a flag is unfinished. This, not
    // active, decides what recordingOrigins() lists.
    bool busy;
    // Whether a restart would disturb nothing. A recorder that is not active is quiet unless it is
    // busy. A starting one is not quiet. A listening one is quiet when its last words are more
    // than 30 s old, no speech is being heard, no clip waits and nothing uploads; a flag in
    // progress does not matter there, though it does once the recorder has failed.
    bool quiet;
};

class Questions : public Registry, public testing::WithParamInterface<QuestionCase> {
protected:
    // Never fulfilled, so the tasks taken from them stay pending for as long as the test looks.
    base::Promise<void> upload_;
    base::Promise<json> flag_;
};

TEST_P(Questions, AnswerFromEveryRecorder) {
    auto& registry = make();
    // Stays idle beside the recorder under test, so the answers must come from the right origin
    // and one idle recorder must not hide a busy one.
    auto idle = registry.recorder(b);
    auto recorder = registry.recorder(a);
    const auto& activity = GetParam().activity;
    if (activity.state == RecorderState::listening || activity.state == RecorderState::starting) listening(*recorder);
    recorder->setState(activity.state);
    if (activity.uploading) recorder->upload = upload_.task();
    if (activity.flagging) recorder->flagTask = flag_.task();
    if (activity.heard) recorder->accumulator.heard = true;
    if (activity.pendingItem) {
        recorder->items.push_back(ServerVoiceRecorder::Item{"ID1", a.string(), "alice", {"page1", "composer", "chat:7"},
                                                            1, 2, "ID1.m4a", std::nullopt, std::nullopt});
    }
    // Set last, so that nothing above can replace the age the case asks for. With 30.001 the last
    // words are one millisecond past the 30 s, which makes the recorder quiet; with exactly 30 it
    // is not.
    recorder->lastWords = loop_.now() - base::Seconds(activity.wordsAgo);

    EXPECT_EQ(registry.active(), GetParam().active);
    EXPECT_EQ(registry.isActive(a), GetParam().active);
    EXPECT_FALSE(registry.isActive(b));
    EXPECT_EQ(registry.busy(), GetParam().busy);
    EXPECT_EQ(registry.recordingOrigins(), GetParam().busy ? std::vector<base::Url>{a} : std::vector<base::Url>{});
    EXPECT_EQ(registry.quietForRestart(), GetParam().quiet);
    EXPECT_FALSE(registry.isActive(url("https://c.example")));
    EXPECT_FALSE(registry.existing(url("https://c.example"))) << "asking makes no recorder";
}

INSTANTIATE_TEST_SUITE_P(
    Registry, Questions,
    testing::Values(
        QuestionCase{"Idle", {}, false, false, true},
        QuestionCase{"Completed", {.state = RecorderState::completed}, false, false, true},
        QuestionCase{"Failed", {.state = RecorderState::failed}, false, false, true},
        QuestionCase{"Starting", {.state = RecorderState::starting}, true, true, false},
        QuestionCase{"ListeningToSilence", {.state = RecorderState::listening}, true, true, true},
        QuestionCase{"ListeningWordsExactly30sAgo", {.state = RecorderState::listening, .wordsAgo = 30}, true, true, false},
        QuestionCase{"ListeningWords30001msAgo", {.state = RecorderState::listening, .wordsAgo = 30.001}, true, true, true},
        QuestionCase{"ListeningHearingSpeech", {.state = RecorderState::listening, .heard = true}, true, true, false},
        QuestionCase{"ListeningWithAClipWithoutWords",
                     {.state = RecorderState::listening, .pendingItem = true, .wordsAgo = 3600}, true, true, false},
        QuestionCase{"ListeningAndUploading", {.state = RecorderState::listening, .uploading = true}, true, true, false},
        QuestionCase{"ListeningAndFlagging", {.state = RecorderState::listening, .flagging = true}, true, true, true},
        QuestionCase{"StoppedButUploading", {.state = RecorderState::completed, .uploading = true}, false, true, false},
        QuestionCase{"FailedButFlagging", {.state = RecorderState::failed, .flagging = true}, false, true, false},
        QuestionCase{"IdleWithAnOldClipWithoutWords", {.pendingItem = true}, false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Registry, WithoutRecordersNothingIsBusyAndARestartMayCome) {
    auto& registry = make();
    EXPECT_FALSE(registry.active());
    EXPECT_FALSE(registry.busy());
    EXPECT_TRUE(registry.recordingOrigins().empty());
    EXPECT_TRUE(registry.quietForRestart());
}

TEST_F(Registry, AClipStillBeingWrittenKeepsAListeningRecorderFromQuiet) {
    auto& registry = make();
    auto recorder = registry.recorder(a);
    listening(*recorder);
    // A minute is well past the 30 s, and the check below confirms the recorder is quiet, so the
    // later false can only come from the clip.
    recorder->lastWords = loop_.now() - base::Seconds(60);
    ASSERT_TRUE(registry.quietForRestart());
    // 4800 samples at 48000 Hz are 0.1 s of sound. The clip is first written to a file, and until
    // that is done there is no upload task to show that work is pending.
    recorder->enqueue(voice::VoiceWindow::Window{std::vector<std::int16_t>(4800, 100), 48000, 10, 12});
    EXPECT_FALSE(recorder->upload.valid() && !recorder->upload.done()) << "nothing uploads before the file is written";
    EXPECT_FALSE(registry.quietForRestart());
    ASSERT_TRUE(loop_.runUntil([&] { return recorder->clipsWritten().done(); }));
    loop_.runUntilIdle();
}

}  // namespace
