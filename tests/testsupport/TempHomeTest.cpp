/*
 * Checks the environment and the folders while a TempHome lives, and again after it is gone.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/TempHome.h"

namespace testing_support {
namespace {

TEST(TempHome, PointsHomeAndXdgFoldersInsideAndRestoresThem) {
    // One variable set and one unset beforehand, to cover both ways of restoring.
    setenv("XDG_CONFIG_HOME", "/before/config", 1);
    unsetenv("XDG_STATE_HOME");
    // Copied, because the pointer from getenv may not survive the later setenv calls.
    std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    std::filesystem::path root;
    {
        TempHome home;
        root = home.root();
        EXPECT_EQ(std::getenv("HOME"), home.home().string());
        EXPECT_EQ(std::getenv("XDG_CONFIG_HOME"), home.configHome().string());
        EXPECT_EQ(std::getenv("XDG_DATA_HOME"), home.dataHome().string());
        EXPECT_EQ(std::getenv("XDG_STATE_HOME"), home.stateHome().string());
        EXPECT_EQ(std::getenv("XDG_CACHE_HOME"), home.cacheHome().string());
        EXPECT_TRUE(std::filesystem::is_directory(home.dataHome()));
        // Only the owner may enter the root, as mkdtemp creates it.
        EXPECT_EQ(std::filesystem::status(root).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
    }
    EXPECT_FALSE(std::filesystem::exists(root));
    EXPECT_STREQ(std::getenv("XDG_CONFIG_HOME"), "/before/config");
    EXPECT_EQ(std::getenv("XDG_STATE_HOME"), nullptr);
    EXPECT_EQ(std::getenv("HOME") ? std::getenv("HOME") : "", oldHome);
    // Keeps the value from reaching later tests in the same process.
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace testing_support
