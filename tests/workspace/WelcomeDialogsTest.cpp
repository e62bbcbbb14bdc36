#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "WindowsFixture.h"

namespace {

using testing::ElementsAre;
using namespace workspace_test;

class Welcome : public WindowsFixture {
protected:
    void SetUp() override {
        // A user who has been offered the default stack before and removed every stack since.
        defaults.set(std::string(workspace::SavedStacks::seededKey), true);
    }

    std::vector<std::string> stacks() const {
        std::vector<std::string> origins;
        for (const auto& stack : windows->store().entries()) origins.push_back(stack.url.string());
        return origins;
    }

    std::shared_ptr<workspace::WorkspaceWindows> windows = make();
};

TEST_F(Welcome, IsShownOnlyWhenNothingIsOpenSavedOrTriedOut) {
    windows->welcomeIfNeeded();
    ASSERT_EQ(dialogs.open.size(), 1u);
    const auto& alert = *dialogs.last()->alert;
    EXPECT_EQ(alert.message, "Welcome to Quillon");
    EXPECT_EQ(alert.informative, "");
    EXPECT_THAT(alert.buttons, ElementsAre("Add by address…", "Try Quillon", "Not now"));
    dialogs.press("Not now");
    loop.runUntilIdle();
    EXPECT_TRUE(app.windows().empty());
    EXPECT_TRUE(stacks().empty());

    saveStacks({"https://alpha.example"});
    windows = make();
    windows->welcomeIfNeeded();
    EXPECT_TRUE(dialogs.open.empty());
}

TEST_F(Welcome, TryQuillonOpensTheTryOutServerAndSavesNothing) {
    windows->welcomeIfNeeded();
    dialogs.press("Try Quillon");
    loop.runUntilIdle();
    ASSERT_EQ(app.windows().size(), 1u);
    EXPECT_EQ(view(0).configuration.websiteData, platform::WebsiteData::ephemeral);
    EXPECT_EQ(windows->trialSession(), trial());
    EXPECT_TRUE(stacks().empty());

    // Later in the run, with its window closed, showing the application opens it again.
    window(0).userClose();
    loop.runUntilIdle();
    windows->show();
    EXPECT_TRUE(dialogs.open.empty());
    ASSERT_EQ(app.windows().size(), 1u);
    EXPECT_THAT(view(1).loadedUrls, ElementsAre(trial().string() + "/workspace/"));
    // And the welcome check finds the try-out session: no dialog.
    window(0).userClose();
    loop.runUntilIdle();
    windows->welcomeIfNeeded();
    EXPECT_TRUE(dialogs.open.empty());
}

struct AddressCase {
    const char* name;
    std::string typed;
    std::optional<std::string> opened;  // the origin of the window that opens, if any
    bool saved = false;                 // the opened origin is saved and selected
    bool refused = false;               // the "not a Quillon address" alert
};

class AddByAddress : public Welcome, public testing::WithParamInterface<AddressCase> {};

TEST_P(AddByAddress, RegistersAndOpensOrRefusesOnce) {
    windows->welcomeIfNeeded();
    dialogs.press("Add by address…");
    loop.runUntilIdle();
    ASSERT_EQ(dialogs.open.size(), 1u);
    const auto& ask = *dialogs.last()->alert;
    EXPECT_EQ(ask.message, "Add a stack by address");
    EXPECT_THAT(ask.buttons, ElementsAre("Add", "Cancel"));
    ASSERT_TRUE(ask.field);
    EXPECT_EQ(ask.field->text, "");
    EXPECT_EQ(ask.field->width, 360);
    EXPECT_FALSE(ask.field->placeholder.empty());

    dialogs.press("Add", GetParam().typed);
    loop.runUntilIdle();
    if (GetParam().refused) {
        ASSERT_EQ(dialogs.open.size(), 1u);
        const auto& refusal = *dialogs.last()->alert;
        EXPECT_EQ(refusal.message, "That is not a Quillon address");
        EXPECT_EQ(refusal.informative, "Use the HTTPS origin of your stack, without a path.");
        EXPECT_EQ(refusal.style, platform::AlertStyle::warning);
        EXPECT_TRUE(refusal.buttons.empty());
        dialogs.press("OK");
        loop.runUntilIdle();
    }
    EXPECT_TRUE(dialogs.open.empty());  // nothing asks again
    if (GetParam().opened) {
        ASSERT_EQ(app.windows().size(), 1u);
        EXPECT_THAT(view(0).loadedUrls, ElementsAre(*GetParam().opened + "/workspace/"));
        EXPECT_EQ(window(0).presents, 1);
    } else {
        EXPECT_TRUE(app.windows().empty());
    }
    EXPECT_EQ(stacks(), GetParam().saved ? std::vector<std::string>{*GetParam().opened} : std::vector<std::string>{});
    if (GetParam().saved) {
        EXPECT_EQ(selection(), *GetParam().opened);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddByAddress,
    testing::Values(AddressCase{"bareHostWithSpaces", "  Stack.Example  ", "https://stack.example", true},
                    AddressCase{"withPort", "https://stack.example:8443", "https://stack.example:8443", true},
                    AddressCase{"withPath", "https://stack.example/workspace", {}, false, true},
                    AddressCase{"plainHttp", "http://stack.example", {}, false, true},
                    AddressCase{"marketingHost", "www.quillon.example", {}, false, true},
                    AddressCase{"empty", "", {}, false, true},
                    AddressCase{"tryOutServer", std::string(build::trialOrigin), std::string(build::trialOrigin)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Welcome, CancellingTheAddressDialogOpensNothing) {
    windows->changeAddress();
    dialogs.press("Cancel", "stack.example");
    loop.runUntilIdle();
    EXPECT_TRUE(dialogs.open.empty());
    EXPECT_TRUE(app.windows().empty());
    EXPECT_TRUE(stacks().empty());
}

TEST_F(Welcome, AnAddressAlreadySavedKeepsItsNameAndRaisesItsWindow) {
    ASSERT_TRUE(windows->store().merge({{{"origin", "https://alpha.example"}, {"label", "Alpha team"}},
                                        {{"origin", "https://beta.example"}, {"label", "Beta"}}}));
    windows->openStack(url("https://alpha.example"), false, false);
    windows->openStack(url("https://beta.example"), false, false);

    windows->changeAddress();
    dialogs.press("Add", "alpha.example");
    loop.runUntilIdle();
    EXPECT_EQ(app.windows().size(), 2u);
    EXPECT_EQ(window(0).presents, 1);
    EXPECT_EQ(windows->store().entries()[0].name, "Alpha team");
    EXPECT_EQ(selection(), "https://alpha.example");
}

}  // namespace
