// Downloads of workspace pages: where a file lands, which files are saved at all, and what the
// user is told when one fails.

#include <fstream>

#include "PageServicesFixture.h"
#include "base/Xdg.h"
#include "base/TempFolder.h"
#include "workspace/Downloads.h"

namespace {

using namespace workspace_test;
using testing_support::FakeWebViewDownload;
using workspace::Downloads;
namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the file is on disk when this
// returns. An existing file is overwritten.
void touch(const fs::path& file) { std::ofstream(file) << "x"; }

// One row of the naming table. The label becomes part of the test's name, so it has to be unique
// and made of letters, digits or underscores.
struct NameCase {
    std::string label;
    std::string suggested;
    std::vector<std::string> present;  // names already in the folder
    std::optional<std::string> saved;  // the name chosen, or nothing (cancelled)
};

// GoogleTest finds this by argument lookup and prints the label for a failing row instead of the
// raw bytes of the struct.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

// Numbering starts at 2 because the plain name counts as the first. reportsUpTo(998) gives
// report.pdf and report 2.pdf to report 998.pdf, 998 names in all, which leaves 999 as the next
// free number.
std::vector<std::string> reportsUpTo(int last, bool withPlain = true) {
    std::vector<std::string> names;
    if (withPlain) names.push_back("report.pdf");
    for (int n = 2; n <= last; ++n) names.push_back("report " + std::to_string(n) + ".pdf");
    return names;
}

class DownloadNames : public testing::TestWithParam<NameCase> {};

TEST_P(DownloadNames, TakeTheFirstFreeNumberedName) {
    const auto& c = GetParam();
    TempFolder folder;
    for (const auto& name : c.present) touch(folder.path() / name);
    const auto chosen = Downloads::destination(folder.path(), c.suggested, {});
    // A row without a saved name expects no destination at all, not some fallback name.
    if (!c.saved) {
        EXPECT_EQ(chosen, std::nullopt);
        return;
    }
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, folder.path() / *c.saved);
}

// The suggestion is first reduced to its last path component, then dots and spaces are stripped
// from both ends, so " .report.pdf. " becomes report.pdf and "dir/.profile" becomes profile. If
// nothing remains, as for "reports/", the name is download. Only then is a number looked for,
// placed before the last extension, and only if the plain name is taken. 999 is the last number
// tried.
INSTANTIATE_TEST_SUITE_P(
    Table, DownloadNames,
    testing::Values(NameCase{"free", "report.pdf", {}, "report.pdf"},
                    NameCase{"taken", "report.pdf", {"report.pdf"}, "report 2.pdf"},
                    NameCase{"lastNumber", "report.pdf", reportsUpTo(998), "report 999.pdf"},
                    NameCase{"allTaken", "report.pdf", reportsUpTo(999), std::nullopt},
                    NameCase{"gapIsNotFilledBeforeTheName", "report.pdf", {"report 2.pdf"}, "report.pdf"},
                    NameCase{"onlyTheLastExtension", "archive.tar.gz", {"archive.tar.gz"}, "archive.tar 2.gz"},
                    NameCase{"noExtension", "notes", {"notes"}, "notes 2"},
                    NameCase{"dotsAndSpaces", " . .. ", {}, "download"},
                    NameCase{"empty", "", {"download"}, "download 2"},
                    NameCase{"folders", "../../etc/report.pdf", {}, "report.pdf"},
                    NameCase{"trailingSlash", "reports/", {}, "download"},
                    NameCase{"hidden", "dir/.profile", {}, "profile"},
                    NameCase{"trimmedEnds", " .report.pdf. ", {}, "report.pdf"},
                    NameCase{"innerSpacesStay", "my report.pdf", {}, "my report.pdf"}),
    [](const testing::TestParamInfo<NameCase>& info) { return info.param.label; });

// Three names are taken for three different reasons, so the answer is number 4. The link matters
// because a plain existence check follows it, finds no target and would call the name free.
TEST(DownloadNamesOnDisk, ADanglingLinkAFolderAndAReservedNameAreTaken) {
    TempFolder folder;
    fs::create_symlink(folder.path() / "nowhere", folder.path() / "report.pdf");
    fs::create_directory(folder.path() / "report 2.pdf");
    // Nothing on disk has this name; only the reserved set keeps it from being chosen.
    const std::set<fs::path> reserved{folder.path() / "report 3.pdf"};
    EXPECT_EQ(Downloads::destination(folder.path(), "report.pdf", reserved), folder.path() / "report 4.pdf");
}

class DownloadsFixture : public PageServicesFixture {
protected:
    // The folder has to exist before a destination is looked for in it. The page opened here sits
    // in window 0, which the failure test relies on.
    void SetUp() override {
        folder = base::xdg::downloadDir();
        fs::create_directories(folder);
        windows = makeWithDesktop();
        page = openPage(*windows);
    }

    // The address is only where the download starts. Whether it is saved is decided by the
    // response address given to askDestination.
    std::shared_ptr<FakeWebViewDownload> begin(const std::string& address = "https://stack.example/export") {
        return fakeOf(*page).beginDownload(address);
    }

    fs::path folder;
    std::shared_ptr<workspace::WorkspaceWindows> windows;
    std::shared_ptr<workspace::WorkspaceWebView> page;
};

