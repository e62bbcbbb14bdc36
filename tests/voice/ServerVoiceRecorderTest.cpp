/*
 * Exercises how a recorder keeps dictation on disk: loading the outbox, resume record and upload
 * block, turning sealed windows into audio files and outbox entries, and failing the session when
 * something cannot be stored. A window passed to enqueue() goes to a clip writer, whose result is
 * posted back to the loop; there the entry joins items and words.json is saved. Tests therefore
 * settle the recorder before looking at its items. Much state is set through public fields, and a
 * second recorder made on the same folder plays the part of a restart.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/Json.h"
#include "base/Task.h"
#include "support/FakeClipEncoder.h"
#include "support/FakeMicrophonePlatform.h"
#include "support/FakeNetworkPathMonitor.h"
#include "support/ManualLoop.h"
#include "support/TempHome.h"
#include "support/TestUrl.h"
#include "voice/ServerDirectory.h"
#include "voice/ServerVoiceRecorder.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::FakeClipEncoder;
using testing_support::FakeMicrophonePlatform;
using testing_support::FakeNetworkPathMonitor;
using testing_support::ManualLoop;
using testing_support::TempHome;
using testing_support::url;
using voice::RecorderState;
using voice::ServerVoiceRecorder;
using Item = ServerVoiceRecorder::Item;

// The recorder's own origin and the origin in the records built by item() are the same, so a test
// that wants a mismatch has to change one of them.
constexpr const char* originText = "https://a.example";

// Supplies a recorder over a temporary folder, with a manual clock and a fake encoder, platform
// and network monitor. Files can be put in place before make(), because the recorder loads them
// while it is created.
class Recorder : public testing::Test {
protected:
    // Without a directory the recorder takes the platform's, which is folder_. The recorder owns
    // the monitor, so monitor_ is valid as long as the recorder made last is alive, and another
    // make() points it elsewhere.
    std::shared_ptr<ServerVoiceRecorder> make(std::optional<fs::path> directory = std::nullopt) {
        auto monitor = std::make_unique<FakeNetworkPathMonitor>();
        monitor_ = monitor.get();
        return ServerVoiceRecorder::create(directory, url(originText), {platform_, encoder_, std::move(monitor), nullptr, nullptr});
    }

    void put(const std::string& name, const std::string& text) {
        // Creates the folder itself because tests store files before a recorder exists to do so.
        fs::create_directories(folder_);
        std::ofstream(folder_ / name, std::ios::binary) << text;
    }

    // A missing file reads as an empty string, so tests that care about absence ask fs::exists
    // instead.
    std::string read(const std::string& name) const {
        std::ifstream in(folder_ / name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename().string());
        // Directory iteration has no set order; sorting lets tests compare the names with a fixed
        // list.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Seconds on the manual clock. Records are dated relative to it, so their age at loading is
    // exact.
    double now() const { return loop_.now().count(); }

    // Builds a record as words.json stores it. The segment is given in its stored base64 form, and
    // the optional keys are left out altogether when not given, which is how a clip without words
    // or without a capture name looks on disk.
    static json item(const std::string& id, double ended, std::optional<std::string> segment = std::nullopt,
                     std::optional<std::string> connection = std::nullopt, std::string file = "") {
        json out = {{"id", id},
                    {"origin", originText},
                    {"principal", "alice"},
                    {"context", {{"clientId", "page1"}, {"focusId", "composer"}, {"destination", "chat:7"}}},
                    {"started", ended - 3},
                    {"ended", ended},
                    {"file", file.empty() ? id + ".m4a" : file}};
        if (segment) out["segment"] = *segment;
        if (connection) out["connection"] = *connection;
        return out;
    }

    // Puts the recorder where a capture leaves it while listening, with speech in its window.
    void listening(ServerVoiceRecorder& recorder) {
        // The connection is new at each call, so calling this twice on one recorder stands for two
        // separate captures.
        recorder.principal = "alice";
        recorder.context = ServerVoiceRecorder::Context{"page1", "composer", "chat:7"};
        recorder.owner = "page1";
        recorder.connection = base::Uuid::random().text();
        recorder.setState(RecorderState::listening);
        speak(recorder);
    }

    void speak(ServerVoiceRecorder& recorder) {
        // The quiet block gives the loud ones something to stand out from. The window stays
        // unsealed, ready for a test to seal it itself or to let a stop or an upload block do so.
        std::vector<float> quietBlock(2400, 0.0001f), loudBlock(2400, 0.05f);
        recorder.accumulator.append(quietBlock);
        for (int i = 0; i < 6; ++i) recorder.accumulator.append(loudBlock);
        ASSERT_TRUE(recorder.accumulator.heard);
    }

    // Waits for the clip writer, then runs what its results posted.
    void settle(ServerVoiceRecorder& recorder) {
        // Running the loop until it is idle would not be enough by itself, because the writer may
        // still be at work with nothing posted yet.
        ASSERT_TRUE(loop_.runUntil([&] { return recorder.clipsWritten().done(); }));
        loop_.runUntilIdle();
    }

    // The times 10 and 12 are independent of the sample count: 4800 samples at 48000 per second
    // last 0.1 s, not 2 s. That way a test can see that the times are passed on and not worked out
    // from the audio.
    static voice::VoiceWindow::Window window(size_t samples = 4800) {
        return voice::VoiceWindow::Window{std::vector<std::int16_t>(samples, 100), 48000, 10, 12};
    }

    ManualLoop loop_;
    TempHome home_;
    // Members are initialized in the order written here, so home_ has to stay above folder_, and
    // folder_ above platform_, which takes it as an argument.
    fs::path folder_ = home_.root() / "dictation" / "server";
    std::shared_ptr<FakeMicrophonePlatform> platform_ = std::make_shared<FakeMicrophonePlatform>(folder_);
    std::shared_ptr<FakeClipEncoder> encoder_ = std::make_shared<FakeClipEncoder>();
    FakeNetworkPathMonitor* monitor_ = nullptr;
};

// Creating a recorder makes its folder but no files; an empty folder is a normal first start and
// not a load failure.
TEST_F(Recorder, AnEmptyFolderGivesAnIdleRecorderAndWritesNothing) {
    auto recorder = make();
    EXPECT_EQ(recorder->directory, folder_);
    struct stat info {};
    ASSERT_EQ(stat(folder_.c_str(), &info), 0);
    // The mask leaves the permission bits and drops the file type. Only the owner may open the
    // folder that holds the recordings.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(recorder->state(), RecorderState::idle);
    EXPECT_TRUE(recorder->items.empty());
    EXPECT_FALSE(recorder->resume);
    EXPECT_FALSE(recorder->uploadBlock);
    EXPECT_FALSE(recorder->storageError);
    EXPECT_TRUE(files().empty());
    // The review ring has its full size from the start, so positions can be taken modulo
    // reviewSize before any sample has arrived.
    EXPECT_EQ(recorder->reviewSamples.size(), ServerVoiceRecorder::reviewSize);
}

// Age alone does not drop an entry: it must have its words and be older than transcribedKeep. A
// clip still waiting for its words is kept however old it is, since its audio has not been turned
// into text yet.
TEST_F(Recorder, LoadDropsOldWordsKeepsPendingClipsAndNamesUnnamedCaptures) {
    const double day = ServerVoiceRecorder::transcribedKeep;
    const std::string words = R"({"text":"hello"})";
    const std::string encoded = "eyJ0ZXh0IjoiaGVsbG8ifQ==";
    // The first two entries have the same age, one second over the limit, and differ just in
    // having words. EDGE-WORDS is exactly at the limit, which still counts as kept.
    put("words.json", json::array({
                          item("OLD-WORDS", now() - day - 1, encoded),
                          item("OLD-PENDING", now() - day - 1),
                          item("EDGE-WORDS", now() - day, encoded),
                          item("NAMED", now() - 5, std::nullopt, "CAPTURE-1"),
                      })
                          .dump());
    auto recorder = make();

    ASSERT_EQ(recorder->state(), RecorderState::idle);
    std::vector<std::string> ids;
    for (const auto& i : recorder->items) ids.push_back(i.id);
    EXPECT_THAT(ids, testing::ElementsAre("OLD-PENDING", "EDGE-WORDS", "NAMED"));
    const auto& shared = recorder->items[0].connection;
    // Entries without a capture name receive a new UUID, and both get the same one, as the next
    // check shows. An entry that has a name keeps it.
    ASSERT_TRUE(shared.has_value());
    EXPECT_TRUE(base::Uuid::parse(*shared));
    EXPECT_EQ(recorder->items[1].connection, shared);
    EXPECT_EQ(recorder->items[2].connection, "CAPTURE-1");
    // In memory the segment is the decoded bytes; base64 is used just in the file.
    EXPECT_EQ(recorder->items[1].segment, words);

    // The repaired outbox is what the file now holds.
    EXPECT_EQ(ServerVoiceRecorder::readOutbox(read("words.json")), recorder->items);
}

// Whatever could not be read stays on disk as it was, and nothing writes over it afterwards.
TEST_F(Recorder, AnUnreadableRecordFailsTheLoadAndIsNeverOverwritten) {
    // A row breaks either the outbox or the upload block. blockLoaded tells whether the block was
    // taken in: in the first row it was good and is kept although the outbox then fails.
    struct Case {
        const char* name;
        std::optional<std::string> block;
        std::string outbox;
        bool blockLoaded;
    };
    const std::string good = json::array({item("A", now())}).dump();
    // From here each record is good but for one field, so a row shows that this field alone is
    // enough to refuse the load.
    json badSegment = item("A", now(), "not base64!");
    json noFile = item("A", now());
    noFile.erase("file");
    json textTime = item("A", now());
    textTime["started"] = "yesterday";
    json shortContext = item("A", now());
    shortContext["context"].erase("focusId");
    json numberConnection = item("A", now(), std::nullopt, "x");
    numberConnection["connection"] = 5;
    const Case cases[] = {
        {"segment not base64", R"({"principal":"alice"})", json::array({badSegment}).dump(), true},
        {"not JSON", std::nullopt, "[{", false},
        {"not a list", std::nullopt, item("A", now()).dump(), false},
        {"no file", std::nullopt, json::array({item("B", now()), noFile}).dump(), false},
        {"time as text", std::nullopt, json::array({textTime}).dump(), false},
        {"context short", std::nullopt, json::array({shortContext}).dump(), false},
        {"connection a number", std::nullopt, json::array({numberConnection}).dump(), false},
        {"upload block unreadable", "{", good, false},
        {"upload block without principal", "{}", good, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each row from an empty folder, so that a block file left by the row before cannot
        // decide the result.
        fs::remove_all(folder_);
        if (c.block) put("upload-block.json", *c.block);
        put("words.json", c.outbox);
        auto recorder = make();

        EXPECT_EQ(recorder->state(), RecorderState::failed);
        EXPECT_THAT(recorder->detail, StartsWith("Saved dictation could not be opened: "));
        EXPECT_TRUE(recorder->storageError);
        // A failed load sets state and detail but no failureId, unlike a session that
        // blockUploads() ends.
        EXPECT_EQ(recorder->failureId, "");
        // One bad record refuses the whole list: in the "no file" row the good record B is not
        // taken either. Loading a part and saving it later would erase the rest.
        EXPECT_TRUE(recorder->items.empty());
        EXPECT_EQ(recorder->uploadBlock.has_value(), c.blockLoaded);

        recorder->principal = "alice";
        // Gives memory an entry that the file lacks, so a save that went through would change the
        // file and be noticed.
        recorder->items.push_back(*Item::decode(item("NEW", now())));
        try {
            // Saving reports the load error again, with the same text as detail, rather than a new
            // error of its own.
            recorder->save();
            ADD_FAILURE() << "saved over an unread outbox";
        } catch (const base::Error& error) {
            EXPECT_EQ(error.message(), recorder->detail);
            EXPECT_EQ(error.domain(), "TernHollowVoice");
        }
        // This would normally write upload-block.json. After a failed load it must neither create
        // the file nor replace the one that could not be read.
        recorder->blockUploads();
        EXPECT_EQ(read("words.json"), c.outbox);
        EXPECT_EQ(fs::exists(folder_ / "upload-block.json"), c.block.has_value());
        if (c.block) {
            EXPECT_EQ(read("upload-block.json"), *c.block);
        }
    }
}

// Such a record is left out and the others still load, unlike a malformed record, which fails the
// load. A file name has to be one plain name: "sub/x.m4a" is refused although it stays below the
// folder, and "." and ".." name folders.
TEST_F(Recorder, RecordsNamingFilesOutsideTheFolderAreSkipped) {
    put("words.json", json::array({item("UP", now(), std::nullopt, "c", "../evil.m4a"),
                                   item("DEEP", now(), std::nullopt, "c", "sub/x.m4a"),
                                   item("DOT", now(), std::nullopt, "c", "."),
                                   item("DOTS", now(), std::nullopt, "c", ".."),
                                   item("GOOD", now(), std::nullopt, "c")})
                          .dump());
    auto recorder = make();
    EXPECT_EQ(recorder->state(), RecorderState::idle);
    ASSERT_EQ(recorder->items.size(), 1u);
    EXPECT_EQ(recorder->items[0].id, "GOOD");
    // The skipped records are gone from the file as well, since the shortened list is written back
    // while loading.
    EXPECT_EQ(json::parse(read("words.json")).size(), 1u);
}

// A resume record is a convenience and not saved speech, so an unreadable one is ignored without
// failing the recorder. Unknown extra keys do not spoil a good one.
TEST_F(Recorder, AResumeRecordThatDoesNotDecodeIsNoResume) {
    struct Case {
        std::string text;
        bool loaded;
    };
    for (const auto& c : {Case{"{}", false}, Case{"nope", false}, Case{R"({"origin":1,"principal":"alice"})", false},
                          Case{R"({"origin":"https://a.example","principal":"alice","extra":true})", true}}) {
        SCOPED_TRACE(c.text);
        fs::remove_all(folder_);
        put("resume.json", c.text);
        auto recorder = make();
        EXPECT_EQ(recorder->state(), RecorderState::idle);
        EXPECT_EQ(recorder->detail, "");
        EXPECT_EQ(recorder->resume.has_value(), c.loaded);
    }
}

// Writes one entry with the optional fields and one without, then reads both back. A segment may
// hold arbitrary bytes, which is why it is stored as base64.
TEST_F(Recorder, OutboxRecordsRoundTripWithOptionalKeysLeftOut) {
    auto recorder = make();
    Item plain = *Item::decode(item("PLAIN", 100));
    Item transcribed = plain;
    transcribed.id = "WORDS";
    transcribed.connection = "CAPTURE";
    // The explicit length is needed because the text contains a zero byte, at which a plain
    // literal would end. The count is 6 bytes up to the opening quote of the value, 2 for the
    // accented letter, 2 for the closing quote and brace, and 2 more.
    transcribed.segment = std::string("{\"t\":\"\xc3\xa9\"}\x00\xff", 12);
    recorder->items = {plain, transcribed};
    recorder->save();

    const auto stored = json::parse(read("words.json"));
    EXPECT_FALSE(stored[0].contains("connection"));
    EXPECT_FALSE(stored[0].contains("segment"));
    // Twelve bytes give sixteen characters without padding. The slash in the result pins the
    // standard base64 alphabet, not the URL variant.
    EXPECT_EQ(stored[1]["segment"], "eyJ0Ijoiw6kifQD/");
    EXPECT_EQ(ServerVoiceRecorder::readOutbox(read("words.json")), recorder->items);
    // Bytes that are no JSON object are no segment a reply can show.
    EXPECT_FALSE(recorder->items[1].segmentObject());
    recorder->items[1].segment = R"({"text":"hi"})";
    // The same entry gives an object once its bytes are exactly one JSON object, so the earlier
    // refusal came from the two bytes after the brace.
    EXPECT_EQ(recorder->items[1].segmentObject(), json({{"text", "hi"}}));
}

// Resuming needs a record whose origin and account both match, a recorder that is neither starting
// nor listening, and no upload block for this account. Each false row breaks one of these.
TEST_F(Recorder, ResumableOnlyForThisOriginAndAccountWhileNotRecordingOrBlocked) {
    auto recorder = make();
    recorder->principal = "alice";
    struct Case {
        const char* name;
        std::optional<ServerVoiceRecorder::Resume> resume;
        RecorderState state;
        std::optional<std::string> blocked;
        bool resumable;
    };
    const ServerVoiceRecorder::Resume mine{originText, "alice"};
    const Case cases[] = {
        {"matching", mine, RecorderState::completed, std::nullopt, true},
        {"none", std::nullopt, RecorderState::completed, std::nullopt, false},
        {"starting", mine, RecorderState::starting, std::nullopt, false},
        {"listening", mine, RecorderState::listening, std::nullopt, false},
        {"another origin", ServerVoiceRecorder::Resume{"https://b.example", "alice"}, RecorderState::idle,
         std::nullopt, false},
        {"another account", ServerVoiceRecorder::Resume{originText, "bob"}, RecorderState::idle, std::nullopt, false},
        {"blocked", mine, RecorderState::failed, "alice", false},
        {"another account blocked", mine, RecorderState::failed, "bob", true},
    };
    // One recorder serves all rows, so resume, state and block are set anew each time. The block
    // is cleared first, or the "blocked" row would carry over into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder->resume = c.resume;
        recorder->setState(c.state);
        recorder->uploadBlock.reset();
        if (c.blocked) recorder->uploadBlock = ServerVoiceRecorder::UploadBlock{*c.blocked};
        EXPECT_EQ(recorder->resumable(), c.resumable);
    }
}

// The record is held both in memory and on disk, and the two have to change together: a file left
// behind by forgetResume() would bring the session back at the next start.
TEST_F(Recorder, RememberAndForgetKeepTheResumeFile) {
    auto recorder = make();
    recorder->remember({originText, "alice"});
    EXPECT_EQ(json::parse(read("resume.json")), json({{"origin", originText}, {"principal", "alice"}}));
    // A second recorder on the same folder loads the file, as a restart would.
    EXPECT_EQ(make()->resume, (ServerVoiceRecorder::Resume{originText, "alice"}));
    recorder->forgetResume();
    recorder->forgetResume();  // already gone: nothing to report
    EXPECT_FALSE(fs::exists(folder_ / "resume.json"));
    EXPECT_FALSE(recorder->resume);
}

// An empty provider account ends the session but must not lose speech. The window heard so far
// becomes a clip, the resume record goes, and the block is stored so that a restart still knows
// it.
TEST_F(Recorder, BlockingUploadsKeepsTheWordsHeardAndFailsTheSession) {
    auto recorder = make();
    listening(*recorder);
    recorder->remember({originText, "alice"});
    const auto generation = recorder->generation;
    int changes = 0;
    recorder->changed = [&] { ++changes; };

    recorder->blockUploads();
    EXPECT_EQ(recorder->state(), RecorderState::failed);
    // Several fields change in this call, but the listener hears of them once, when they are
    // consistent.
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(recorder->failureId.empty());
    EXPECT_EQ(recorder->detail, "OpenAI credit is empty. Audio is saved. Top up, then tap the mic.");
    EXPECT_EQ(recorder->failureKind, "provider_credit_exhausted");
    // The window has to be handed to the writer before this is cleared, because enqueue() drops a
    // window that has no capture.
    EXPECT_EQ(recorder->connection, "");
    EXPECT_NE(recorder->generation, generation);
    EXPECT_FALSE(recorder->accumulator.heard);
    EXPECT_FALSE(fs::exists(folder_ / "resume.json"));
    EXPECT_FALSE(recorder->resumable());
    EXPECT_EQ(json::parse(read("upload-block.json")), json({{"principal", "alice"}}));

    settle(*recorder);
    ASSERT_EQ(recorder->items.size(), 1u);  // the speech heard so far is a clip
    EXPECT_TRUE(fs::exists(folder_ / recorder->items[0].file));
    // The clip is stored after the session has failed. Its success must not replace the failure or
    // its text.
    EXPECT_EQ(recorder->state(), RecorderState::failed);
    EXPECT_EQ(recorder->detail, "OpenAI credit is empty. Audio is saved. Top up, then tap the mic.");
    // Loaded from the file by a new recorder, so the block outlives the one that set it.
    EXPECT_EQ(make()->uploadBlock, ServerVoiceRecorder::UploadBlock{"alice"});
}

// The block belongs to an account. While alice is signed in, clearing leaves bob's block and its
// file alone; it goes when bob is current again.
TEST_F(Recorder, ClearingTheUploadBlockTouchesOnlyTheCurrentAccountsBlock) {
    auto recorder = make();
    recorder->principal = "bob";
    recorder->blockUploads();
    recorder->principal = "alice";
    recorder->clearUploadBlock();
    EXPECT_EQ(recorder->uploadBlock, ServerVoiceRecorder::UploadBlock{"bob"});
    EXPECT_TRUE(fs::exists(folder_ / "upload-block.json"));

    recorder->principal = "bob";
    recorder->clearUploadBlock();
    EXPECT_FALSE(recorder->uploadBlock);
    EXPECT_FALSE(fs::exists(folder_ / "upload-block.json"));

    // Having the block in memory with no file behind it must still end in a cleared block and not
    // in an error.
    recorder->uploadBlock = ServerVoiceRecorder::UploadBlock{"bob"};  // its file already gone
    recorder->clearUploadBlock();
    EXPECT_FALSE(recorder->uploadBlock);
}

// Follows three windows from enqueue() to the saved outbox. Their sample counts differ, so each
// file can be matched to its window and a change of order would show.
TEST_F(Recorder, ClipsEnterTheOutboxInOrderAsCompressedFiles) {
    auto recorder = make();
    listening(*recorder);
    for (size_t n : {4800u, 9600u, 14400u}) recorder->enqueue(window(n));
    // All three are still counted because the loop has not run: a write stops counting when its
    // result is handled there, even if the file is already finished.
    EXPECT_EQ(recorder->clipWritesInFlight(), 3u);
    settle(*recorder);

    ASSERT_EQ(recorder->items.size(), 3u);
    EXPECT_EQ(recorder->clipWritesInFlight(), 0u);
    // The fake encoder writes the sample count and rate in place of audio, which makes the file's
    // content a record of what it was given.
    const std::vector<std::string> expected = {"aac:4800@48000", "aac:9600@48000", "aac:14400@48000"};
    for (size_t i = 0; i < 3; ++i) {
        const auto& item = recorder->items[i];
        EXPECT_THAT(item.file, testing::EndsWith(".m4a"));
        EXPECT_EQ(read(item.file), expected[i]);
        EXPECT_EQ(item.file.substr(0, 36).size(), 36u);
        // A UUID is 36 characters long as text, so this compares the name without its extension.
        // Code must take the file from the entry and not build its name from the id.
        EXPECT_NE(item.file.substr(0, 36), item.id);  // the id is not the file's name
        EXPECT_TRUE(base::Uuid::parse(item.id));
        EXPECT_EQ(item.origin, originText);
        EXPECT_EQ(item.principal, "alice");
        EXPECT_EQ(item.context, *recorder->context);
        EXPECT_EQ(item.connection, recorder->connection);
        // These are the window's own times, not the moment the clip was written.
        EXPECT_EQ(item.started, 10);
        EXPECT_EQ(item.ended, 12);
        EXPECT_TRUE(item.pending());
        EXPECT_EQ(recorder->clipLog[i], json({{"id", item.id}, {"started", 10.0}, {"ended", 12.0}, {"stage", "saved"},
                                              {"destination", "chat:7"}}));
    }
    EXPECT_EQ(ServerVoiceRecorder::readOutbox(read("words.json")), recorder->items);
    // Storing clips does not interrupt the capture.
    EXPECT_EQ(recorder->state(), RecorderState::listening);
}

// Compression is an optimization: when it fails, the uncompressed audio is stored instead and the
// session goes on.
TEST_F(Recorder, WhenTheEncoderRefusesTheClipIsKeptAsWav) {
    auto recorder = make();
    listening(*recorder);
    encoder_->refuse = true;
    const auto clip = window(480);
    recorder->enqueue(clip);
    settle(*recorder);
    ASSERT_EQ(recorder->items.size(), 1u);
    EXPECT_THAT(recorder->items[0].file, testing::EndsWith(".wav"));
    // The bytes are those of the window's own WAV form, so nothing was lost on the way to the
    // fallback.
    EXPECT_EQ(read(recorder->items[0].file), clip.wav());
    // The full listing shows that the refused attempt left no .m4a file behind.
    EXPECT_EQ(files(), (std::vector<std::string>{recorder->items[0].file, "words.json"}));
}

// An entry needs an origin, a context and a capture name. Each of the three windows lacks one, and
// that is treated as nothing to store rather than as a failure.
TEST_F(Recorder, WithoutAContextOriginOrCaptureAWindowIsDroppedSilently) {
    auto noOrigin = ServerVoiceRecorder::create(folder_, std::nullopt, {platform_, encoder_, nullptr, nullptr, nullptr});
    listening(*noOrigin);
    noOrigin->enqueue(window());

    auto recorder = make();
    listening(*recorder);
    recorder->context.reset();
    recorder->enqueue(window());
    // Puts the context back, so the next window lacks its connection alone.
    listening(*recorder);
    recorder->connection.clear();
    recorder->enqueue(window());

    settle(*recorder);
    settle(*noOrigin);
    EXPECT_TRUE(recorder->items.empty());
    EXPECT_TRUE(noOrigin->items.empty());
    // The check comes before the encoder, so no audio file is left that no entry names.
    EXPECT_EQ(encoder_->calls, 0);
    EXPECT_EQ(recorder->state(), RecorderState::listening);
}

// There are two limits: 300 entries in total and 150 without words. At 149 pending one more fits;
// at 150 it does not. With 149 pending, 150 transcribed make 299 and pass, while 151 make 300 and
// are refused.
TEST_F(Recorder, AFullOutboxRefusesTheClipAndEndsTheCapture) {
    struct Case {
        size_t transcribed;
        size_t pending;
        bool accepted;
    };
    for (const auto& c : {Case{299, 0, true}, Case{300, 0, false}, Case{0, 149, true}, Case{0, 150, false},
                          Case{150, 149, true}, Case{151, 149, false}}) {
        SCOPED_TRACE(testing::Message() << c.transcribed << " transcribed, " << c.pending << " pending");
        fs::remove_all(folder_);
        auto recorder = make();
        listening(*recorder);
        // The entries go straight into memory, which fills the outbox without writing any audio.
        // The presence of a segment is what makes an entry count as transcribed.
        for (size_t i = 0; i < c.transcribed + c.pending; ++i) {
            recorder->items.push_back(*Item::decode(item("I" + std::to_string(i), now(),
                                                         i < c.transcribed ? std::optional<std::string>("e30=")
                                                                           : std::nullopt)));
        }
        const auto before = recorder->items.size();
        recorder->enqueue(window());
        settle(*recorder);
        EXPECT_EQ(recorder->items.size(), before + (c.accepted ? 1 : 0));
        if (c.accepted) {
            EXPECT_EQ(recorder->state(), RecorderState::listening);
        } else {
            EXPECT_EQ(recorder->state(), RecorderState::failed);
            EXPECT_EQ(recorder->detail, "Dictation is waiting for uploads. Return to Quillon before continuing.");
            EXPECT_EQ(recorder->connection, "");
            // The refusal came before any save; the entries placed in memory above never reached
            // the disk either.
            EXPECT_FALSE(fs::exists(folder_ / "words.json"));
        }
    }
}

// The limit is checked when a window is handed over, before earlier ones have arrived in items.
// With 149 stored and one being written the count is 150, so the second window is refused;
// counting items alone would let both in.
TEST_F(Recorder, ClipsStillBeingWrittenCountTowardTheLimit) {
    auto recorder = make();
    listening(*recorder);
    for (int i = 0; i < 149; ++i) recorder->items.push_back(*Item::decode(item("P" + std::to_string(i), now())));
    recorder->enqueue(window());
    recorder->enqueue(window());  // the first is not in the outbox yet, but it will be the 150th
    settle(*recorder);
    EXPECT_EQ(recorder->items.size(), 150u);
    EXPECT_EQ(recorder->state(), RecorderState::failed);
}

// A clip that cannot be stored never leaves the session looking like a clean stop.
TEST_F(Recorder, AClipThatCannotBeStoredFailsItsSession) {
    struct Case {
        const char* name;
        bool stopFirst;     // the last clip of a stop, rather than one while listening
        bool outboxBroken;  // the clip is written but the outbox cannot be saved
    };
    for (const auto& c : {Case{"while listening, clip", false, false}, Case{"while listening, outbox", false, true},
                          Case{"at the stop, clip", true, false}, Case{"at the stop, outbox", true, true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_);
        auto recorder = make();
        listening(*recorder);
        encoder_->refuse = true;
        if (c.outboxBroken) {
            // A folder with something in it cannot be replaced by a file, so saving the index
            // fails while audio files beside it can still be written.
            fs::create_directories(folder_ / "words.json" / "in-the-way");
        } else {
            fs::remove_all(folder_);  // neither the AAC nor the WAV file can be written
        }
        if (c.stopFirst) {
            // The stop reports completed at once, with its last clip still on the way to the
            // writer. When that clip fails, settle() brings the result in and the state changes to
            // failed after all.
            recorder->finishRecording("", "page_stop");
            EXPECT_EQ(recorder->state(), RecorderState::completed);
        } else {
            recorder->enqueue(*recorder->accumulator.seal());
        }
        settle(*recorder);
        EXPECT_EQ(recorder->state(), RecorderState::failed);
        EXPECT_THAT(recorder->detail, HasSubstr("Could not save"));
        EXPECT_EQ(recorder->connection, "");
        // After a failed save the entry stays in memory with its file, for the next save to keep.
        EXPECT_EQ(recorder->items.size(), c.outboxBroken ? 1u : 0u);
        encoder_->refuse = false;
    }
}

// A clip result may arrive after its capture has ended and another has begun. The failure then
// goes to the clip log alone, because failing the recorder would stop a capture that has lost
// nothing.
TEST_F(Recorder, AFailedClipOfAnEndedCaptureLeavesTheNextOneAlone) {
    auto recorder = make();
    listening(*recorder);
    fs::remove_all(folder_);
    encoder_->refuse = true;
    // Sealing here empties the window, so the stop below has no speech left to turn into a second
    // clip. That is why just one more log entry is expected.
    recorder->enqueue(*recorder->accumulator.seal());
    const auto failedClip = recorder->clipLog.size();
    // A stop and a new capture come before the clip writer is done.
    recorder->finishRecording("", "page_stop");
    // Gives the recorder a new connection, by which the late failure can be told from the current
    // capture.
    listening(*recorder);
    settle(*recorder);
    EXPECT_EQ(recorder->state(), RecorderState::listening);
    ASSERT_EQ(recorder->clipLog.size(), failedClip + 1);
    EXPECT_EQ(recorder->clipLog.back()["stage"], "failed");
    EXPECT_THAT(recorder->clipLog.back()["error"].get<std::string>(), HasSubstr("Could not save"));
}

// An entry could not be saved while the old outbox is unread, so the window is refused with the
// load error before any audio is encoded. Otherwise a file would lie in the folder with no index
// entry naming it.
TEST_F(Recorder, AnUnreadOutboxRefusesClipsBeforeWritingThem) {
    put("words.json", "[{");
    auto recorder = make();
    listening(*recorder);
    recorder->enqueue(window());
    settle(*recorder);
    EXPECT_EQ(recorder->state(), RecorderState::failed);
    EXPECT_THAT(recorder->detail, StartsWith("Saved dictation could not be opened: "));
    EXPECT_EQ(files(), std::vector<std::string>{"words.json"});
    EXPECT_EQ(encoder_->calls, 0);
}

// Reports for one id are merged into one entry: a later stage replaces the earlier one, while
// fields not repeated, such as started, stay.
TEST_F(Recorder, TheClipLogMergesReportsAndKeepsTheLastSixteen) {
    auto recorder = make();
    recorder->logClip("A", {{"stage", "saved"}, {"started", 1.0}});
    recorder->logClip("A", {{"stage", "words"}, {"text", "hi"}});
    EXPECT_EQ(recorder->clipLog, std::vector<json>{json({{"id", "A"}, {"stage", "words"}, {"started", 1.0}, {"text", "hi"}})});
    for (int i = 0; i < 16; ++i) recorder->logClip("B" + std::to_string(i), {{"stage", "saved"}});
    ASSERT_EQ(recorder->clipLog.size(), 16u);
    // A and the sixteen B entries make seventeen, so the oldest, A, has been dropped.
    EXPECT_EQ(recorder->clipLog.front()["id"], "B0");
    recorder->logClip("B0", {{"stage", "sending"}});
    EXPECT_EQ(recorder->clipLog.size(), 16u);
    // An update changes the entry in place. B0 stays at the front and is still the next to go,
    // however recent its last report.
    EXPECT_EQ(recorder->clipLog.front()["stage"], "sending");
}

// An upload that began on one network path may be stuck when the path changes, so rerouted is set,
// but just when an upload is running and the path really differs.
TEST_F(Recorder, ANetworkChangeWhileUploadingMarksTheUploadsRerouted) {
    auto recorder = make();
    loop_.runUntilIdle();
    // The key is the status, a bar and the interface names joined by commas. With no interface
    // yet, nothing follows the bar.
    EXPECT_EQ(recorder->pathKey, "unsatisfied|");
    monitor_->setPath({platform::NetworkPathStatus::satisfied, {{"eth0"}, {"wlan0"}}});
    loop_.runUntilIdle();
    EXPECT_EQ(recorder->pathKey, "satisfied|eth0,wlan0");
    EXPECT_FALSE(recorder->rerouted);  // no upload runs

    base::Promise<void> uploading;
    // A task whose promise is still open stands for a running upload without needing a clip or a
    // server.
    recorder->upload = uploading.task();
    recorder->networkChanged("satisfied|eth0,wlan0");
    EXPECT_FALSE(recorder->rerouted);  // the same path
    monitor_->setPath({platform::NetworkPathStatus::satisfied, {{"wlan0"}}});
    loop_.runUntilIdle();
    EXPECT_TRUE(recorder->rerouted);
    EXPECT_EQ(recorder->pathKey, "satisfied|wlan0");
    uploading.resolve();
    loop_.runUntilIdle();
}

// The ring keeps the newest samples, and reviewPosition is where the next one would go. Reading n
// samples starts n places before it and may cross the end of the array.
TEST_F(Recorder, TheReviewRingReadsOutOldestFirstAcrossTheWrap) {
    auto recorder = make();
    const size_t size = ServerVoiceRecorder::reviewSize;
    // Places 1, 2, 3 in the last three slots and 4, 5 in slots 0 and 1. With the position at 2,
    // reading five begins at slot size - 3, and reading two gives just slots 0 and 1.
    for (std::int16_t i = 0; i < 5; ++i) recorder->reviewSamples[(size - 3 + i) % size] = static_cast<std::int16_t>(i + 1);
    recorder->reviewPosition = 2;
    recorder->reviewCount = 5;
    EXPECT_THAT(recorder->recentReview(5), testing::ElementsAre(1, 2, 3, 4, 5));
    EXPECT_THAT(recorder->recentReview(2), testing::ElementsAre(4, 5));
    EXPECT_TRUE(recorder->recentReview(0).empty());
}

// A regular file stands where a parent folder is needed, so the folder cannot be created. The
// recorder is still made, and reports the problem through its state instead of throwing.
TEST_F(Recorder, ARecorderWithoutAFolderUsesThePlatformsAndReportsAnUncreatableOne) {
    put("blocker", "a file where a folder should be");
    platform_->folder = folder_ / "blocker" / "server";
    auto recorder = make();
    // The path comes from the platform and is kept even though creating it failed.
    EXPECT_EQ(recorder->directory, folder_ / "blocker" / "server");
    EXPECT_EQ(recorder->state(), RecorderState::failed);
    EXPECT_THAT(recorder->detail, StartsWith("Saved dictation could not be opened: Could not create the folder"));
}

// The folder name is derived from the origin, so the same server has to give the same name at each
// start. If it changed, words saved earlier would be left in a folder no recorder opens. A
// trailing slash makes no difference, but another port is another server.
TEST(ServerFolder, IsTheDigestOfTheOriginWithoutSlashes) {
    const fs::path root = "/data/Dictation";
    // A fixed expected value and not one computed here, so a change in how the name is derived
    // fails the test even if it is consistent with itself.
    const auto expected = root / "servers" / "38612c965a9c4c35d713439919804ad960eb54d0ad41b4362ffd85343d4bbb4f";
    EXPECT_EQ(voice::serverDirectory(root, url("https://a.example")), expected);
    EXPECT_EQ(voice::serverDirectory(root, url("https://a.example/")), expected);
    EXPECT_NE(voice::serverDirectory(root, url("https://a.example:8443")), expected);
}

}  // namespace
