/*
 * Checks how a program bundle becomes a desktop entry and icons in a user's data folder, and that
 * the result really starts the program. The fixture gives a temporary home, Bundle lays out a
 * source folder there, and install() copies from that folder into the home's data folder,
 * reporting changed, unchanged or failed. The first two tests read the installed files back. The
 * last one skips the installation: it takes the text from entryFor(), hands it to GIO and waits
 * for a script at the program's path to write down its arguments.
 */
#include "platform/linux/DesktopIntegration.h"

#include <gio/gdesktopappinfo.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/AtomicFile.h"
#include "support/TempHome.h"

namespace {

using platform::linux_impl::DesktopIntegration;
using Outcome = DesktopIntegration::Outcome;
namespace fs = std::filesystem;

// Exec holds a bare program name and there is no TryExec. The installed text must differ in just
// these two points: Exec gets the full path and TryExec is added after it.
constexpr const char* bundleEntry =
    "[Desktop Entry]\nType=Application\nName=Quillon\nExec=TernHollowCompanion %u\nIcon=com.ternhollow.companion\n"
    "MimeType=x-scheme-handler/quillon;\n";

// Permissions are set explicitly after writing, so the process's umask has no say in them. The
// temporary stream closes at the end of its statement, so the bytes are on file before the mode
// changes.
void write(const fs::path& path, const std::string& bytes, fs::perms permissions = fs::perms(0644)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    fs::permissions(path, permissions);
}

// A bundle with the entry and two icons, in a folder whose name holds characters that need care.
struct Bundle {
    // Only the files under share are written. program() merely names a path, so a test that wants
    // to launch it has to write the program itself.
    explicit Bundle(const fs::path& folder) : folder(folder) {
        write(folder / "share/applications/com.ternhollow.companion.desktop", bundleEntry);
        write(folder / "share/icons/hicolor/16x16/apps/com.ternhollow.companion.png", "png-16");
        write(folder / "share/icons/hicolor/scalable/apps/com.ternhollow.companion.svg", "<svg/>");
    }
    fs::path folder;
    fs::path program() const { return folder / "bin/TernHollowCompanion"; }
};

class DesktopIntegrationTest : public testing::Test {
protected:
    testing_support::TempHome home;
    fs::path installed(const std::string& relative) const { return home.dataHome() / relative; }
};

TEST_F(DesktopIntegrationTest, InstallsTheEntryAndIconsAndRewritesOnlyWhatChanged) {
    // The bundle lies outside the data folder, so a match below can only come from a copy.
    Bundle bundle(home.root() / "Apps/Quillon.app");
    const DesktopIntegration integration(bundle.folder, bundle.program());
    EXPECT_EQ(integration.install(home.dataHome()), Outcome::changed);

    const auto entry = base::readFile(installed("applications/com.ternhollow.companion.desktop"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, "[Desktop Entry]\nType=Application\nName=Quillon\nExec=" + bundle.program().string() +
                          " %u\nTryExec=" + bundle.program().string() +
                          "\nIcon=com.ternhollow.companion\nMimeType=x-scheme-handler/quillon;\n");
    EXPECT_EQ(base::readFile(installed("icons/hicolor/16x16/apps/com.ternhollow.companion.png")), "png-16");
    EXPECT_EQ(base::readFile(installed("icons/hicolor/scalable/apps/com.ternhollow.companion.svg")), "<svg/>");
    // Other users' desktops read these files.
    struct stat status{};
    // The assertion guards the mode check, which would otherwise read the zeroed struct. The mask
    // then drops the file type bits and leaves the nine permission bits.
    ASSERT_EQ(stat(installed("applications/com.ternhollow.companion.desktop").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);

    // With the same bundle and an intact target, a second run must report that it had nothing to
    // write.
    EXPECT_EQ(integration.install(home.dataHome()), Outcome::unchanged);

    // An icon edited by hand is put back; a bundle that moved is the one the entry starts.
    write(installed("icons/hicolor/16x16/apps/com.ternhollow.companion.png"), "stale");
    EXPECT_EQ(integration.install(home.dataHome()), Outcome::changed);
    EXPECT_EQ(base::readFile(installed("icons/hicolor/16x16/apps/com.ternhollow.companion.png")), "png-16");
    // This bundle has the same icons and the same entry text as the first, so only the program's
    // path can make the next install report a change.
    Bundle moved(home.root() / "Elsewhere/Quillon.app");
    EXPECT_EQ(DesktopIntegration(moved.folder, moved.program()).install(home.dataHome()), Outcome::changed);
    EXPECT_NE(base::readFile(installed("applications/com.ternhollow.companion.desktop"))->find(moved.program().string()),
              std::string::npos);
}

TEST_F(DesktopIntegrationTest, ABundleWithoutItsEntryOrWithANameNoEntryCanHoldInstallsNothing) {
    // The folder exists but holds no entry, so the failure comes from the missing file and not
    // from a missing bundle.
    const fs::path empty = home.root() / "Empty.app";
    fs::create_directories(empty);
    EXPECT_EQ(DesktopIntegration(empty, empty / "bin/TernHollowCompanion").install(home.dataHome()), Outcome::failed);

    // The bytes ff and fe never occur in UTF-8, the encoding of desktop entries. The entry itself
    // is present here, so the path alone makes the install fail.
    Bundle bundle(home.root() / "Apps/\xff\xfe.app");
    EXPECT_EQ(DesktopIntegration(bundle.folder, bundle.program()).install(home.dataHome()), Outcome::failed);
    // Neither failed install may leave even an empty applications folder behind.
    EXPECT_FALSE(fs::exists(installed("applications")));
}

// The desktop's own reader of entries starts the program at any path with the link as one
// argument: a script at that path records the arguments it was started with.
TEST_F(DesktopIntegrationTest, TheDesktopStartsTheProgramAtAnyPathWithTheLink) {
    const std::string link = "quillon://session/0123456789ab?origin=https%3A%2F%2Fa.example";
    const fs::path record = home.root() / "started";
    // GIO looks for the Exec program without undoing "%%", so a folder with "%" is left out here.
    for (const std::string folder : {"plain", "with space", "it's \"odd\" $HOME `x` \\ (1) ~;&|<>*?#"}) {
        SCOPED_TRACE(folder);
        // The link is the same in each round, so a record left from the last one would end the
        // wait below too early.
        fs::remove(record);
        Bundle bundle(home.root() / folder / "Quillon.app");
        // The script prints its own path and then one line per argument. A link split in two, or
        // an extra argument, would therefore show as an extra line.
        write(bundle.program(), "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + record.string() + "'\n", fs::perms(0755));

        const auto entry = DesktopIntegration::entryFor(bundleEntry, bundle.program());
        GKeyFile* file = g_key_file_new();
        ASSERT_TRUE(g_key_file_load_from_data(file, entry.c_str(), entry.size(), G_KEY_FILE_NONE, nullptr)) << entry;
        GDesktopAppInfo* info = g_desktop_app_info_new_from_keyfile(file);
        g_key_file_unref(file);
        ASSERT_TRUE(info) << entry;  // TryExec names a program that exists
        // A list of one node on the stack is enough, as it has no neighbours and is not freed
        // through GLib. The cast is needed because GList holds plain void pointers.
        GList uris{const_cast<char*>(link.c_str()), nullptr, nullptr};
        GError* error = nullptr;
        EXPECT_TRUE(g_app_info_launch_uris(G_APP_INFO(info), &uris, nullptr, &error)) << (error ? error->message : "");
        g_clear_error(&error);
        g_object_unref(info);

        // The limit only guards against a launch that never happens.
        std::optional<std::string> started;
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
            started = base::readFile(record);
            // The shell creates the record before printf fills it, so an existing file may still
            // be empty. The link and the final newline together show that the output is complete.
            if (started && started->ends_with("\n") && started->find(link) != std::string::npos) break;
        }
        EXPECT_EQ(started, bundle.program().string() + "\n" + link + "\n") << entry;
        // Runs what the launch left pending on the default context, without blocking, before the
        // next folder is tried.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
}

}  // namespace
