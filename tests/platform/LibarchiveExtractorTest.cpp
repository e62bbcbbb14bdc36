#include <gtest/gtest.h>

#include <fstream>

#include "base/Error.h"
#include "platform/linux/LibarchiveExtractor.h"
#include "support/TempHome.h"
#include "support/TestArchive.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TestArchive;

std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Extractor : public testing::Test {
protected:
    // The folder to unpack into sits one level below a folder that stands for everything outside.
    void SetUp() override { fs::create_directories(folder); }

    void extract(const TestArchive& archive) {
        archive.write(archivePath);
        platform::linux_impl::LibarchiveExtractor().extract(archivePath, folder);
    }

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
                .file("TernHollow.app/bin/setuid", "x", 04755));
    const auto bundle = folder / "TernHollow.app";
    EXPECT_EQ(fileText(bundle / "bin" / "TernHollowCompanion"), "#!/bin/sh\n");
    EXPECT_NE(fs::status(bundle / "bin" / "TernHollowCompanion").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(fs::read_symlink(bundle / "lib" / "libquillon.so"), "libquillon.so.1");
    EXPECT_EQ(fileText(bundle / "share" / "lib" / "libquillon.so"), "library");
    // Set-id bits never come out of an update.
    EXPECT_EQ(fs::status(bundle / "bin" / "setuid").permissions() & fs::perms::set_uid, fs::perms::none);
}

TEST_F(Extractor, RefusesEveryEntryThatCouldLandOutsideTheFolder) {
    struct Case {
        const char* name;
        TestArchive archive;
        const char* escaped;  // what the refused entry would have made outside, relative to `outside`
    };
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
    };
    std::ofstream(outside / "victim") << "victim";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        try {
            extract(c.archive);
            ADD_FAILURE() << "accepted";
        } catch (const base::Error& error) {
            EXPECT_EQ(error.domain(), "Archive");
            EXPECT_NE(error.message().find("outside its folder"), std::string::npos) << error.message();
        }
        if (c.escaped) {
            EXPECT_FALSE(fs::exists(outside / c.escaped));
        }
        EXPECT_EQ(fileText(outside / "victim"), "victim");
        EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "quillon-absolute-evil"));
    }
}

TEST_F(Extractor, ADamagedArchiveIsAnErrorWithItsReason) {
    std::ofstream(archivePath) << "PK\x03\x04 not really a zip archive";
    try {
        platform::linux_impl::LibarchiveExtractor().extract(archivePath, folder);
        FAIL() << "a damaged archive was accepted";
    } catch (const base::Error& error) {
        EXPECT_EQ(error.domain(), "Archive");
        EXPECT_TRUE(error.message().starts_with("The archive could not be unpacked")) << error.message();
    }
}

}  // namespace
