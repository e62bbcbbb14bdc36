/*
 * Swaps two real folders under a temporary home and tells them apart by the word in a version file
 * inside each. The same exchange object is then given two requests it must refuse, a missing
 * folder and a folder on another file system. After each refusal the installed folder is read
 * again, to show that the failure left it as it was.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/Error.h"
#include "platform/linux/RenameFolderExchange.h"
#include "support/TempHome.h"

namespace {

namespace fs = std::filesystem;

std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RenameFolderExchange, SwapsTwoFoldersOrLeavesBothAsTheyWere) {
    testing_support::TempHome home;
    const auto installed = home.root() / "Quillon.app", unpacked = home.root() / "work" / "TernHollow.app";
    fs::create_directories(installed);
    fs::create_directories(unpacked);
    std::ofstream(installed / "version") << "old";
    std::ofstream(unpacked / "version") << "new";

    platform::linux_impl::RenameFolderExchange exchange;
    exchange.exchange(unpacked, installed);
    EXPECT_EQ(fileText(installed / "version"), "new");
    EXPECT_EQ(fileText(unpacked / "version"), "old");

    try {
        exchange.exchange(home.root() / "missing", installed);
        FAIL() << "a missing folder was exchanged";
    } catch (const base::Error& error) {
        EXPECT_EQ(error.domain(), "System");
        EXPECT_EQ(error.code(), ENOENT);
    }
    // The swap above left "new" here, so a failed exchange that had already moved something would
    // show.
    EXPECT_EQ(fileText(installed / "version"), "new");

    // Another file system cannot take part in one atomic step.
    if (fs::is_directory("/dev/shm")) {
        // The process id keeps test runs going on at the same time out of each other's folder.
        const auto elsewhere = fs::path("/dev/shm") / ("quillon-exchange-" + std::to_string(getpid()));
        fs::create_directories(elsewhere);
        try {
            exchange.exchange(elsewhere, installed);
            ADD_FAILURE() << "folders of two file systems were exchanged";
        } catch (const base::Error& error) {
            EXPECT_EQ(error.code(), EXDEV);
        }
        fs::remove_all(elsewhere);
        EXPECT_EQ(fileText(installed / "version"), "new");
    }
}

}  // namespace
