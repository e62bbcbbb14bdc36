#include "E2eSupport.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

// The bundle this build made, as a user would download it.
fs::path builtBundle() { return fs::path(QUILLON_APPLICATION).parent_path().parent_path(); }

using Install = SessionTest;

TEST_F(Install, ADownloadedBundleMovesIntoApplicationsAndReopensTheWindowsFromThere) {
    Stack stack;

    // An earlier run left its window to reopen.
    {
        Application earlier(authority, {"--ternhollow-origin", stack.origin()});
        ASSERT_EQ(stack.nextTitle(), pageTitle) << windowNames();
        EXPECT_EQ(earlier.quit(), 0);
    }
    stack.takePaths();

    const fs::path download = home.home() / "Downloads" / "Quillon.app";
    fs::create_directories(download.parent_path());
    fs::copy(builtBundle(), download, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const fs::path installed = home.home() / "Applications" / "Quillon.app";

    Application fromDownload(authority, {}, download / "bin" / "TernHollowCompanion");
    NameHeldAtRelaunch held;
    ASSERT_TRUE(held.queueBehind(fromDownload.pid()));
    // "Move to Applications" is the default button.
    ASSERT_TRUE(pressReturnInAlert(fromDownload.pid(), [&] { return fromDownload.exited(); })) << windowNames();
    EXPECT_EQ(fromDownload.waitForExit(), 0);
    ASSERT_TRUE(held.letGoOnceTried());
    EXPECT_TRUE(fs::exists(installed / "bin" / "TernHollowCompanion"));
    EXPECT_TRUE(fs::exists(installed / "bin" / "quillon-open"));

    auto relaunched = adoptedInstance(installed / "bin" / "TernHollowCompanion");
    ASSERT_TRUE(relaunched) << "no instance started from " << installed;
    Application fromApplications(*relaunched);
    ASSERT_EQ(stack.nextTitle(), pageTitle) << testing::PrintToString(stack.takePaths()) << windowNames();
    EXPECT_EQ(stack.takePaths(), std::vector<std::string>{"/workspace/elsewhere"});  // the saved page
    EXPECT_EQ(fromApplications.quit(), 0);
    // The copy left nothing of itself beside the installed bundle.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(installed.parent_path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"Quillon.app"});
}

// A bundle that still carries the name of a fresh download takes the installed name beside it and
// starts again from there, with the arguments it was started with.
TEST_F(Install, ABundleUnderItsDownloadNameTakesTheInstalledNameAndStartsAgain) {
    Stack stack;
    const fs::path applications = home.home() / "Applications";
    fs::create_directories(applications);
    fs::copy(builtBundle(), applications / "TernHollow.app",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);

    Application downloaded(authority, {"--ternhollow-origin", stack.origin()},
                           applications / "TernHollow.app" / "bin" / "TernHollowCompanion");
    EXPECT_EQ(downloaded.waitForExit(), 0);

    auto relaunched = adoptedInstance(applications / "Quillon.app" / "bin" / "TernHollowCompanion");
    ASSERT_TRUE(relaunched) << "no instance started from the renamed bundle";
    Application renamed(*relaunched);
    ASSERT_EQ(stack.nextTitle(), pageTitle) << windowNames();
    EXPECT_EQ(renamed.quit(), 0);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(applications)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"Quillon.app"});
}

}  // namespace
