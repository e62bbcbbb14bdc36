/*
 * Runs the bundle installer against archives built and signed on the spot, then judges it by the
 * error message and by what is on disk afterwards. The helpers build an archive whose executable
 * reads "new" and a home whose installed executable reads "old", so one file's text tells which
 * bundle is in place. An archive has to be written before it is signed, since the signature is
 * made from the file. The backup test swaps in a fake folder exchange so that the exchange can be
 * made to fail; the other tests use the real one.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "base/Error.h"
#include "platform/linux/LibarchiveExtractor.h"
#include "platform/linux/RenameFolderExchange.h"
#include "support/FakeFolderExchange.h"
#include "support/TempHome.h"
#include "support/TestArchive.h"
#include "support/TestSigningKey.h"
#include "updater/BundleInstaller.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TestArchive;
using updater::BundleInstaller;

// A file that can't be opened yields an empty string instead of an error, so a missing executable
// shows up as a mismatch with "old" or "new".
std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The values are pasted between raw string pieces without escaping, so they must not contain
// quotes or backslashes. info("1.9.0") gives {"CFBundleIdentifier": "com.ternhollow.companion",
// "CFBundleShortVersionString": "1.9.0"}.
std::string info(const std::string& version, const std::string& identifier = "com.ternhollow.companion") {
    return R"({"CFBundleIdentifier": ")" + identifier + R"(", "CFBundleShortVersionString": ")" + version + R"("})";
}

// The link is a legitimate one: read from TernHollow.app/lib, "../bin" is TernHollow.app/bin,
// still inside the bundle. Every archive made here therefore also shows that harmless links are
// accepted.
TestArchive bundle(const std::string& infoJson) {
    return TestArchive()
        .file("TernHollow.app/bin/TernHollowCompanion", "new", 0755)
        .file("TernHollow.app/Info.json", infoJson)
        .symlink("TernHollow.app/lib/current", "../bin");
}

// The old bundle, named `name`, in the home's applications folder and the update's work folder
// beside it, where the archive is to be written.
struct Layout {
    fs::path installed, work, archive;
};
Layout layOut(const testing_support::TempHome& home, const std::string& name = "Quillon.app") {
    const auto applications = home.root() / "Applications";
    Layout layout{applications / name, applications / ".ternhollow-update-1", {}};
    layout.archive = layout.work / "update.zip";
    fs::create_directories(layout.installed / "bin");
    fs::create_directories(layout.work);
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the installer can touch it. The bin folder has to exist by then, as a stream
    // creates no folders.
    std::ofstream(layout.installed / "bin" / "TernHollowCompanion") << "old";
    return layout;
}

// The real extractor and exchange on archives as a compromised or careless update site could make
// them: each refusal leaves the installed bundle as it was.
TEST(BundleInstaller, InstallsOnlyASignedArchiveOfTheOfferedBuildThatStaysInItsFolder) {
    struct Case {
        const char* name;
        TestArchive archive;
        // Only a part of the message; the test searches for it with find.
        const char* failure;  // nothing: installed
    };
    // Each refused archive departs from the offered build in one respect. Unpacked in the work
    // folder, TernHollow.app/../../evil would land in Applications/evil, which is looked for after
    // each case. The link "../../.." climbs from TernHollow.app through the work folder and
    // Applications to the home's root.
    const Case cases[] = {
        {"a dot-dot entry", bundle(info("2.0.0")).file("TernHollow.app/../../evil", "x"), "points outside its folder"},
        {"an absolute entry", bundle(info("2.0.0")).file("/tmp/quillon-installer-evil", "x"), "points outside its folder"},
        {"a link out of the folder", bundle(info("2.0.0")).symlink("TernHollow.app/home", "../../.."), "links outside its folder"},
        {"an older build under the newer number", bundle(info("1.9.0")), "Downloaded app is not version 2.0.0"},
        {"another application", bundle(info("2.0.0", "org.example.other")), "Downloaded app is not Quillon"},
        {"no executable", TestArchive().file("TernHollow.app/Info.json", info("2.0.0")), "Downloaded app is incomplete"},
        {"the offered build", bundle(info("2.0.0")), nullptr},
    };
    // Every archive below is signed with this key and so has a valid signature; a refusal has to
    // come from the checks on the contents.
    const auto key = testing_support::TestSigningKey::generate();
    platform::linux_impl::LibarchiveExtractor archives;
    platform::linux_impl::RenameFolderExchange folders;
    BundleInstaller installer(archives, folders, key.publicKey());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempHome home;
        const auto [installed, work, archive] = layOut(home);
        c.archive.write(archive);

        // Stays empty when install returns normally, which tells success apart from an error with
        // any message.
        std::optional<std::string> failure;
        try {
            installer.install({archive, work, installed, "2.0.0", key.signFileBase64(archive)});
        } catch (const base::Error& error) {
            failure = error.message();
        }
        if (c.failure) {
            // Has to be an ASSERT, because the next line dereferences the optional.
            ASSERT_TRUE(failure);
            EXPECT_NE(failure->find(c.failure), std::string::npos) << *failure;
            EXPECT_EQ(fileText(installed / "bin" / "TernHollowCompanion"), "old");
        } else {
            // The streamed text is evaluated only if the expectation fails, and then the optional
            // holds a message.
            EXPECT_FALSE(failure) << *failure;
            EXPECT_EQ(fileText(installed / "bin" / "TernHollowCompanion"), "new");
            // read_symlink returns the stored target without following it, so this shows the link
            // was unpacked as a relative link and not rewritten.
            EXPECT_EQ(fs::read_symlink(installed / "lib" / "current"), "../bin");
            // The exchange left the old bundle in the work folder, and it is gone.
            EXPECT_FALSE(fs::exists(work / "TernHollow.app"));
        }
        EXPECT_FALSE(fs::exists(home.root() / "Applications" / "evil"));
        EXPECT_FALSE(fs::exists("/tmp/quillon-installer-evil"));
    }
}

// A backup of the bundle that something else left beside it goes with the old bundle once the new
// one is in place, and only then.
TEST(BundleInstaller, ALeftoverBackupGoesOnlyWithASuccessfulInstall) {
    enum class Leftover { folder, link };
    struct Case {
        const char* name;
        Leftover leftover;
        bool exchangeFails;
        std::string infoJson;
        // Also stands for the expected outcome of the installation: the backup is to go exactly
        // when install succeeds.
        bool removed;
    };
    const Case cases[] = {
        {"a folder, installed", Leftover::folder, false, info("2.0.0"), true},
        {"a link to a folder elsewhere, installed", Leftover::link, false, info("2.0.0"), true},
        {"a folder, exchange refused", Leftover::folder, true, info("2.0.0"), false},
        {"a link, exchange refused", Leftover::link, true, info("2.0.0"), false},
        {"a folder, archive refused", Leftover::folder, false, info("1.9.0"), false},
    };
    const auto key = testing_support::TestSigningKey::generate();
    platform::linux_impl::LibarchiveExtractor archives;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempHome home;
        const auto [installed, work, archive] = layOut(home);
        const auto backup = installed.parent_path() / "Quillon.previous.app";
        // Lies outside the applications folder, with a file whose text shows whether a removal
        // followed a link.
        const auto elsewhere = home.root() / "elsewhere";
        fs::create_directories(elsewhere / "bin");
        std::ofstream(elsewhere / "bin" / "TernHollowCompanion") << "elsewhere";
        if (c.leftover == Leftover::folder) {
            fs::create_directories(backup / "bin");
            std::ofstream(backup / "bin" / "TernHollowCompanion") << "backup";
            // Removing the backup folder must delete this link itself and not descend into the
            // folder it points to.
            fs::create_symlink(elsewhere, backup / "elsewhere");
        } else {
            fs::create_directory_symlink(elsewhere, backup);
        }
        bundle(c.infoJson).write(archive);

        // Made anew for each case, so a failure set for one doesn't carry over to the next.
        testing_support::FakeFolderExchange folders;
        if (c.exchangeFails) folders.failure = base::Error("System", EXDEV, "Invalid cross-device link.");
        bool failed = false;
        try {
            BundleInstaller(archives, folders, key.publicKey())
                .install({archive, work, installed, "2.0.0", key.signFileBase64(archive)});
        } catch (const base::Error&) {
            failed = true;
        }
        // For "a folder, exchange refused", removed is false: install must throw, the executable
        // must still read "old" and the backup must remain.
        EXPECT_EQ(failed, !c.removed);
        EXPECT_EQ(fileText(installed / "bin" / "TernHollowCompanion"), c.removed ? "new" : "old");
        // symlink_status looks at the backup itself. Plain exists would follow a link and answer
        // for the folder elsewhere.
        EXPECT_EQ(fs::exists(fs::symlink_status(backup)), !c.removed);
        // Whatever a link in or at the backup led to is untouched.
        EXPECT_EQ(fileText(elsewhere / "bin" / "TernHollowCompanion"), "elsewhere");
    }
}

// Here the installed bundle bears the very name that the test above gives the leftover. A cleanup
// going by name alone would delete the bundle just put in place.
TEST(BundleInstaller, ABundleNamedLikeTheBackupIsReplacedAndKept) {
    testing_support::TempHome home;
    const auto key = testing_support::TestSigningKey::generate();
    const auto [installed, work, archive] = layOut(home, "Quillon.previous.app");
    bundle(info("2.0.0")).write(archive);
    platform::linux_impl::LibarchiveExtractor archives;
    platform::linux_impl::RenameFolderExchange folders;
    // No try block: an error thrown here fails the test.
    BundleInstaller(archives, folders, key.publicKey())
        .install({archive, work, installed, "2.0.0", key.signFileBase64(archive)});
    EXPECT_EQ(fileText(installed / "bin" / "TernHollowCompanion"), "new");
}

TEST(BundleInstaller, ChecksTheSignatureBeforeUnpackingAnything) {
    testing_support::TempHome home;
    const auto key = testing_support::TestSigningKey::generate();
    // No installed bundle is laid out in this test, as the installation is to be refused before it
    // would matter.
    const auto work = home.root() / "work";
    fs::create_directories(work);
    const auto archive = work / "update.zip";
    bundle(info("2.0.0")).write(archive);
    platform::linux_impl::LibarchiveExtractor archives;
    platform::linux_impl::RenameFolderExchange folders;
    const std::string message = "Downloaded app’s signature is not valid";
    // The first signature comes from the right key but covers other bytes; the second covers this
    // archive but comes from a different key. Both must give the same message.
    for (const auto& signature : {key.signBase64("other bytes"),
                                  testing_support::TestSigningKey::generate().signFileBase64(archive)}) {
        try {
            BundleInstaller(archives, folders, key.publicKey())
                .install({archive, work, home.root() / "Quillon.app", "2.0.0", signature});
            // Reached only if install didn't throw. It is not fatal, so the check for an unpacked
            // folder still runs.
            ADD_FAILURE() << "installed with a wrong signature";
        } catch (const base::Error& error) {
            EXPECT_EQ(error.message(), message);
        }
        EXPECT_FALSE(fs::exists(work / "TernHollow.app"));
    }
}

}  // namespace
