/*
 * Exercises the `base::Defaults` settings store through its public calls and compares what it
 * answers from memory with what stands in its JSON file. The fixture gives each test its own path
 * in a temporary folder; `writeRaw` plants file contents before a store is made, and `onDisk`
 * reads the file without going through a store. Together the tests pin down loading, typed reads,
 * private file modes, and the difference between a change in memory and a change on disk when
 * writes fail or are held.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "ScopedEnvironment.h"
#include "ScopedUmask.h"
#include "TempFolder.h"
#include "base/AtomicFile.h"
#include "base/Defaults.h"
#include "base/Error.h"
#include "base/Json.h"
#include "support/ManualLoop.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The mask drops the file type bits, so a folder compares equal to plain 0700. If `stat` fails,
// the zeroed struct makes the result 0.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class DefaultsTest : public ::testing::Test {
protected:
    // Creates the parent folders first, because tests call this before any store has written
    // there.
    void writeRaw(const std::string& bytes) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
    }
    // A missing file and one that does not parse both come back as JSON null, which equals none of
    // the objects the tests expect.
    json onDisk() const { return base::parseJson(base::readFile(file).value_or("")).value_or(json()); }

    testing_support::ManualLoop loop;
    TempFolder folder;
    // Initialized from `folder`, so it must stay declared after it.
    fs::path file = folder / "config" / "Quillon" / "defaults.json";
};

TEST_F(DefaultsTest, EveryKindOfValueSurvivesAReload) {
    const json list = json::array({{{"url", "https://a.example"}, {"name", "A"}}});
    {
        base::Defaults defaults(file);
        defaults.set("text", "caf\xC3\xA9 ’…");
        defaults.set("flag", false);
        defaults.set("count", 42);
        defaults.set("ratio", 0.25);
        defaults.set("consent", {{"https://a.example", true}});
        defaults.set("list", list);
        defaults.setData("stacks.v1", base::dumpCompact(list));
        defaults.set("gone", "soon");
        defaults.remove("gone");
    }
    // The first store is gone by now, so these values can only come from the file.
    base::Defaults reloaded(file);
    EXPECT_EQ(reloaded.string("text"), "caf\xC3\xA9 ’…");
    EXPECT_EQ(reloaded.boolean("flag"), false);
    EXPECT_EQ(reloaded.number("count"), 42.0);
    EXPECT_EQ(reloaded.number("ratio"), 0.25);
    EXPECT_EQ(reloaded.object("consent"), json({{"https://a.example", true}}));
    EXPECT_EQ(reloaded.array("list"), list);
    ASSERT_TRUE(reloaded.data("stacks.v1"));
    EXPECT_EQ(base::parseJson(*reloaded.data("stacks.v1")), list);
    EXPECT_EQ(reloaded.value("gone"), std::nullopt);
    // Eight keys were set and "gone" was removed again, which leaves seven.
    EXPECT_EQ(onDisk().size(), 7u);
}

TEST_F(DefaultsTest, AValueOfTheWrongTypeReadsAsMissing) {
    base::Defaults defaults(file);
    // A string that spells a boolean must still read as missing through `boolean`: no conversion
    // takes place.
    defaults.set("text", "true");
    defaults.set("flag", true);
    defaults.set("number", 1);
    defaults.set("object", json::object());
    defaults.set("array", json::array());
    defaults.set("null", nullptr);

    for (const char* key : {"flag", "number", "object", "array", "null", "missing"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(defaults.string(key));
        EXPECT_FALSE(defaults.data(key));
    }
    for (const char* key : {"text", "number", "null"}) EXPECT_FALSE(defaults.boolean(key)) << key;
    for (const char* key : {"text", "flag", "null"}) EXPECT_FALSE(defaults.number(key)) << key;
    for (const char* key : {"array", "text", "null"}) EXPECT_FALSE(defaults.object(key)) << key;
    for (const char* key : {"object", "text", "null"}) EXPECT_FALSE(defaults.array(key)) << key;
    // A stored null is present for `value`, unlike a key that was never set.
    EXPECT_EQ(defaults.value("null"), json(nullptr));
    EXPECT_EQ(defaults.value("missing"), std::nullopt);
}

TEST_F(DefaultsTest, UnreadableFileIsMovedAsideAndTheStoreStartsEmpty) {
    // "[1, 2]" and "\"text\"" are valid JSON but not objects, which the store needs at the top
    // level. The others break the syntax or the UTF-8 encoding, or are empty or cut short.
    const std::vector<std::string> unreadable = {
        "not json", "[1, 2]", "\"text\"", "{\"a\": 1} trailing", "{\"a\": \"\xFF\"}", "", "{\"a\": 1",
    };
    const auto expectedAside = folder / "config" / "Quillon" / "defaults.json.unreadable-1750001000";
    for (const auto& bytes : unreadable) {
        SCOPED_TRACE(bytes);
        writeRaw(bytes);
        {
            base::Defaults defaults(file);
            // Nothing is salvaged, even from the entry where a complete object with "a" comes
            // before the trailing text.
            EXPECT_EQ(defaults.value("a"), std::nullopt);
            EXPECT_FALSE(fs::exists(file));
            EXPECT_EQ(base::readFile(expectedAside), bytes);

            defaults.set("fresh", true);
        }
        EXPECT_EQ(onDisk(), json({{"fresh", true}}));
        EXPECT_EQ(base::readFile(expectedAside), bytes);
        // Frees the name for the next round, which would otherwise get a numbered suffix.
        fs::remove(expectedAside);
    }
}

TEST_F(DefaultsTest, AMovedAsideFileIsNeverReplacedByALaterOne) {
    // The fraction shows that the time is cut to whole seconds: 1234.9 gives the suffix 1234, not
    // 1235.
    base::Defaults::Clock clock = [] { return base::Seconds(1234.9); };
    const auto aside = folder / "config" / "Quillon" / "defaults.json.unreadable-1234";
    writeRaw("first");
    base::Defaults first(file, clock);
    // The first store has moved its file away, so this creates a new one; the same clock then
    // makes both want the same name.
    writeRaw("second");
    base::Defaults second(file, clock);
    EXPECT_EQ(base::readFile(aside), "first");
    EXPECT_EQ(base::readFile(aside.string() + "-1"), "second");
}

TEST_F(DefaultsTest, FolderIsPrivateAndFileIs0600) {
    // With no umask to strip bits, the private modes must come from the store itself.
    ScopedUmask permissive(0);
    base::Defaults defaults(file);
    defaults.set("key", 1);
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);

    chmod(file.parent_path().c_str(), 0755);
    chmod(file.c_str(), 0644);
    defaults.set("key", 2);
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
}

TEST_F(DefaultsTest, AFailedWriteKeepsTheValueAndIsCaughtUpByTheNextChange) {
    base::Defaults defaults(file);
    defaults.set("before", 1);
    fs::remove(file);
    fs::create_directory(file);  // a folder where the file goes makes every write fail

    EXPECT_THROW(defaults.set("during", 2), base::Error);
    // The value is kept in memory although `set` threw.
    EXPECT_EQ(defaults.number("during"), 2.0);
    EXPECT_THROW(defaults.set("during", 2), base::Error);  // unchanged, but still not on disk

    // Removing the folder works only while it is empty, so the failed writes must have left
    // nothing in it.
    fs::remove(file);
    defaults.set("after", 3);
    EXPECT_EQ(onDisk(), json({{"before", 1}, {"during", 2}, {"after", 3}}));
}

TEST_F(DefaultsTest, HeldWritesReachTheFileAtReleaseOnlyAndNeverWhenNotReleased) {
    base::Defaults defaults(file);
    defaults.set("before", 1);
    defaults.holdWrites();
    defaults.set("held", 2);
    defaults.remove("before");
    EXPECT_EQ(defaults.number("held"), 2.0);
    // While writes are held, reads see the new state and the file keeps the old one, including the
    // key removed in memory.
    EXPECT_EQ(onDisk(), json({{"before", 1}}));

    defaults.releaseWrites();
    EXPECT_EQ(onDisk(), json({{"held", 2}}));
    defaults.set("after", 3);  // written at once again
    EXPECT_EQ(onDisk(), json({{"held", 2}, {"after", 3}}));

    // A process that hands over to the first instance never releases, and leaves its file alone.
    {
        base::Defaults later(file);
        later.holdWrites();
        later.set("later", 4);
    }
    EXPECT_EQ(onDisk(), json({{"held", 2}, {"after", 3}}));
}

TEST_F(DefaultsTest, AValueSetAtOnceIsWrittenWithTheHeldOnesAndLaterWritesStayHeld) {
    base::Defaults defaults(file);
    defaults.holdWrites();
    defaults.set("held", 1);
    defaults.setAtOnce("run", "unclean");
    // The file is written as a whole, so "held" goes along with "run".
    EXPECT_EQ(onDisk(), json({{"held", 1}, {"run", "unclean"}}));
    defaults.set("later", 2);
    EXPECT_EQ(onDisk(), json({{"held", 1}, {"run", "unclean"}}));
    defaults.releaseWrites();
    EXPECT_EQ(onDisk(), json({{"held", 1}, {"run", "unclean"}, {"later", 2}}));
}

TEST_F(DefaultsTest, AHeldWriteThatFailsAtReleaseIsCaughtUpByTheNextChange) {
    base::Defaults defaults(file);
    defaults.holdWrites();
    defaults.set("held", 1);
    fs::create_directories(file);  // a folder where the file goes makes the write fail
    // Unlike `set`, a release does not throw when its write fails.
    EXPECT_NO_THROW(defaults.releaseWrites());
    EXPECT_EQ(defaults.number("held"), 1.0);

    fs::remove(file);
    defaults.set("after", 2);
    EXPECT_EQ(onDisk(), json({{"held", 1}, {"after", 2}}));
}

TEST_F(DefaultsTest, StandardPathIsInTheXdgConfigFolder) {
    ScopedEnvironment environment;
    environment.set("XDG_CONFIG_HOME", (folder / "config").string());
    // The fixture's path has the same layout below the configuration folder, so it doubles as the
    // expected value.
    EXPECT_EQ(base::Defaults::standardPath(), file);
}

}  // namespace
