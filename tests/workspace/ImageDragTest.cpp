// Dragging a described image out of a page: the press that becomes a drag, the file fetched for
// the drop target, its redirect rule and every failure's message.

#include <fstream>

#include "PageServicesFixture.h"
#include "support/FakeHttpClient.h"
#include "workspace/ImageFileDragSource.h"

namespace {

using namespace workspace_test;
using nlohmann::json;
using testing_support::FakeHttpClient;
using workspace::DraggableImage;
using workspace::ImageFileDragSource;
namespace fs = std::filesystem;

// Reads in binary mode so the bytes compare exactly as they were written. A file that cannot be
// opened gives an empty string rather than an error, so callers compare with text that is not
// empty.
std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct RedirectCase {
    std::string next;
    bool followed;
};

TEST(ImageOriginRedirects, FollowOnlyHttpsToTheSameHostAndPortWithoutCredentials) {
    const auto first = testing_support::url("https://stack.example/images/cat.png");
    // The first address names no port, so an explicit :443 is the same server while :8443 is
    // another. A user name is enough to refuse a redirect, with or without a password. The host
    // must match letter for letter: STACK.example is refused although host names ignore case.
    const std::vector<RedirectCase> cases{
        {"https://stack.example/cdn/cat.png", true},     {"https://stack.example:443/cat.png", true},
        {"https://cdn.example/cat.png", false},          {"http://stack.example/cat.png", false},
        {"https://stack.example:8443/cat.png", false},   {"https://me@stack.example/cat.png", false},
        {"https://me:pw@stack.example/cat.png", false},  {"https://STACK.example/cat.png", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.next);
        EXPECT_EQ(ImageFileDragSource::followsRedirect(first, testing_support::url(c.next)), c.followed);
    }
}

class ImageDrag : public PageServicesFixture {
protected:
    // Leaves the test with an open page whose image is already described. The rectangle runs from
    // 10 to 110 on both axes, and the expiry is counted from the manual loop's clock, 60 seconds
    // ahead, so it does not depend on real time.
    void SetUp() override {
        windows = std::make_shared<workspace::WorkspaceWindows>(
            "1.2.3", defaults, workspace::WorkspaceWindows::Platform{app, dialogs, views, {}, &desktop, &http});
        page = openPage(*windows);
        post(*page, "ternhollowDrag",
             {{"url", "https://stack.example/images/cat.png"},
              {"filename", "cat.png"},
              {"mime_type", "image/png"},
              {"rect", {{"x", 10}, {"y", 10}, {"width", 100}, {"height", 100}}},
              {"expires_at", (loop.now() + base::Seconds(60)).count()}});
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests may
        // dereference page->draggable.
        ASSERT_TRUE(page->draggable);
    }

    // A press on the image moved far enough to drag; the drag that began.
    testing_support::FakeWebView::FileDrag& dragOut() {
        // The view takes the press at (50, 50) because it lies inside the rectangle. Moving to
        // (52, 52) covers about 2.8 points, short of the 4 that begin a drag; (53, 54.5) covers
        // about 5.4 and begins it. The returned reference points into the fake view's list, so it
        // is good only while that entry exists.
        EXPECT_TRUE(fakeOf(*page).press({50, 50}));
        fakeOf(*page).drag(52, 52);
        EXPECT_TRUE(fakeOf(*page).fileDrags.empty());
        fakeOf(*page).drag(53, 54.5);
        EXPECT_EQ(fakeOf(*page).fileDrags.size(), 1u);
        return fakeOf(*page).fileDrags.back();
    }
    // Rethrowing is how the stored exception's type and fields are reached. The task must have
    // failed already, since std::rethrow_exception needs a non-null pointer. An exception of
    // another type passes the handler and fails the test.
    std::string failure(const base::Task<fs::path>& file) {
        try {
            std::rethrow_exception(file.error());
        } catch (const base::Error& error) {
            EXPECT_EQ(error.domain(), "TernHollowImageDrag");
            EXPECT_EQ(error.code(), 1);
            return error.message();
        }
    }

