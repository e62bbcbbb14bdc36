/*
 * Checks how a web view turns pointer events over an image the page has described into a file drag
 * or a download menu item. A press is followed only if it falls on the described rectangle; enough
 * movement then calls beginFileDrag once, and a release ends the press without a drag. Pointer
 * positions arrive in view coordinates and are divided by the page zoom before they are compared
 * with the image. The image's expiry is measured on the manual loop's clock, so no test has to
 * wait.
 */
#include <gtest/gtest.h>

#include "support/FakeWebView.h"
#include "support/ManualLoop.h"
#include "workspace/WorkspaceWebView.h"

namespace {

using workspace::CssRect;
using workspace::DraggableImage;
using workspace::WorkspaceWebView;
using Press = WorkspaceWebView::Press;

class PressAndDrag : public testing::Test {
protected:
    PressAndDrag() {
        view.beginFileDrag = [this](const DraggableImage& image, double x, double y) {
            drags.push_back({image.url.string(), x, y});
        };
    }

    // The page's image at CSS (100, 100) to (300, 200), expiring `expiresIn` from now.
    void describe(std::optional<base::Seconds> expiresIn = std::nullopt) {
        DraggableImage image{*base::Url::parse("https://alpha.example/files/cat.png"), "cat.png", "image/png",
                             CssRect{100, 100, 200, 100}, std::nullopt};
        // The expiry is a moment and not a duration, so a negative argument describes an image
        // that has already expired.
        if (expiresIn) image.expires = loop.now() + *expiresIn;
        view.draggable = image;
    }

    struct Drag {
        std::string url;
        double x, y;
    };

    testing_support::ManualLoop loop;
    std::shared_ptr<testing_support::FakeWebView> fake =
        std::make_shared<testing_support::FakeWebView>(platform::WebViewConfiguration{});
    WorkspaceWebView view{fake};
    std::vector<Drag> drags;
};

// The values in press are x, y, the click count, then shift, control, alt and super; {150, 150}
// leaves a single click without modifiers.
struct PressCase {
    const char* name;
    Press press;
    bool described;
    std::optional<double> expiresIn;
    bool followed;
};

class Presses : public PressAndDrag, public testing::WithParamInterface<PressCase> {};

TEST_P(Presses, OnlyAPlainSingleClickOnTheDescribedImageIsFollowed) {
    if (GetParam().described) describe(GetParam().expiresIn ? std::optional(base::Seconds(*GetParam().expiresIn)) : std::nullopt);
    EXPECT_EQ(view.pointerPressed(GetParam().press), GetParam().followed);
    EXPECT_EQ(view.pressed(), GetParam().followed);
}

// The image must stay valid for a while after the press: 4 seconds left is refused and 6 is
// enough. The point (99, 150) misses the left edge at 100 by one pixel.
INSTANTIATE_TEST_SUITE_P(
    Cases, Presses,
    testing::Values(PressCase{"plain", {150, 150}, true, std::nullopt, true},
                    PressCase{"shift", {150, 150, 1, true}, true, std::nullopt, false},
                    PressCase{"control", {150, 150, 1, false, true}, true, std::nullopt, false},
                    PressCase{"alt", {150, 150, 1, false, false, true}, true, std::nullopt, false},
                    PressCase{"super", {150, 150, 1, false, false, false, true}, true, std::nullopt, false},
                    PressCase{"double", {150, 150, 2}, true, std::nullopt, false},
                    PressCase{"nothingDescribed", {150, 150}, false, std::nullopt, false},
                    PressCase{"outside", {99, 150}, true, std::nullopt, false},
                    PressCase{"expiresIn4s", {150, 150}, true, 4.0, false},
                    PressCase{"expiresIn6s", {150, 150}, true, 6.0, true},
                    PressCase{"expired", {150, 150}, true, -1.0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PressAndDrag, ADragStartsAtFourPointsAndAReleaseBeforeEndsThePress) {
    describe();
    ASSERT_TRUE(view.pointerPressed({150, 150}));
    // A movement of 3.9 stays under the threshold of 4, while the step from 150 to 154 below
    // reaches it exactly and starts the drag.
    view.pointerDragged(153.9, 150);
    EXPECT_TRUE(drags.empty());
    view.pointerReleased();
    EXPECT_FALSE(view.pressed());
    view.pointerDragged(160, 150);  // no press is followed any more
    EXPECT_TRUE(drags.empty());

    ASSERT_TRUE(view.pointerPressed({150, 150}));
    view.pointerDragged(150, 154);
    ASSERT_EQ(drags.size(), 1u);
    EXPECT_EQ(drags[0].url, "https://alpha.example/files/cat.png");
    // The drag reports the point of the press, (150, 150), not the point where the threshold was
    // crossed. Starting it also ends the press, so more movement cannot start a second one.
    EXPECT_EQ(drags[0].x, 150);
    EXPECT_EQ(drags[0].y, 150);
    EXPECT_FALSE(view.pressed());
    view.pointerDragged(170, 170);
    EXPECT_EQ(drags.size(), 1u);
}

TEST_F(PressAndDrag, PointsBecomeCssPixelsThroughThePageZoom) {
    fake->zoomLevel = 2;
    EXPECT_EQ(view.cssPoint(50, 200).x, 25);
    EXPECT_EQ(view.cssPoint(50, 200).y, 100);
    fake->zoomLevel = 0;
    // A zoom of 0 must not divide by zero: the result is as if the zoom were 0.01, since 2 / 0.01
    // = 200.
    EXPECT_EQ(view.cssPoint(1, 2).y, 200);

    // At zoom 2 the image's CSS rectangle lies at twice the view coordinates.
    fake->zoomLevel = 2;
    describe();
    // At zoom 2 the point 150 becomes 75, left of the image's edge at 100; 300 becomes 150, which
    // lies inside.
    EXPECT_FALSE(view.pointerPressed({150, 150}));
    EXPECT_TRUE(view.pointerPressed({300, 300}));
}

TEST_F(PressAndDrag, TheDownloadImageItemDownloadsTheDescribedImageOrGoes) {
    EXPECT_EQ(view.downloadImageMenu(150, 150), std::nullopt);
    describe();
    EXPECT_EQ(view.downloadImageMenu(150, 150), "https://alpha.example/files/cat.png");
    EXPECT_EQ(view.downloadImageMenu(50, 50), std::nullopt);
    describe(base::Seconds(5));
    // Five seconds left is already too little for the menu item, though the image is still valid.
    EXPECT_EQ(view.downloadImageMenu(150, 150), std::nullopt);
}

}  // namespace
