/*
 * Checks the desktop entry that starts the application at login: how its text quotes the
 * executable's path, and how enabling and disabling write and remove the file. The text is decoded
 * with GLib, much as a desktop would read it, while the file tests work in a temporary home and
 * compare enabled() with what is on disk.
 */
#include <glib.h>
#include <sys/stat.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/AtomicFile.h"
#include "base/Error.h"
#include "platform/linux/AutostartLoginItem.h"
#include "support/TempHome.h"

namespace {

using platform::linux_impl::AutostartLoginItem;

// The Exec line as the desktop reads it: the key file's unescaping, then the command line's.
std::vector<std::string> execArguments(const std::string& entry) {
    GKeyFile* file = g_key_file_new();
    std::vector<std::string> words;
    // If any stage fails the list stays empty, so the caller's match fails instead of reading
    // null.
    if (g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
        gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
        gchar** argv = nullptr;
        // This splits and unquotes but expands nothing, so $HOME and backquotes stay plain text.
        if (exec && g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
            for (gchar** a = argv; *a; ++a) words.emplace_back(*a);
            g_strfreev(argv);
        }
        g_free(exec);
    }
    g_key_file_free(file);
    return words;
}

TEST(AutostartEntry, StartsTheExecutableWhateverItsPathHolds) {
    const std::string awkward = "/opt/My \"Apps\"/$HOME/`x`/a\\b/Quillon.app/bin/TernHollowCompanion";
    EXPECT_THAT(execArguments(AutostartLoginItem::entry(awkward)), testing::ElementsAre(awkward));
    // A percent sign starts a field code in Exec, so a literal one is doubled: 100% becomes 100%%.
    // execArguments() does not undo that, hence the check on the raw text.
    EXPECT_THAT(AutostartLoginItem::entry("/opt/100%/q"), testing::HasSubstr("Exec=\"/opt/100%%/q\"\n"));
    // A newline would end the Exec line and begin a new key, so such a path is refused.
    EXPECT_THROW(AutostartLoginItem::entry("/opt/a\nX-Injected=1/q"), base::Error);
}

TEST(AutostartEntry, IsWrittenWholeAndRemovedWithTheToggle) {
    testing_support::TempHome home;
    AutostartLoginItem item("/opt/Quillon.app/bin/TernHollowCompanion");
    const auto path = home.configHome() / "autostart" / AutostartLoginItem::entryName;
    EXPECT_FALSE(item.enabled());
    EXPECT_NO_THROW(item.disable());  // nothing to remove

    item.enable();
    EXPECT_TRUE(item.enabled());
    EXPECT_EQ(base::readFile(path), AutostartLoginItem::entry("/opt/Quillon.app/bin/TernHollowCompanion"));
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    item.enable();  // again: the same entry
    EXPECT_TRUE(item.enabled());

    item.disable();
    EXPECT_FALSE(item.enabled());
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(AutostartEntry, AFolderThatCannotBeMadeFailsWithTheSystemsText) {
    testing_support::TempHome home;
    std::filesystem::create_directories(home.configHome());
    // A regular file holds the folder's name, so creating the folder fails whatever the user's
    // permissions.
    std::ofstream(home.configHome() / "autostart") << "a file in the way";
    AutostartLoginItem item("/opt/Quillon.app/bin/TernHollowCompanion");
    try {
        item.enable();
        FAIL() << "enabled";
    } catch (const base::Error& error) {
        EXPECT_FALSE(error.message().empty());
    }
    EXPECT_FALSE(item.enabled());
}

}  // namespace