// Origins are compared after parsing, so an upper-case host and the explicit default port 443
// still match. Another port, scheme or host is refused, as are a user name in the address and text
// that does not parse.
TEST_F(DownloadsFixture, OnlyTheStacksOwnOriginIsSaved) {
    const std::vector<std::pair<std::string, bool>> responses{
        {"https://stack.example/files/report.pdf", true},
        {"https://STACK.example:443/files/report.pdf", true},
        {"https://stack.example:8443/files/report.pdf", false},
        {"http://stack.example/files/report.pdf", false},
        {"https://storage.example/report.pdf", false},
        {"https://user@stack.example/report.pdf", false},
        {"not a url", false},
    };
    for (const auto& [response, saved] : responses) {
        SCOPED_TRACE(response);
        auto download = begin();
        const auto destination = download->askDestination(response, "report.pdf");
        EXPECT_EQ(destination.has_value(), saved);
        EXPECT_EQ(download->cancelled, !saved);
        // An accepted download would otherwise keep running, and holding its name, while the next
        // response is tried.
        if (saved) download->cancel();
    }
}

TEST_F(DownloadsFixture, ARunningDownloadHoldsItsNameAndAFinishedOneIsAnnounced) {
    auto first = begin();
    auto second = begin();
    EXPECT_EQ(first->askDestination("https://stack.example/a", "report.pdf"), folder / "report.pdf");
    // No file has been written yet, so report.pdf is taken only because the first download holds
    // it.
    EXPECT_EQ(second->askDestination("https://stack.example/b", "report.pdf"), folder / "report 2.pdf");

    // The fake download writes nothing, so the test leaves the file that a finished one would.
    // From here on the name is taken by the disk, no longer by the running download.
    touch(folder / "report.pdf");
    first->finish(folder / "report.pdf");
    EXPECT_EQ(desktop.arrived, std::vector<fs::path>{folder / "report.pdf"});
    EXPECT_TRUE(dialogs.shown.empty());

    // The second name is free again once its download ends without a file.
    second->fail({platform::DownloadFailureKind::other, "The disk is full"});
    auto third = begin();
    // report.pdf is on disk and the failed download left no file, so number 2 is the first free
    // name.
    EXPECT_EQ(third->askDestination("https://stack.example/c", "report.pdf"), folder / "report 2.pdf");
}

TEST_F(DownloadsFixture, AFailureNamesTheFileOnItsWindowOrStandsAloneOnceTheWindowClosed) {
    auto saving = begin();
    ASSERT_TRUE(saving->askDestination("https://stack.example/a", "report.pdf"));
    auto refused = begin();
    // A refusal counts as a failure and brings up its own alert. No name was chosen for it, so the
    // text says "The file". It is shown[0] although this download began second, because the other
    // one fails later.
    ASSERT_FALSE(refused->askDestination("https://elsewhere.example/a", "report.pdf"));
    saving->fail({platform::DownloadFailureKind::other, "The connection was lost."});

    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_EQ(dialogs.shown[0].message, "Download failed");
    EXPECT_EQ(dialogs.shown[0].informative, "The file was not saved: cancelled");
    EXPECT_EQ(dialogs.shown[1].informative, "report.pdf was not saved: The connection was lost.");
    EXPECT_EQ(dialogs.shown[1].style, platform::AlertStyle::warning);
    EXPECT_TRUE(dialogs.shown[1].buttons.empty());
    // While the page's window is open, the alert belongs to that window.
    EXPECT_EQ(dialogs.open.back().parent, &window(0));
    EXPECT_TRUE(desktop.arrived.empty());

    auto late = begin();
    ASSERT_TRUE(late->askDestination("https://stack.example/b", "notes"));
    // The download outlives its window: the loop lets the closing finish, then the test drops its
    // own hold on the page. The failure must still be reported by name, but without a parent
    // window.
    window(0).userClose();
    loop.runUntilIdle();
    page.reset();
    late->fail({platform::DownloadFailureKind::other, "Timed out"});
    ASSERT_EQ(dialogs.shown.size(), 3u);
    EXPECT_EQ(dialogs.shown[2].informative, "notes was not saved: Timed out");
    EXPECT_EQ(dialogs.open.back().parent, nullptr);
}

TEST_F(DownloadsFixture, CancellingAViewsDownloadsLeavesOthersAndShowsNothing) {
    auto mine = begin();
    ASSERT_TRUE(mine->askDestination("https://stack.example/a", "a.txt"));
    auto other = openPage(*windows, "https://other.example");
    auto theirs = fakeOf(*other).beginDownload("https://other.example/b");
    ASSERT_TRUE(theirs->askDestination("https://other.example/b", "b.txt"));

    // Only downloads begun by this view are cancelled. Unlike a refused download, one cancelled
    // this way raises no alert.
    windows->downloads().cancelAll(page.get());
    EXPECT_TRUE(mine->cancelled);
    EXPECT_FALSE(theirs->cancelled);
    EXPECT_TRUE(dialogs.shown.empty());
    // The one left is the other page's; the cancelled one no longer counts as running.
    EXPECT_EQ(windows->downloads().running(), 1u);
}

}  // namespace
