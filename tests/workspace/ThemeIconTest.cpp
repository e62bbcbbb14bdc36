// Theme icons: the built-in artwork, a page choosing its window's icon, and the application icon
// and selected stack following the key window.

#include "PageServicesFixture.h"
#include "platform/Crypto.h"
#include "workspace/BridgeRequests.h"
#include "workspace/ThemeIcon.h"
#include "workspace/ThemeIconArtwork.h"

namespace {

using namespace workspace_test;
using nlohmann::json;
using workspace::ThemeIcon;
using workspace::ThemeIconArtwork;

std::uint32_t bigEndian(const std::string& bytes, std::size_t at) {
    return std::uint32_t(std::uint8_t(bytes[at])) << 24 | std::uint32_t(std::uint8_t(bytes[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(bytes[at + 2])) << 8 | std::uint8_t(bytes[at + 3]);
}

TEST(ThemeIconArtworkTest, FiveSquarePngPicturesOf512Pixels) {
    const auto& artwork = ThemeIconArtwork::png();
    std::vector<std::string> names;
    for (const auto& [name, text] : artwork) {
        SCOPED_TRACE(name);
        names.push_back(name);
        EXPECT_EQ(text.find_first_of("\r\n "), std::string::npos);
        const auto png = platform::decodeBase64(text);
        ASSERT_TRUE(png);
        ASSERT_GT(png->size(), 24u);
        EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        EXPECT_EQ(png->substr(12, 4), "IHDR");
        EXPECT_EQ(bigEndian(*png, 16), 512u);
        EXPECT_EQ(bigEndian(*png, 20), 512u);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"copper", "lantern", "meridian", "ternhollow", "tidal"}));
}

class ThemeIcons : public PageServicesFixture {
protected:
    void SetUp() override {
        windows = makeWithDesktop();
        first = openPage(*windows);
        second = openPage(*windows, "https://other.example");
        window(0).present();
    }

    std::shared_ptr<testing_support::FakeWebView::PostOutcome> choose(workspace::WorkspaceWebView& view, json body) {
        return post(view, "ternhollowIcon", std::move(body));
    }
    static json theme(const std::string& name) { return {{"theme", name}, {"userInitiated", true}}; }
    std::optional<std::string> storedTheme() { return defaults.string(ThemeIcon::defaultsKey); }

    std::shared_ptr<workspace::WorkspaceWindows> windows;
    std::shared_ptr<workspace::WorkspaceWebView> first;
    std::shared_ptr<workspace::WorkspaceWebView> second;
};

TEST_F(ThemeIcons, TheKeyPageChangesTheApplicationIconAtOnceABackgroundPageOnlyItsWindow) {
    auto chosen = choose(*first, theme("ternhollow"));
    EXPECT_EQ(chosen->result, (json{{"state", "completed"}}));
    EXPECT_EQ(window(0).iconName, "icon-ternhollow");
    EXPECT_EQ(app.iconName, "icon-ternhollow");
    EXPECT_EQ(storedTheme(), "ternhollow");
    EXPECT_EQ(first->iconTheme, "ternhollow");

    choose(*second, theme("tidal"));
    EXPECT_EQ(window(1).iconName, "icon-tidal");
    EXPECT_EQ(app.iconName, "icon-ternhollow");
    EXPECT_EQ(storedTheme(), "ternhollow");

    // The application icon follows the key window; a page without a theme leaves it alone.
    window(1).present();
    EXPECT_EQ(app.iconName, "icon-tidal");
    EXPECT_EQ(storedTheme(), "tidal");
    EXPECT_EQ(windows->focusedView(), second);
    window(0).present();
    EXPECT_EQ(app.iconName, "icon-ternhollow");
    auto third = openPage(*windows, "https://third.example");
    window(2).present();
    EXPECT_EQ(app.iconName, "icon-ternhollow");
    EXPECT_EQ(windows->focusedView(), third);

    // Each picture went to the desktop once.
    EXPECT_EQ(desktop.installs, 2);
}

TEST_F(ThemeIcons, ARefusedRequestChangesNothing) {
    const json bodies[] = {theme("Ternhollow"), theme("aurora"), json{{"theme", "tidal"}, {"userInitiated", "yes"}},
                           json{{"theme", "tidal"}, {"userInitiated", true}, {"extra", 1}}, json{{"theme", "tidal"}}};
    for (const auto& body : bodies) {
        SCOPED_TRACE(body.dump());
        auto refused = choose(*first, body);
        EXPECT_EQ(refused->error, workspace::BridgeRequests::iconRefused);
    }
    EXPECT_EQ(window(0).iconName, "");
    EXPECT_EQ(app.iconName, "");
    EXPECT_EQ(first->iconTheme, std::nullopt);
    EXPECT_EQ(storedTheme(), std::nullopt);
}

TEST_F(ThemeIcons, TheKeyWindowSelectsItsSavedStackAndAnAuxiliaryWindowChangesNothing) {
    choose(*first, theme("copper"));
    window(1).present();
    EXPECT_EQ(selection(), "https://other.example");
    auto child = fakeOf(*first).requestWindow({"https://stack.example/child", platform::NavigationType::linkActivated,
                                               true, false, true, ""});
    ASSERT_EQ(windows->auxiliaries().size(), 1u);
    auto& auxiliary = static_cast<testing_support::FakeWindow&>(*windows->auxiliaries().front().window);
    auxiliary.present();
    EXPECT_EQ(selection(), "https://other.example");
    EXPECT_EQ(windows->focusedView(), second);
    EXPECT_EQ(app.iconName, "icon-copper");
}

TEST_F(PageServicesFixture, LaunchShowsTheStoredThemeWhenItHasAPicture) {
    for (const auto& [stored, icon] : std::vector<std::pair<std::string, std::string>>{{"meridian", "icon-meridian"},
                                                                                      {"Meridian", ""}}) {
        SCOPED_TRACE(stored);
        app.iconName.clear();
        defaults.set(ThemeIcon::defaultsKey, stored);
        makeWithDesktop()->adopt({"TernHollowCompanion"});
        EXPECT_EQ(app.iconName, icon);
    }
}

}  // namespace
