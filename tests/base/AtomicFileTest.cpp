#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "ScopedUmask.h"
#include "TempFolder.h"
#include "base/AtomicFile.h"
#include "base/Error.h"
#include "base/Json.h"
#include "support/SmallFileSystem.h"

namespace fs = std::filesystem;

namespace {

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::vector<std::string> entriesOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void writePlain(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A JSON document of about `size` bytes; different sizes make a torn mix of two of them detectable.
std::string document(char fill, size_t size) {
    nlohmann::json value = {{"fill", std::string(size, fill)}, {"numbers", {1, 2, 3}}, {"tail", fill == 'a'}};
    return base::dumpCompact(value);
}

// Changes with every replacement (a new inode) and with every write in place (a new time).
std::tuple<ino_t, time_t, long> fileId(const fs::path& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return {};
    return {info.st_ino, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

pid_t deadProcessId() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

TEST(AtomicFileTest, WritesReplacesAndReadsBackBytes) {
    TempFolder folder;
    auto file = folder / "record.bin";
    EXPECT_EQ(base::readFile(file), std::nullopt);

    const std::string binary("one\0two\xFF", 8);
    base::writeFileAtomically(file, binary);
    EXPECT_EQ(base::readFile(file), binary);

    base::writeFileAtomically(file, "");
    EXPECT_EQ(base::readFile(file), std::string());
    EXPECT_EQ(entriesOf(folder.path()), std::vector<std::string>{"record.bin"});

    EXPECT_THROW(base::readFile(folder.path()), base::Error);
}

TEST(AtomicFileTest, FileHasItsModeFromCreationWhateverTheUmask) {
    TempFolder folder;
    {
        ScopedUmask open(0);
        base::writeFileAtomically(folder / "private", "x", 0600);
    }
    {
        ScopedUmask strict(077);
        base::writeFileAtomically(folder / "shared", "x", 0644);
    }
    EXPECT_EQ(modeOf(folder / "private"), 0600u);
    EXPECT_EQ(modeOf(folder / "shared"), 0644u);

    writePlain(folder / "widened", "old");
    chmod((folder / "widened").c_str(), 0666);
    base::writeFileAtomically(folder / "widened", "new", 0600);
    EXPECT_EQ(modeOf(folder / "widened"), 0600u);
}

TEST(AtomicFileTest, FailedWriteLeavesTheOldFileAndNoTemporary) {
    TempFolder folder;
    auto file = folder / "record.json";
    base::writeFileAtomically(file, "old");

    {
        // A file-size limit makes write() fail part-way through the temporary file.
        struct rlimit previous {};
        getrlimit(RLIMIT_FSIZE, &previous);
        auto previousHandler = signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = previous;
        small.rlim_cur = 4096;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        EXPECT_THROW(base::writeFileAtomically(file, std::string(100000, 'x')), base::Error);
        setrlimit(RLIMIT_FSIZE, &previous);
        signal(SIGXFSZ, previousHandler);
    }
    EXPECT_EQ(base::readFile(file), "old");
    EXPECT_EQ(entriesOf(folder.path()), std::vector<std::string>{"record.json"});

    // The rename fails when a folder stands at the target.
    fs::create_directory(folder / "taken");
    writePlain(folder / "taken" / "inside", "kept");
    try {
        base::writeFileAtomically(folder / "taken", "new");
        ADD_FAILURE() << "no error";
    } catch (const base::Error& error) {
        EXPECT_EQ(error.domain(), "System");
        EXPECT_EQ(error.code(), EISDIR);
        EXPECT_NE(error.message().find("taken"), std::string::npos) << error.message();
    }
    EXPECT_EQ(base::readFile(folder / "taken" / "inside"), "kept");
    EXPECT_EQ(entriesOf(folder.path()), (std::vector<std::string>{"record.json", "taken"}));

    EXPECT_THROW(base::writeFileAtomically(folder / "missing" / "record.json", "new"), base::Error);
    EXPECT_FALSE(fs::exists(folder / "missing"));
}

// A full disk fails the write where the temporary gets no space, or no inode at all; either way the
// old content stays whole and nothing is left beside it.
TEST(AtomicFileTest, AFullDiskLeavesTheOldFileWholeAndNoTemporary) {
    struct Case {
        const char* name;
        size_t inodes;
        void (testing_support::SmallFileSystem::*fill)();
    };
    const Case cases[] = {
        {"no space", 0, &testing_support::SmallFileSystem::fillSpace},
        {"no inode", 16, &testing_support::SmallFileSystem::fillInodes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        testing_support::SmallFileSystem disk(folder / "disk", 64 * 1024, c.inodes);
        if (!disk.mounted()) GTEST_SKIP() << disk.problem();
        const auto file = disk.folder() / "record.json";
        base::writeFileAtomically(file, document('a', 3000));
        (disk.*c.fill)();
        try {
            base::writeFileAtomically(file, document('b', 20000));
            ADD_FAILURE() << "no error";
        } catch (const base::Error& error) {
            EXPECT_EQ(error.domain(), "System");
            EXPECT_EQ(error.code(), ENOSPC);
            EXPECT_NE(error.message().find("record.json”: No space left on device."), std::string::npos)
                << error.message();
        }
        EXPECT_EQ(base::readFile(file), document('a', 3000));
        disk.freeAll();
        EXPECT_EQ(entriesOf(disk.folder()), std::vector<std::string>{"record.json"});
        base::writeFileAtomically(file, document('b', 20000));
        EXPECT_EQ(base::readFile(file), document('b', 20000));
    }
}

TEST(AtomicFileTest, WriteRemovesOnlyTemporariesOfDeadWritersOfTheSameFile) {
    TempFolder folder;
    const auto dead = std::to_string(deadProcessId());
    const auto self = std::to_string(getpid());
    const std::vector<std::string> kept = {
        ".other.json.tmp-" + dead + "-0123456789abcdef",   // another file's
        ".record.json.tmp-" + dead + "-notmine",            // not a name the writer makes
        ".record.json.tmp-" + self + "-0123456789abcdef",  // a live writer's (this process)
    };
    writePlain(folder / (".record.json.tmp-" + dead + "-0123456789abcdef"), "stale");
    for (const auto& name : kept) writePlain(folder / name, "keep");

    base::writeFileAtomically(folder / "record.json", "{}");

    auto expected = kept;
    expected.push_back("record.json");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entriesOf(folder.path()), expected);
}

// The writer runs in a child process that rewrites one file in a tight loop, alternating two
// documents, until it is killed at a random moment. Each kill may leave that writer's temporary
// file behind; the next writer removes it before it makes its own, so at most one is ever there.
TEST(AtomicFileTest, AWriterKilledAtRandomPointsLeavesTheOldOrTheNewContent) {
    TempFolder folder;
    const auto file = folder / "record.json";
    const std::string first = document('a', 300'000);
    const std::string second = document('b', 420'000);
    ASSERT_TRUE(base::parseJson(first) && base::parseJson(second));

    auto started = std::chrono::steady_clock::now();
    base::writeFileAtomically(file, second);
    base::writeFileAtomically(file, first);
    auto oneWrite = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started) / 2;

    const auto seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Up to about three writes, so that kills fall before, during and after a rename; capped so that
    // a slow disk keeps the test short.
    std::uniform_int_distribution<long> delay(0, std::clamp<long>(3 * oneWrite.count(), 300, 25'000));

    std::string current = first;
    int replaced = 0;
    int leftovers = 0;
    for (int attempt = 0; attempt < 200; ++attempt) {
        const bool startWithSecond = current == first;
        pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            for (bool useSecond = startWithSecond;; useSecond = !useSecond) {
                try {
                    base::writeFileAtomically(file, useSecond ? second : first);
                } catch (...) {
                    _exit(3);
                }
            }
        }
        bool neverReplaced = false;
        if (attempt % 10 == 5) {
            // Every tenth writer is killed just after a rename, into its next write, whatever the disk's speed.
            const auto before = fileId(file);
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (fileId(file) == before && !neverReplaced) {
                neverReplaced = std::chrono::steady_clock::now() > limit;
                sched_yield();
            }
        } else {
            usleep(static_cast<useconds_t>(delay(random)));
        }
        kill(writer, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer failed, status " << status;
        ASSERT_FALSE(neverReplaced) << "the writer never replaced the file";

        auto content = base::readFile(file);
        ASSERT_TRUE(content);
        // Byte for byte one of the two documents, both of which parse.
        ASSERT_TRUE(*content == first || *content == second) << "kill " << attempt << ": " << content->size() << " bytes";
        if (*content != current) ++replaced;
        current = *content;

        auto names = entriesOf(folder.path());
        ASSERT_LE(names.size(), 2u) << "kill " << attempt;
        for (const auto& name : names) {
            if (name == "record.json") continue;
            ++leftovers;
            EXPECT_EQ(name.rfind(".record.json.tmp-", 0), 0u) << name;
            EXPECT_EQ(modeOf(folder / name), 0600u) << name;
        }
    }
    // Both kinds of kill happened: after a completed rename, and in the middle of a write.
    EXPECT_GT(replaced, 0);
    EXPECT_GT(leftovers, 0);
}

TEST(AtomicFileTest, EnsurePrivateDirectoryCreatesAndCorrectsFolders) {
    TempFolder folder;
    chmod(folder.path().c_str(), 0755);
    {
        ScopedUmask open(0);
        base::ensurePrivateDirectory(folder / "a" / "b" / "c");
    }
    EXPECT_EQ(modeOf(folder.path()), 0755u);  // an existing folder on the way is not the caller's to change
    EXPECT_EQ(modeOf(folder / "a"), 0700u);
    EXPECT_EQ(modeOf(folder / "a" / "b"), 0700u);
    EXPECT_EQ(modeOf(folder / "a" / "b" / "c"), 0700u);

    fs::create_directory(folder / "wide");
    chmod((folder / "wide").c_str(), 0775);
    base::ensurePrivateDirectory(folder / "wide");
    EXPECT_EQ(modeOf(folder / "wide"), 0700u);
    base::ensurePrivateDirectory(folder / "wide");
    EXPECT_EQ(modeOf(folder / "wide"), 0700u);

    writePlain(folder / "file", "x");
    chmod((folder / "file").c_str(), 0644);
    EXPECT_THROW(base::ensurePrivateDirectory(folder / "file"), base::Error);
    EXPECT_THROW(base::ensurePrivateDirectory(folder / "file" / "below"), base::Error);
    EXPECT_EQ(modeOf(folder / "file"), 0644u);
}

}  // namespace
