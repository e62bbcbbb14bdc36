/*
 * Exercises LocalFileManager on a small bundle in a temporary home: copying it to an applications
 * folder, renaming it and moving it to the trash. The copy tests look at the whole destination
 * folder as well as the bundle, because a partial or temporary copy left there would count as a
 * failure. Refused operations must raise base::Error.
 */
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/AtomicFile.h"
#include "base/Error.h"
#include "platform/linux/LocalFileManager.h"
#include "support/TempHome.h"

namespace {

using platform::linux_impl::LocalFileManager;
namespace fs = std::filesystem;

class Files : public testing::Test {
protected:
    // The bundle has a nested file and a relative link, so a copy has to handle both;
    // "../Info.json" seen from share leads to the bundle's own Info.json.
    Files() {
        fs::create_directories(bundle() / "bin");
        fs::create_directories(bundle() / "share" / "icons");
        std::ofstream(bundle() / "Info.json") << "{}";
        std::ofstream(bundle() / "bin" / "TernHollowCompanion") << "program";
        fs::create_symlink("../Info.json", bundle() / "share" / "info");
    }

    fs::path bundle() const { return home.root() / "Volume" / "Quillon.app"; }
    fs::path applications() const { return home.home() / "Applications"; }
    // Directory order is unspecified, so the names are sorted for comparison. Hidden names are
    // listed too.
    std::vector<std::string> entries(const fs::path& folder) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    testing_support::TempHome home;
    LocalFileManager files;
};

TEST_F(Files, ACopyArrivesWholeWithItsLinksAndLeavesNothingElse) {
    files.createFolders(applications());
    const auto copy = applications() / "Quillon.app";
    files.copy(bundle(), copy);
    EXPECT_EQ(base::readFile(copy / "bin" / "TernHollowCompanion"), "program");
    EXPECT_TRUE(fs::is_symlink(copy / "share" / "info"));
    // The link must keep its relative text, or the copy would point back into the source bundle.
    EXPECT_EQ(fs::read_symlink(copy / "share" / "info"), "../Info.json");
    EXPECT_EQ(entries(applications()), std::vector<std::string>{"Quillon.app"});
    EXPECT_TRUE(files.exists(copy));
    EXPECT_FALSE(files.onReadOnlyVolume(copy));
}

TEST_F(Files, AFailedCopyLeavesNoBundleBehind) {
    files.createFolders(applications());
    EXPECT_THROW(files.copy(home.root() / "missing.app", applications() / "Quillon.app"), base::Error);
    EXPECT_TRUE(entries(applications()).empty());

    // A file that cannot be copied part way through the tree.
    fs::create_directory(bundle() / "lib");
    std::ofstream(bundle() / "lib" / "a") << "copied first";
    // A pipe holds no contents to copy, which makes the tree fail although its other entries are
    // fine.
    ASSERT_EQ(mkfifo((bundle() / "lib" / "z").c_str(), 0600), 0);
    EXPECT_THROW(files.copy(bundle(), applications() / "Quillon.app"), base::Error);
    EXPECT_TRUE(entries(applications()).empty());

    // Something already under the name stays as it is.
    fs::create_directory(applications() / "Quillon.app");
    // With the pipe gone the source can be copied again, so the name already in use is the only
    // reason left to refuse.
    fs::remove(bundle() / "lib" / "z");
    EXPECT_THROW(files.copy(bundle(), applications() / "Quillon.app"), base::Error);
    EXPECT_TRUE(fs::is_empty(applications() / "Quillon.app"));
}

TEST_F(Files, RenameAndTrashMoveTheBundle) {
    const auto renamed = bundle().parent_path() / "Renamed.app";
    files.move(bundle(), renamed);
    EXPECT_FALSE(files.exists(bundle()));
    // After the first move the source is gone and the target name is taken.
    EXPECT_THROW(files.move(bundle(), renamed), base::Error);

    // The trash of the temporary home's data folder, on the same file system.
    const auto old = home.home() / "Old.app";
    fs::create_directories(old);
    files.trash(old);
    EXPECT_FALSE(fs::exists(old));
    // The trash keeps its contents in a "files" folder, here under the original name since nothing
    // else has used it.
    EXPECT_TRUE(fs::exists(home.dataHome() / "Trash" / "files" / "Old.app"));
    EXPECT_THROW(files.trash(old), base::Error);
}

}  // namespace
