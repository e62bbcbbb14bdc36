/*
 * Follows a press on the image the page described until it turns into a file drag or ends.
 * pointerPressed stores the press point and a copy of the image, so a later description from the
 * page does not change what is dragged. pointerDragged clears that state before it calls
 * beginFileDrag, so one press starts at most one drag.
 */
#include "workspace/WorkspaceWebView.h"

#include <algorithm>
#include <cmath>

namespace workspace {

WorkspaceWebView::WorkspaceWebView(std::shared_ptr<platform::WebView> view) : view_(std::move(view)) {}

CssPoint WorkspaceWebView::cssPoint(double x, double y) const {
    // GTK has no magnification besides the page zoom; a zoom of (nearly) zero must not divide by 0.
    double zoom = view_->zoom();
    if (zoom <= 0.01) zoom = 0.01;
    return {x / zoom, y / zoom};
}

const DraggableImage* WorkspaceWebView::imageAt(double x, double y) const {
    if (!draggable) return nullptr;
    // With 4 s left the image is passed over, with 6 s it is used; one without an expiry is not
    // limited.
    if (draggable->expires && *draggable->expires - base::mainLoop().now() <= expiryMargin) return nullptr;
    if (!draggable->rect.contains(cssPoint(x, y))) return nullptr;
    return &*draggable;
}

bool WorkspaceWebView::pointerPressed(const Press& press) {
    if (press.clickCount != 1 || press.shift || press.control || press.alt || press.super) return false;
    const DraggableImage* image = imageAt(press.x, press.y);
    if (!image) return false;
    pressed_ = Pressed{press.x, press.y, *image};
    return true;
}

void WorkspaceWebView::pointerDragged(double x, double y) {
    if (!pressed_) return;
    if (std::hypot(x - pressed_->x, y - pressed_->y) < dragThreshold) return;
    Pressed press = std::move(*pressed_);
    pressed_.reset();
    if (beginFileDrag) beginFileDrag(press.image, press.x, press.y);
}

void WorkspaceWebView::pointerReleased() { pressed_.reset(); }

std::optional<std::string> WorkspaceWebView::downloadImageMenu(double x, double y) const {
    const DraggableImage* image = imageAt(x, y);
    if (!image) return std::nullopt;
    return image->url.string();
}

}  // namespace workspace
