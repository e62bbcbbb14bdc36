/*
 * Runs the application twice against one local stack and one temporary home, checking that the
 * page open at the first quit is saved and is the only one requested by the second run.
 */
#include "E2eSupport.h"
#include "support/PrivateKeyring.h"
#include "support/TestAuthority.h"

namespace {

using namespace e2e;

TEST(Launch, OpensTheStackGivenAtLaunchAndReopensItsWindowAfterAQuit) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run the e2e tests under xvfb-run -a";
    // Descendants orphaned when their parent exits are reparented to this process, which can then
    // wait for them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    testing_support::PrivateKeyring bus(testing_support::PrivateKeyring::Peer::none);
    testing_support::TempHome home;
    const std::filesystem::path authority = testing_support::TestAuthority::caCertificate();
    Stack stack;

    {
        Application first(authority, {"--ternhollow-origin", stack.origin()});
        ASSERT_EQ(stack.nextTitle(), pageTitle) << testing::PrintToString(stack.takePaths()) << windowNames();
        EXPECT_TRUE(windowTitled(std::string(pageTitle) + " \u00b7 127.0.0.1")) << windowNames();
        EXPECT_EQ(first.quit(), 0);
    }
    // Taking the paths must also clear them, since the last check expects the second run's request
    // alone.
    EXPECT_EQ(stack.takePaths(), (std::vector<std::string>{"/workspace/", "/workspace/elsewhere"}));
    EXPECT_EQ(savedWindowUrls(home), std::vector<std::string>{stack.origin() + "/workspace/elsewhere"});

    {
        // With no origin argument, the address can only come from what the first run saved.
        Application second(authority, {});
        ASSERT_EQ(stack.nextTitle(), pageTitle);
        EXPECT_EQ(second.quit(), 0);
    }
    // Reopened from the saved list: straight to the page the window showed.
    EXPECT_EQ(stack.takePaths(), std::vector<std::string>{"/workspace/elsewhere"});
}

}  // namespace
