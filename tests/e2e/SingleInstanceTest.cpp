#include <fcntl.h>

#include <memory>

#include "E2eSupport.h"
#include "support/BusNameHolder.h"

namespace {

using namespace e2e;
using testing_support::BusNameHolder;

constexpr const char* busName = "com.ternhollow.companion";

class SingleInstanceTest : public SessionTest {
protected:
    // Starts the application with its standard error in a file of the test's.
    std::unique_ptr<Application> start(std::vector<std::string> arguments) {
        const int errors = ::open(errorsPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        auto application = std::make_unique<Application>(authority, std::move(arguments), QUILLON_APPLICATION, errors);
        ::close(errors);
        return application;
    }

    std::string errors() const { return base::readFile(errorsPath()).value_or(""); }

private:
    std::filesystem::path errorsPath() const { return home.home() / "errors.txt"; }
};

// An instance on its way out still holds the name after its objects have gone; a launch meanwhile
// waits for it and then starts as the application, with its own arguments.
TEST_F(SingleInstanceTest, ALaunchWaitsForAnEndingInstanceToLetGoOfTheName) {
    Stack stack;
    BusNameHolder ending(busName);
    ending.take();
    auto launched = start({"--ternhollow-origin", stack.origin()});
    ASSERT_TRUE(eventually([&] { return ending.callsReceived() > 0 || launched->exited(); },
                           "the launch to try the name"));
    ASSERT_FALSE(launched->exited()) << errors();
    ending.release();

    ASSERT_EQ(stack.nextTitle(), pageTitle) << errors();
    EXPECT_TRUE(windowTitled(std::string(pageTitle) + " \u00b7 127.0.0.1")) << windowNames();
    EXPECT_FALSE(launched->exited()) << errors();
    EXPECT_EQ(ending.ownerProcess(), launched->pid());
    EXPECT_EQ(launched->quit(), 0);
}

// A name that stays held is given up on after the wait, with a message that says why.
TEST_F(SingleInstanceTest, ALaunchGivesUpOnANameHeldForGoodAndSaysWhy) {
    BusNameHolder stuck(busName);
    stuck.take();
    const auto startedAt = std::chrono::steady_clock::now();
    auto launched = start({});
    const int status = launched->waitForExit();
    const auto took = std::chrono::steady_clock::now() - startedAt;

    EXPECT_GT(status, 0) << errors();
    EXPECT_NE(errors().find("Quillon could not start: another Quillon is still ending and holds "
                            "com.ternhollow.companion.\n"),
              std::string::npos)
        << errors();
    // It waited for the instance to end, and not for ever.
    EXPECT_GE(took, 10s);
    EXPECT_LT(took, patience);
    EXPECT_TRUE(stuck.holds());
}

}  // namespace
