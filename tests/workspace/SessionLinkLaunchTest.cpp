// Session links that the desktop hands over before and after launching has finished.

#include <gtest/gtest.h>

#include "commands/FakeCommandsDialogs.h"
#include "shell/AppDelegate.h"
#include "support/FakeArchiveExtractor.h"
#include "support/FakeFolderExchange.h"
#include "support/FakeApplication.h"
#include "support/FakeDialogs.h"
#include "support/FakeHttpClient.h"
#include "support/FakeWebView.h"
#include "support/FakeSecretStore.h"
#include "support/ManualLoop.h"
#include "support/TempHome.h"

namespace {

using nlohmann::json;
using std::string;

const string alpha = "https://alpha.example";
// The link names only a session, no origin. One test sends it as it stands and the other appends
// an origin query to it.
const string link = "quillon://session/0123456789ab";

// Builds an application delegate on fakes with one saved stack. The tests call open and launch on
// the fake application in either order, then read the fake views and dialogs.
class SessionLinkLaunchTest : public ::testing::Test {
protected:
    testing_support::ManualLoop loop;
    testing_support::TempHome home;
    std::unique_ptr<base::Defaults> defaults;
    testing_support::FakeApplication application;
    testing_support::FakeDialogs dialogs;
    testing_support::FakeWebViewFactory factory;
    testing_support::FakeHttpClient http;
    testing_support::FakeSecretStore secrets;
    commands_test::FakeCommandsDialogs commandsDialogs;
    testing_support::FakeArchiveExtractor archives;
    testing_support::FakeFolderExchange folders;
    std::shared_ptr<shell::AppDelegate> delegate;

    void SetUp() override {
        // A stack saved and selected in an earlier run, and no window list saved yet.
        {
            // The inner block destroys this object before the same file is opened again below, so
            // the delegate's defaults start from what the earlier run left on disk.
            base::Defaults earlier(home.root() / "defaults.json");
            workspace::SavedStacks store(earlier);
            store.add(*base::Url::parse(alpha));
        }
        defaults = std::make_unique<base::Defaults>(home.root() / "defaults.json");
        delegate = shell::AppDelegate::create(
            *defaults, {application, dialogs, factory, http, secrets, commandsDialogs, archives, folders,
                        [](const base::Url&) {}});
    }

    void TearDown() override {
        // The delegate goes first, then the loop drains whatever is still queued while the fakes,
        // being fixture members, still exist.
        delegate.reset();
        loop.runUntilIdle();
    }

    // The script calls that asked a page to open `link`'s session.
    std::vector<json> followed() const {
        std::vector<json> hrefs;
        for (const auto& view : factory.created) {
            for (const auto& script : view->scripts) {
                // Scripts without arguments are skipped. Arguments lacking an href add a null
                // entry, so an unexpected call makes the comparison fail instead of going
                // unnoticed.
                if (script.arguments) hrefs.push_back(script.arguments->value("href", json()));
            }
        }
        return hrefs;
    }
};

TEST_F(SessionLinkLaunchTest, ALinkBeforeLaunchingFinishedWaitsForTheRestoredWindow) {
    application.open({link});
    loop.runUntilIdle();
    EXPECT_TRUE(factory.created.empty());
    EXPECT_TRUE(dialogs.shown.empty());

    application.launch();
    loop.runUntilIdle();
    ASSERT_EQ(factory.created.size(), 1u);  // the selected stack's window, restored, then asked to follow
    // The window loads the plain workspace address. The session arrives separately, through the
    // script call checked next.
    EXPECT_EQ(factory.created[0]->loadedUrls, std::vector<string>{alpha + "/workspace/"});
    EXPECT_EQ(followed(), std::vector<json>{alpha + "/workspace/?session=0123456789ab"});
}

TEST_F(SessionLinkLaunchTest, ALinkAfterLaunchingFinishedOpensAtOnce) {
    application.launch();
    loop.runUntilIdle();
    ASSERT_EQ(factory.created.size(), 1u);
    // One call carries two links: the first names the saved stack's origin, the second an origin
    // that was not saved. The loop is not run afterwards, so both results must be there when open
    // returns.
    application.open({link + "?origin=" + alpha, "quillon://session/0123456789ab?origin=https://unsaved.example"});
    EXPECT_EQ(followed(), std::vector<json>{alpha + "/workspace/?session=0123456789ab"});
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].message, "Quillon can’t open this link");
}

}  // namespace
