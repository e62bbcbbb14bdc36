/*
 * Writes small test archives to disk, unpacks them with LibarchiveExtractor and checks both what
 * lands on disk and which error a refusal raises. The tests share a fixture whose target folder is
 * nested inside a second folder, so an entry that climbs out becomes visible next to it. Tests
 * that run through a table of archives empty the target before each case, because links or files
 * left by one case could change how the next one resolves. A refusal counts only as a base::Error
 * with the domain "Archive".
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "base/Error.h"
#include "platform/linux/LibarchiveExtractor.h"
#include "support/TempHome.h"
#include "support/TestArchive.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TestArchive;

// Reads the bytes as they are. A file that cannot be opened also gives an empty string, so a
// comparison with "" does not by itself prove that the file exists.
std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Extractor : public testing::Test {
protected:
    // The folder to unpack into sits one level below a folder that stands for everything outside.
    void SetUp() override { fs::create_directories(folder); }

    // Errors from the extractor pass straight through to the caller, which decides whether they
    // were expected.
    void extract(const TestArchive& archive) {
        archive.write(archivePath);
        platform::linux_impl::LibarchiveExtractor().extract(archivePath, folder);
    }

    // Unpacks `archive` into an empty folder and expects an Archive error whose message says `why`.
    void expectRefused(const TestArchive& archive, const std::string& why) {
        // Entries unpacked before the refused one may still lie here, and a link among them would
        // alter the paths of the next archive.
        fs::remove_all(folder);
        fs::create_directories(folder);
        try {
            extract(archive);
            // This records the failure without throwing, so a loop of cases carries on and reports
            // the remaining ones too.
            ADD_FAILURE() << "accepted";
        } catch (const base::Error& error) {
            EXPECT_EQ(error.domain(), "Archive");
            EXPECT_NE(error.message().find(why), std::string::npos) << error.message();
        }
    }

    // The paths below are computed from `home` by their initializers, and members are initialized
    // in declaration order, so it has to stay first.
    testing_support::TempHome home;
    fs::path outside = home.root() / "outside";
    fs::path folder = outside / "work";
    fs::path archivePath = home.root() / "update.zip";
};

TEST_F(Extractor, UnpacksFilesFoldersModesAndLinksThatStayInside) {
    extract(TestArchive()
                .folder("TernHollow.app/")
                .file("TernHollow.app/bin/TernHollowCompanion", "#!/bin/sh\n", 0755)
                .file("TernHollow.app/lib/libquillon.so.1", "library")
                .symlink("TernHollow.app/lib/libquillon.so", "libquillon.so.1")
                .symlink("TernHollow.app/share/lib", "../lib")
                .file("TernHollow.app/bin/setuid", "x", 04755)
                .file("TernHollow.app/bin/setgid", "x", 02755)
                .add({"TernHollow.app/shared/", TestArchive::Entry::Kind::folder, {}, 03777}));
    const auto bundle = folder / "TernHollow.app";
    EXPECT_EQ(fileText(bundle / "bin" / "TernHollowCompanion"), "#!/bin/sh\n");
    EXPECT_NE(fs::status(bundle / "bin" / "TernHollowCompanion").permissions() & fs::perms::owner_exec, fs::perms::none);
    // read_symlink gives the stored target without resolving it, which shows that the relative
    // text survived unchanged.
    EXPECT_EQ(fs::read_symlink(bundle / "lib" / "libquillon.so"), "libquillon.so.1");
    // This read follows two links: share/lib leads through "../lib" to the bundle's lib folder,
    // and libquillon.so there leads to libquillon.so.1.
    EXPECT_EQ(fileText(bundle / "share" / "lib" / "libquillon.so"), "library");
    // Set-id and sticky bits never come out of an update.
    constexpr auto special = fs::perms::set_uid | fs::perms::set_gid | fs::perms::sticky_bit;
    // In the archive, 04755 carries set-user-id, 02755 set-group-id, and 03777 both set-group-id
    // and sticky (02000 + 01000).
    for (const char* path : {"bin/setuid", "bin/setgid", "shared"}) {
        EXPECT_EQ(fs::status(bundle / path).permissions() & special, fs::perms::none) << path;
    }
}

TEST_F(Extractor, RefusesEveryEntryThatCouldLandOutsideTheFolder) {
    struct Case {
        const char* name;
        TestArchive archive;
        const char* escaped;  // what the refused entry would have made outside, relative to `outside`
    };
    // Targets resolve from the folder that holds the link. With "top" pointing at ".", the path
    // "top/.." is the parent of `folder`, although cancelling the two parts as text would give
    // `folder` itself. "up/evil" would then be written as outside/evil. Cases with nullptr have no
    // file to look for under `outside`.
    const Case cases[] = {
        {"dot-dot path", TestArchive().file("TernHollow.app/../../evil", "x"), "evil"},
        {"dot-dot at the start", TestArchive().file("../evil", "x"), "evil"},
        {"absolute path", TestArchive().file((fs::temp_directory_path() / "quillon-absolute-evil").string(), "x"),
         nullptr},
        {"symbolic link to an absolute path", TestArchive().symlink("etc", "/etc"), nullptr},
        {"symbolic link climbing out", TestArchive().symlink("TernHollow.app/up", "../../evil"), nullptr},
        {"a link climbing out through a link to the top",
         TestArchive().symlink("top", ".").symlink("up", "top/..").file("up/evil", "x"), "evil"},
        {"a file written through a link", TestArchive().symlink("out", "..").file("out/evil", "x"), "evil"},
        // Each link stays inside when written; only with both on disk does "l" lead to the parent.
        {"a link that leaves only through a later link", TestArchive().symlink("l", "d/..").symlink("d", "."),
         nullptr},
    };
    // The file lies beside `folder`, so expectRefused leaves it alone when it resets the target.
    // It must read the same after every case.
    std::ofstream(outside / "victim") << "victim";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectRefused(c.archive, "outside its folder");
        if (c.escaped) {
            EXPECT_FALSE(fs::exists(outside / c.escaped));
        }
        EXPECT_EQ(fileText(outside / "victim"), "victim");
        EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "quillon-absolute-evil"));
    }
}

TEST_F(Extractor, RefusesNamesWithEmptyOrDotParts) {
    struct Case {
        const char* name;
        TestArchive archive;
    };
    // Splitting at slashes turns "a//b" into "a", an empty part and "b". One slash at the end only
    // marks a folder, so "a//" still has an empty part left, and "./" still names ".".
    const Case cases[] = {
        {"a file named \".\"", TestArchive().file(".", "x")},
        {"a link named \".\"", TestArchive().file("a", "x").symlink(".", "a")},
        {"a folder named \"./\"", TestArchive().folder("./")},
        {"an empty part", TestArchive().file("a//b", "x")},
        {"a leading \".\"", TestArchive().file("./a", "x")},
        {"a \".\" inside", TestArchive().file("a/./b", "x")},
        {"a trailing \".\"", TestArchive().folder("a/.")},
        {"two slashes at the end", TestArchive().folder("a//")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectRefused(c.archive, "has an empty or “.” part in its name");
        // The folder itself is never overwritten, and nothing lands beside it.
        EXPECT_EQ(fs::symlink_status(folder).type(), fs::file_type::directory);
        // `outside` holds just "work", hence one entry; a second one would be something that
        // landed beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    }
}

TEST_F(Extractor, NoPipeDeviceOrSocketComesOut) {
    struct Case {
        const char* name;
        mode_t mode;
        bool refused;
    };
    // A pipe where the bundle check reads its description would keep that read waiting for ever.
    // The zip reader itself takes a pipe entry for a file, as zip writers reading their standard
    // input mark files that way; devices and sockets are refused here.
    const Case cases[] = {
        {"pipe", S_IFIFO | 0644, false},
        {"character device", S_IFCHR | 0666, true},
        {"block device", S_IFBLK | 0660, true},
        {"socket", S_IFSOCK | 0755, true},
    };
    // The outcome differs between cases, so this loop resets the folder itself instead of using
    // expectRefused. The flag `refused` is checked on both ways out of the try block.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        const auto info = folder / "TernHollow.app" / "Info.json";
        try {
            extract(TestArchive()
                        .file("TernHollow.app/bin/TernHollowCompanion", "#!/bin/sh\n", 0755)
                        .special("TernHollow.app/Info.json", c.mode));
            EXPECT_FALSE(c.refused) << "accepted";
            EXPECT_EQ(fs::symlink_status(info).type(), fs::file_type::regular);
            EXPECT_EQ(fileText(info), "");
        } catch (const base::Error& error) {
            EXPECT_TRUE(c.refused) << error.message();
            EXPECT_EQ(error.domain(), "Archive");
            EXPECT_EQ(error.message(), "The archive entry “TernHollow.app/Info.json” is not a file, folder or link.");
            // Asking through symlink_status finds a node of any type without opening it or
            // following a link.
            EXPECT_FALSE(fs::exists(fs::symlink_status(info)));
        }
    }
}

TEST_F(Extractor, EveryFailureIsAnArchiveError) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    // The lambdas reach the fixture's `folder` by reference and run inside the loop, after SetUp
    // has created it. The archive is stored directly under the home's root, so removing `folder`
    // does not get in the way of writing it.
    const Case cases[] = {
        {"no folder", [&] { fs::remove_all(folder); }},
        // Nothing to write, so only the closing walk over the folder meets the file.
        {"a file where the folder should be", [&] {
             fs::remove_all(folder);
             std::ofstream(folder) << "file";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        try {
            extract(TestArchive());
            ADD_FAILURE() << "accepted";
        } catch (const base::Error& error) {
            EXPECT_EQ(error.domain(), "Archive") << error.message();
        } catch (const std::exception& error) {
            // A std::filesystem error that slipped through untranslated would end up here, and the
            // message shows which one it was.
            ADD_FAILURE() << "not an Archive error: " << error.what();
        }
    }
}

TEST_F(Extractor, ADamagedArchiveIsAnErrorWithItsReason) {
    // The first four bytes are the signature of a zip entry header, while the rest is no valid
    // header. The space after \x04 also ends the hex escape, which would otherwise swallow
    // following hex digits.
    std::ofstream(archivePath) << "PK\x03\x04 not really a zip archive";
    try {
        // The extractor is called directly because the fixture's extract() would first write a
        // well-formed archive to the same path.
        platform::linux_impl::LibarchiveExtractor().extract(archivePath, folder);
        FAIL() << "a damaged archive was accepted";
    } catch (const base::Error& error) {
        EXPECT_EQ(error.domain(), "Archive");
        // Only the fixed opening is compared, since the reason after it depends on how reading
        // failed.
        EXPECT_TRUE(error.message().starts_with("The archive could not be unpacked")) << error.message();
    }
}

}  // namespace