    // SetUp gives the windows a pointer to this client. Members are destroyed in reverse order, so
    // declaring it first lets the page and the windows go before it does.
    FakeHttpClient http;
    std::shared_ptr<workspace::WorkspaceWindows> windows;
    std::shared_ptr<workspace::WorkspaceWebView> page;
};

TEST_F(ImageDrag, ADragOfFourPointsOffersTheFetchedImageAsAPrivateFile) {
    auto& drag = dragOut();
    EXPECT_EQ(drag.x, 50);
    EXPECT_EQ(drag.y, 50);
    EXPECT_EQ(drag.iconName, "image-x-generic");
    ASSERT_EQ(http.exchanges.size(), 1u);
    EXPECT_EQ(http.exchanges[0]->request.url, "https://stack.example/images/cat.png");
    EXPECT_TRUE(http.exchanges[0]->request.redirectHosts.empty());
    http.exchanges[0]->respond(200, "PNG bytes");
    loop.runUntilIdle();
    ASSERT_TRUE(drag.file.done());
    ASSERT_FALSE(drag.file.failed());
    const fs::path file = drag.file.get();
    EXPECT_EQ(file.filename(), "cat.png");
    EXPECT_EQ(contents(file), "PNG bytes");
    // Masked to the permission bits, the folder must be exactly 0700: the owner has full access,
    // group and others have none.
    EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(ImageDrag, PressesThatAreNotPlainSingleClicksOnTheImageAreLeftToThePage) {
    // The first entry is a double click and the next four each set one flag of the press. The last
    // two miss the image by position: x = 5 is left of the edge at 10, and y = 110 is the bottom
    // edge, 10 + 100, which no longer counts as inside.
    const std::vector<platform::PointerPress> presses{
        {50, 50, 2}, {50, 50, 1, true}, {50, 50, 1, false, true}, {50, 50, 1, false, false, true},
        {50, 50, 1, false, false, false, true}, {5, 50, 1}, {50, 110, 1}};
    for (const auto& press : presses) {
        EXPECT_FALSE(fakeOf(*page).press(press));
        fakeOf(*page).drag(press.x + 20, press.y + 20);
    }
    // A press released before it moved 4 points is only a click.
    EXPECT_TRUE(fakeOf(*page).press({50, 50}));
    fakeOf(*page).drag(53.9, 50);
    // The release has to forget the press; otherwise the move to (90, 90), far more than 4 points
    // from (50, 50), would begin a drag.
    fakeOf(*page).release();
    fakeOf(*page).drag(90, 90);
    EXPECT_TRUE(fakeOf(*page).fileDrags.empty());
    EXPECT_TRUE(http.exchanges.empty());
}

struct FailureCase {
    std::string label;
    std::function<void(FakeHttpClient&, testing_support::ManualLoop&)> answer;
    std::string message;
};

// GoogleTest finds this by argument-dependent lookup and prints the label in place of the raw
// bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class ImageDragFailure : public ImageDrag, public testing::WithParamInterface<FailureCase> {};

TEST_P(ImageDragFailure, FailsTheDropAndTellsTheUserOnTheWindow) {
    auto& drag = dragOut();
    GetParam().answer(http, loop);
    loop.runUntilIdle();
    ASSERT_TRUE(drag.file.failed());
    EXPECT_EQ(failure(drag.file), GetParam().message);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].message, "Image not saved");
    EXPECT_EQ(dialogs.shown[0].informative, GetParam().message);
    EXPECT_EQ(dialogs.shown[0].style, platform::AlertStyle::warning);
    EXPECT_EQ(dialogs.open.back().parent, &window(0));
}

platform::HttpHeaders location(const std::string& to) { return {{"Location", to}}; }

// A redirect that is not followed is reported like any other bad status, under its own code, while
// a transport failure has no status and quotes the client's error text instead.
INSTANTIATE_TEST_SUITE_P(
    Table, ImageDragFailure,
    testing::Values(
        FailureCase{"notFound", [](FakeHttpClient& h, testing_support::ManualLoop&) { h.exchanges[0]->respond(404); },
                    "Downloading cat.png failed (HTTP 404). Hover the image again and retry."},
        FailureCase{"transport",
                    [](FakeHttpClient& h, testing_support::ManualLoop&) { h.exchanges[0]->fail(platform::HttpErrorKind::cannotConnect, "Could not connect."); },
                    "Downloading cat.png failed: Could not connect."},
        FailureCase{"redirectElsewhere",
                    [](FakeHttpClient& h, testing_support::ManualLoop&) { h.exchanges[0]->respond(302, "", location("https://cdn.example/cat.png")); },
                    "Downloading cat.png failed (HTTP 302). Hover the image again and retry."},
        FailureCase{"redirectToHttp",
                    [](FakeHttpClient& h, testing_support::ManualLoop&) { h.exchanges[0]->respond(301, "", location("http://stack.example/cat.png")); },
                    "Downloading cat.png failed (HTTP 301). Hover the image again and retry."},
        FailureCase{"redirectToOtherPort",
                    [](FakeHttpClient& h, testing_support::ManualLoop&) { h.exchanges[0]->respond(307, "", location("https://stack.example:8443/c.png")); },
                    "Downloading cat.png failed (HTTP 307). Hover the image again and retry."},
        FailureCase{"followedThenMissing",
                    [](FakeHttpClient& h, testing_support::ManualLoop& loop) {
                        h.exchanges[0]->respond(302, "", location("/cdn/cat.png"));
                        loop.runUntilIdle();
                        ASSERT_EQ(h.exchanges.size(), 2u);
                        EXPECT_EQ(h.exchanges[1]->request.url, "https://stack.example/cdn/cat.png");
                        h.exchanges[1]->respond(410);
                    },
                    "Downloading cat.png failed (HTTP 410). Hover the image again and retry."}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.label; });

TEST_F(ImageDrag, AFollowedRedirectOnTheSameServerGivesTheFile) {
    auto& drag = dragOut();
    http.exchanges[0]->respond(302, "", location("https://stack.example/cdn/cat.png?v=2"));
    loop.runUntilIdle();
    ASSERT_EQ(http.exchanges.size(), 2u);
    http.exchanges[1]->respond(200, "moved bytes");
    loop.runUntilIdle();
    ASSERT_FALSE(drag.file.failed());
    EXPECT_EQ(contents(drag.file.get()), "moved bytes");
}

TEST_F(ImageDrag, ALinkThatExpiresWithinFiveSecondsIsNotFetched) {
    // The press is refused while the link is that close to expiry, so the file is asked for directly.
    ImageFileDragSource source(http, home.cacheHome() / "drag");
    // A copy is changed, so the page's own description keeps its 60 seconds until the last check
    // sets it to 4.
    auto image = *page->draggable;
    image.expires = loop.now() + base::Seconds(3);
    auto file = source.write(image);
    loop.runUntilIdle();
    ASSERT_TRUE(file.failed());
    EXPECT_EQ(failure(file), "The image link expired. Hover the image again and retry.");
    EXPECT_TRUE(http.exchanges.empty());
    page->draggable->expires = loop.now() + base::Seconds(4);
    EXPECT_FALSE(fakeOf(*page).press({50, 50}));
}

}  // namespace
