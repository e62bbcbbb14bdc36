// What a page may ask of its window's look, and the image descriptions of its drag messages.

#include "PageServicesFixture.h"
#include "workspace/DraggableImage.h"
#include "workspace/PageAppearance.h"

namespace {

using namespace workspace_test;
using nlohmann::json;
using workspace::DraggableImage;
using workspace::PageAppearance;

// One row of the parse table. `mode` doubles as the verdict: when it is empty the body must be
// refused, and `colour` is then never compared because the test returns early.
struct AppearanceCase {
    std::string label;
    json body;
    std::optional<std::string> mode;  // nothing: refused
    std::optional<platform::Colour> colour;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label in failure
// messages instead of a dump of the object's bytes, so it has to stay in the namespace of
// AppearanceCase.
void PrintTo(const AppearanceCase& c, std::ostream* os) { *os << c.label; }

class PageAppearanceParse : public testing::TestWithParam<AppearanceCase> {};

// Each row checks the verdict first, then the values read, and last that record() gives a form
// parse() takes back unchanged. Stored appearances depend on that round trip.
TEST_P(PageAppearanceParse, AcceptsOnlyTheExactForm) {
    const auto& c = GetParam();
    const auto parsed = PageAppearance::parse(c.body);
    // An ASSERT, because the lines below dereference both optionals: past this point and the early
    // return, both are known to hold a value.
    ASSERT_EQ(parsed.has_value(), c.mode.has_value());
    if (!parsed) return;
    EXPECT_EQ(parsed->mode, *c.mode);
    // A body without a page colour has to end as nullopt on both sides, as in the "light" row.
    // With a colour, "#1a2b3c" must come out as the three bytes 0x1a, 0x2b and 0x3c.
    EXPECT_EQ(parsed->page ? PageAppearance::color(*parsed->page) : std::nullopt, c.colour);
    EXPECT_EQ(PageAppearance::parse(parsed->record()), parsed);
}

// The refused rows differ from an accepted form in one respect each, such as five or seven digits
// instead of six, so a failure points at the rule that broke. The lambda at the end turns labels
// into test names, so labels must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, PageAppearanceParse,
    testing::Values(
        AppearanceCase{"darkWithColour", {{"mode", "dark"}, {"page", "#1a2b3c"}}, "dark", platform::Colour{0x1a, 0x2b, 0x3c}},
        AppearanceCase{"light", {{"mode", "light"}}, "light", std::nullopt},
        AppearanceCase{"systemWhite", {{"mode", "system"}, {"page", "#ffffff"}}, "system", platform::Colour{255, 255, 255}},
        AppearanceCase{"upperCaseDigits", {{"mode", "dark"}, {"page", "#1A2B3C"}}, std::nullopt, std::nullopt},
        AppearanceCase{"shortColour", {{"mode", "dark"}, {"page", "#12345"}}, std::nullopt, std::nullopt},
        AppearanceCase{"longColour", {{"mode", "dark"}, {"page", "#1234567"}}, std::nullopt, std::nullopt},
        AppearanceCase{"namedColour", {{"mode", "dark"}, {"page", "red"}}, std::nullopt, std::nullopt},
        AppearanceCase{"nullColour", {{"mode", "dark"}, {"page", nullptr}}, std::nullopt, std::nullopt},
        AppearanceCase{"capitalMode", {{"mode", "Dark"}}, std::nullopt, std::nullopt},
        AppearanceCase{"numberMode", {{"mode", 1}}, std::nullopt, std::nullopt},
        AppearanceCase{"noMode", {{"page", "#000000"}}, std::nullopt, std::nullopt},
        AppearanceCase{"thirdKey", {{"mode", "dark"}, {"page", "#000000"}, {"x", 1}}, std::nullopt, std::nullopt},
        AppearanceCase{"notAnObject", json::array({"dark"}), std::nullopt, std::nullopt}),
    [](const testing::TestParamInfo<AppearanceCase>& info) { return info.param.label; });

// Follows one message to the three places it must reach (the sender's window, the view, the stored
// defaults) and then checks what a window opened afterwards starts with. window(n) is counted in
// opening order.
TEST_F(PageServicesFixture, AnAppearanceChangesTheSendingWindowOnlyAndSeedsLaterWindows) {
    auto windows = makeWithDesktop();
    auto first = openPage(*windows);
    auto second = openPage(*windows, "https://other.example");
    EXPECT_TRUE(window(0).pageTitleBar);

    post(*first, "ternhollowAppearance", {{"mode", "dark"}, {"page", "#102030"}});
    const platform::Colour navy{0x10, 0x20, 0x30};
    EXPECT_EQ(window(0).appearance, platform::Appearance::dark);
    EXPECT_EQ(window(0).pageColour, navy);
    EXPECT_EQ(fakeOf(*first).underPageColour, navy);
    // The second window was already open when the message came, so it keeps its initial look: the
    // stored value is applied on opening and is not spread to open windows.
    EXPECT_EQ(window(1).appearance, platform::Appearance::system);
    EXPECT_EQ(window(1).pageColour, std::nullopt);
    EXPECT_EQ(defaults.object(PageAppearance::defaultsKey), (json{{"mode", "dark"}, {"page", "#102030"}}));

    // Refused messages change nothing, stored or shown; so does one from a frame.
    for (const json& body : {json{{"mode", "light"}, {"page", "#ABCDEF"}}, json{{"mode", "Light"}}, json{{"page", "#000000"}}}) {
        post(*first, "ternhollowAppearance", body);
    }
    // This body is valid by itself, so the final `false`, which marks it as sent from a frame, is
    // the sole reason for it to be refused.
    post(*first, "ternhollowAppearance", {{"mode", "light"}}, false);
    EXPECT_EQ(window(0).appearance, platform::Appearance::dark);
    EXPECT_EQ(defaults.object(PageAppearance::defaultsKey), (json{{"mode", "dark"}, {"page", "#102030"}}));

    // Opened after the refused messages, so dark and navy here show that the seed is the last
    // accepted record.
    auto third = windows->openStack(url(stackOrigin), true, true);
    EXPECT_EQ(window(2).appearance, platform::Appearance::dark);
    EXPECT_EQ(window(2).pageColour, navy);
    EXPECT_EQ(fakeOf(*third).underPageColour, navy);

    // "system" gives the window back to the desktop's setting and keeps its colour.
    post(*first, "ternhollowAppearance", {{"mode", "system"}});
    EXPECT_EQ(window(0).appearance, platform::Appearance::system);
    EXPECT_EQ(window(0).pageColour, navy);
    // The stored record is replaced and not merged: the window still shows navy, but "page" is
    // gone from the defaults because the last message did not carry it.
    EXPECT_EQ(defaults.object(PageAppearance::defaultsKey), (json{{"mode", "system"}}));
}

TEST_F(PageServicesFixture, AStoredAppearanceThatDoesNotReadIsIgnoredAndChildWindowsKeepTheirTitleBar) {
    // The bad value must be stored before the windows are made and the page is opened, or the test
    // would show the plain initial state without the value ever being read.
    defaults.set(PageAppearance::defaultsKey, json{{"mode", "DARK"}});
    auto windows = makeWithDesktop();
    auto page = openPage(*windows);
    EXPECT_EQ(window(0).appearance, platform::Appearance::system);
    auto child = fakeOf(*page).requestWindow({"https://stack.example/child", platform::NavigationType::linkActivated,
                                              true, false, true, ""});
    ASSERT_NE(child, nullptr);
    // Stops the test before front() is called on an empty list. The cast below relies on the
    // fixture's desktop handing out FakeWindow objects.
    ASSERT_EQ(windows->auxiliaries().size(), 1u);
    EXPECT_FALSE(static_cast<testing_support::FakeWindow&>(*windows->auxiliaries().front().window).pageTitleBar);
}

// A valid drag body with `changes` laid over it, so that a test names just the part it bends.
json image(json changes = json::object()) {
    json body = {{"url", "https://stack.example/files/cat.png?token=1"},
                 {"filename", "cat.png"},
                 {"mime_type", "image/png"},
                 {"rect", {{"x", 10}, {"y", 20.5}, {"width", 100}, {"height", 50}}}};
    // Merge patch works key by key into nested objects and removes a key whose new value is null.
    // {"rect": {"width": 0}} therefore keeps x, y and height, while {"rect": {"height": null}}
    // leaves a rect without a height.
    body.merge_patch(changes);
    return body;
}

struct DragCase {
    std::string label;
    json body;
    bool accepted;
};

void PrintTo(const DragCase& c, std::ostream* os) { *os << c.label; }

class DragDescription : public testing::TestWithParam<DragCase> {};

// The second argument is the stack's origin, against which the image's address is judged; the rows
// change the address or the description, never that origin.
TEST_P(DragDescription, ReadsOnlyAnImageOfThePagesStack) {
    const auto& c = GetParam();
    EXPECT_EQ(DraggableImage::from(c.body, testing_support::url("https://stack.example")).has_value(), c.accepted);
}

// Port 443 is the default for https, so naming it keeps the origin the same, while 8443 makes
// another one. The name rows sit on the limit: "a" plus 179 characters is 180 and passes, one more
// is refused. Unknown keys are ignored at the top level, yet a text value inside rect refuses the
// image even though its four numbers are intact.
INSTANTIATE_TEST_SUITE_P(
    Table, DragDescription,
    testing::Values(DragCase{"valid", image(), true},
                    DragCase{"otherKeysIgnored", image({{"alt", "a cat"}}), true},
                    DragCase{"explicitPort", image({{"url", "https://stack.example:443/cat.png"}}), true},
                    DragCase{"otherHost", image({{"url", "https://cdn.example/cat.png"}}), false},
                    DragCase{"otherPort", image({{"url", "https://stack.example:8443/cat.png"}}), false},
                    DragCase{"http", image({{"url", "http://stack.example/cat.png"}}), false},
                    DragCase{"userName", image({{"url", "https://me@stack.example/cat.png"}}), false},
                    DragCase{"name180", image({{"filename", "a" + std::string(179, 'b')}}), true},
                    DragCase{"name181", image({{"filename", "a" + std::string(180, 'b')}}), false},
                    DragCase{"leadingDot", image({{"filename", ".cat.png"}}), false},
                    DragCase{"leadingDash", image({{"filename", "-cat.png"}}), false},
                    DragCase{"space", image({{"filename", "my cat.png"}}), false},
                    DragCase{"slash", image({{"filename", "a/cat.png"}}), false},
                    DragCase{"nonAscii", image({{"filename", "ca\u00eft.png"}}), false},
                    DragCase{"gif", image({{"mime_type", "image/gif"}}), false},
                    DragCase{"upperCaseType", image({{"mime_type", "IMAGE/PNG"}}), false},
                    DragCase{"webp", image({{"mime_type", "image/webp"}}), true},
                    DragCase{"zeroWidth", image({{"rect", {{"width", 0}}}}), false},
                    DragCase{"noHeight", image({{"rect", {{"height", nullptr}}}}), false},
                    DragCase{"textInRect", image({{"rect", {{"label", "x"}}}}), false},
                    DragCase{"notAnObject", json::array(), false}),
    [](const testing::TestParamInfo<DragCase>& info) { return info.param.label; });

// A wrong type in expires_at costs the expiry and not the image: from() still returns a value in
// all three lines, which is why the result can be dereferenced directly.
TEST(DragDescriptionExpiry, ANumberIsTheExpiryAndAnythingElseNone) {
    const auto origin = testing_support::url("https://stack.example");
    // The half second must survive, so the number may not pass through an integer type.
    EXPECT_EQ(DraggableImage::from(image({{"expires_at", 1700000000.5}}), origin)->expires, base::Seconds(1700000000.5));
    EXPECT_EQ(DraggableImage::from(image({{"expires_at", "1700000000"}}), origin)->expires, std::nullopt);
    EXPECT_EQ(DraggableImage::from(image(), origin)->expires, std::nullopt);
}

TEST_F(PageServicesFixture, EachDragMessageReplacesTheViewsImageAndABadOneClearsIt) {
    auto windows = makeWithDesktop();
    auto page = openPage(*windows);
    post(*page, "ternhollowDrag", image());
    // The dereference below needs an image, so the test ends here if none was kept.
    ASSERT_TRUE(page->draggable);
    EXPECT_EQ(page->draggable->filename, "cat.png");
    // The point (50, 40) lies in the image's rect, which runs from 10 to 110 across and from 20.5
    // to 70.5 down. The address comes back whole, query included.
    EXPECT_EQ(page->downloadImageMenu(50, 40), "https://stack.example/files/cat.png?token=1");
    post(*page, "ternhollowDrag", image({{"mime_type", "image/gif"}}));
    EXPECT_FALSE(page->draggable);
    // The same point as before now gives nothing, so the earlier image was dropped and not left
    // behind by the refused message.
    EXPECT_EQ(page->downloadImageMenu(50, 40), std::nullopt);
}

}  // namespace
