/*
 * Tests moving the old single outbox, one words.json with its clips directly under the dictation
 * folder, into one folder for each server origin. A test lays out files under a temporary home,
 * runs the migration once or more, and checks which files and entries each layout holds
 * afterwards. The old index doubles as the record of unfinished work: a failed run leaves it in
 * place for another try. Indexes in the new folders are read back through the recorder's own
 * parser, so the entries checked are ones a recorder can load.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/Error.h"
#include "support/FakeMicrophonePlatform.h"
#include "support/ManualLoop.h"
#include "support/TempHome.h"
#include "support/TestUrl.h"
#include "voice/LegacyOutboxMigration.h"
#include "voice/ServerDirectory.h"
#include "voice/ServerVoiceRecorder.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::url;
using voice::ServerVoiceRecorder;

// The older layout: one outbox for every server directly in the dictation folder.
class LegacyOutbox : public testing::Test {
protected:
    // Creates the parent folders first, because an ofstream does not. The temporary stream closes
    // at the end of its statement, so the file is complete before the next call.
    void put(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    // A missing file reads as an empty string and not as an error, so a match with non-empty text
    // also proves that the file is there.
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Builds one index entry, by default a pending one whose clip is named after its id: "A1"
    // gives "A1.m4a". With `words` set the migration accepts it without a clip.
    json item(const std::string& id, const std::string& origin, bool words = false, std::string file = "") const {
        json out = {{"id", id},
                    {"origin", origin},
                    {"principal", "alice"},
                    {"context", {{"clientId", "page"}, {"focusId", "f"}, {"destination", "d"}}},
                    {"started", loop_.now().count() - 3},
                    {"ended", loop_.now().count()},
                    {"file", file.empty() ? id + ".m4a" : file},
                    {"connection", "C"}};
        if (words) out["segment"] = "e30=";
        return out;
    }

    void oldIndex(const json& items) { put(root_ / "words.json", items.dump()); }
    // The text names its clip, so a clip copied to the wrong name or server would show.
    void clip(const std::string& name) { put(root_ / name, "audio of " + name); }

    fs::path server(const std::string& origin) const { return voice::serverDirectory(root_, url(origin)); }

    // Keeps the order of the index, so ElementsAre checks the order of the entries as well.
    std::vector<std::string> ids(const std::string& origin) const {
        std::vector<std::string> out;
        for (const auto& i : ServerVoiceRecorder::readOutbox(read(server(origin) / "words.json"))) out.push_back(i.id);
        return out;
    }

    void migrate() { voice::migrateLegacyOutbox(root_, platform_); }

    // The migration fails with `code` ("File" 259: corrupt, 260: missing).
    void migrateFails(int code) {
        // ADD_FAILURE neither throws nor returns from the test, so the caller's checks of the
        // files still run after a migration that wrongly succeeds.
        try {
            migrate();
            ADD_FAILURE() << "the migration went through";
        } catch (const base::Error& error) {
            EXPECT_EQ(error.domain(), "File");
            EXPECT_EQ(error.code(), code);
        }
    }

    testing_support::ManualLoop loop_;
    testing_support::TempHome home_;
    // Members are built in the order declared: this path needs home_, and platform_ below needs
    // this path.
    fs::path root_ = home_.dataHome() / "TernHollow" / "Dictation";
    testing_support::FakeMicrophonePlatform platform_{root_};
};

TEST_F(LegacyOutbox, NothingOfTheOldLayoutDoesNothing) {
    fs::create_directories(root_);
    migrate();
    EXPECT_FALSE(fs::exists(root_ / "servers"));
}

TEST_F(LegacyOutbox, MovesEachServersClipsAndTheResumeIntoTheirFolders) {
    // The two entries of a.example have one of b.example between them, so grouping must go by
    // origin and not by neighbouring entries.
    oldIndex(json::array({item("A1", "https://a.example"), item("B1", "https://b.example:8443"),
                          item("A2", "https://a.example", true)}));
    clip("A1.m4a");
    clip("B1.m4a");  // A2 has its words and no clip any more
    // The uneven spacing and the extra key would not survive parsing and writing again, so the
    // comparison below shows the text is carried over byte for byte.
    const std::string resume = R"({"origin":"https://a.example", "principal":"alice", "kept":[1,2]})";
    put(root_ / "resume.json", resume);

    migrate();

    EXPECT_THAT(ids("https://a.example"), testing::ElementsAre("A1", "A2"));
    EXPECT_THAT(ids("https://b.example:8443"), testing::ElementsAre("B1"));
    EXPECT_EQ(read(server("https://a.example") / "A1.m4a"), "audio of A1.m4a");
    EXPECT_EQ(read(server("https://b.example:8443") / "B1.m4a"), "audio of B1.m4a");
    EXPECT_FALSE(fs::exists(server("https://a.example") / "A2.m4a"));
    EXPECT_EQ(read(server("https://a.example") / "resume.json"), resume);
    for (const char* gone : {"words.json", "resume.json", "A1.m4a", "B1.m4a"}) EXPECT_FALSE(fs::exists(root_ / gone)) << gone;
    // Masking with perms::all leaves the nine access bits; owner_all means that group and others
    // get none.
    EXPECT_EQ(fs::status(server("https://a.example")).permissions() & fs::perms::all, fs::perms::owner_all);

    // A recorder of that server finds its clips.
    auto recorder = ServerVoiceRecorder::create(server("https://a.example"), url("https://a.example"),
                                                {std::make_shared<testing_support::FakeMicrophonePlatform>(root_),
                                                 nullptr, nullptr, nullptr, nullptr});
    // Both entries load, A2 too, which has only its words.
    EXPECT_EQ(recorder->items.size(), 2u);
}

TEST_F(LegacyOutbox, AnOriginThatIsNoHttpsServerIsCorruptAndKeepsTheOldIndex) {
    // In turn: the wrong scheme, text that does not parse, https without a host, and a local file.
    // The clip exists each time, so the origin alone causes the failure.
    for (const char* origin : {"http://a.example", "not a url", "https:///path", "file:///tmp"}) {
        SCOPED_TRACE(origin);
        oldIndex(json::array({item("X", origin)}));
        clip("X.m4a");
        migrateFails(259);
        EXPECT_TRUE(fs::exists(root_ / "words.json"));
        EXPECT_TRUE(fs::exists(root_ / "X.m4a"));
    }
}

TEST_F(LegacyOutbox, APendingClipWithoutItsFileFailsAndARetryAfterwardsAddsNothingTwice) {
    oldIndex(json::array({item("A1", "https://a.example"), item("B1", "https://b.example")}));
    clip("A1.m4a");
    // a.example is finished before the missing B1.m4a stops the run, yet the old clip and index
    // stay, because old files go only once every group is through.
    migrateFails(260);
    EXPECT_THAT(ids("https://a.example"), testing::ElementsAre("A1"));  // the group before stays migrated
    EXPECT_TRUE(fs::exists(root_ / "words.json"));
    EXPECT_TRUE(fs::exists(root_ / "A1.m4a"));

    clip("B1.m4a");
    // The second run meets A1 in both the old index and the server's own, and must match them by
    // id to keep a single entry.
    migrate();
    EXPECT_THAT(ids("https://a.example"), testing::ElementsAre("A1"));
    EXPECT_THAT(ids("https://b.example"), testing::ElementsAre("B1"));
    EXPECT_FALSE(fs::exists(root_ / "words.json"));
}

TEST_F(LegacyOutbox, AnItemTheServerHasIsNotAddedAgainButItsMissingClipIsCopied) {
    put(server("https://a.example") / "words.json", json::array({item("A1", "https://a.example")}).dump());
    oldIndex(json::array({item("A1", "https://a.example"), item("A2", "https://a.example")}));
    clip("A1.m4a");
    clip("A2.m4a");
    migrate();
    EXPECT_THAT(ids("https://a.example"), testing::ElementsAre("A1", "A2"));
    EXPECT_TRUE(fs::exists(server("https://a.example") / "A1.m4a"));
}

TEST_F(LegacyOutbox, AServersOwnResumeIsNeverOverwritten) {
    put(server("https://a.example") / "resume.json", "theirs");
    // There is no words.json here, so a resume is handled even without an old index. Its origin
    // matches, but the server's file wins and the old one is dropped.
    put(root_ / "resume.json", R"({"origin":"https://a.example"})");
    migrate();
    EXPECT_EQ(read(server("https://a.example") / "resume.json"), "theirs");
    EXPECT_FALSE(fs::exists(root_ / "resume.json"));
}

TEST_F(LegacyOutbox, AResumeWithoutAnHttpsOriginIsCorrupt) {
    // In turn: not an object, no origin, an origin that is no string, a scheme other than https,
    // and broken JSON. The file must survive each failure unchanged.
    for (const char* text : {"[]", "{}", R"({"origin":7})", R"({"origin":"http://a.example"})", "{"}) {
        SCOPED_TRACE(text);
        put(root_ / "resume.json", text);
        migrateFails(259);
        EXPECT_EQ(read(root_ / "resume.json"), text);
    }
}

TEST_F(LegacyOutbox, AnEmptyOldIndexIsDeletedWithoutMakingFolders) {
    oldIndex(json::array());
    migrate();
    EXPECT_FALSE(fs::exists(root_ / "words.json"));
    EXPECT_FALSE(fs::exists(root_ / "servers"));
}

TEST_F(LegacyOutbox, AClipNameOutsideTheFolderIsNeitherCopiedNorDeleted) {
    put(root_.parent_path() / "precious.txt", "not a clip");
    // The name leads one level above the dictation folder to a file that really exists, so an
    // unchecked copy would succeed. The entry is left out without an error, and A1 still moves.
    oldIndex(json::array({item("EVIL", "https://a.example", false, "../precious.txt"), item("A1", "https://a.example")}));
    clip("A1.m4a");
    migrate();
    EXPECT_THAT(ids("https://a.example"), testing::ElementsAre("A1"));
    EXPECT_EQ(read(root_.parent_path() / "precious.txt"), "not a clip");
    // This is where "../precious.txt" would land if it were joined to the server's folder.
    EXPECT_FALSE(fs::exists(server("https://a.example").parent_path() / "precious.txt"));
}

}  // namespace
