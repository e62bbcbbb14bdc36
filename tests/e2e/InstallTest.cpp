#include "E2eSupport.h"
#include "support/PrivateKeyring.h"
#include "support/TestAuthority.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

// The bundle this build made, as a user would download it.
fs::path builtBundle() { return fs::path(QUILLON_APPLICATION).parent_path().parent_path(); }

TEST(Install, ADownloadedBundleMovesIntoApplicationsAndReopensTheWindowsFromThere) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run the e2e tests under xvfb-run -a";
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    testing_support::PrivateKeyring bus(testing_support::PrivateKeyring::Peer::none);
    testing_support::TempHome home;
    const fs::path authority = testing_support::TestAuthority::caCertificate();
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
    // "Move to Applications" is the default button.
    ASSERT_TRUE(pressReturnInAlert(fromDownload.pid(), [&] { return fromDownload.exited(); })) << windowNames();
    EXPECT_EQ(fromDownload.waitForExit(), 0);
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

}  // namespace
