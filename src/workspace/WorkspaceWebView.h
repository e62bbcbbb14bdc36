#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Loop.h"
#include "base/Url.h"
#include "platform/WebView.h"
#include "workspace/DraggableImage.h"
#include "workspace/PendingNavigations.h"

namespace workspace {

// The web view of a workspace window or of an auxiliary view opened from a page, with what the
// window manager keeps per view. A single plain press on the image the page described becomes a
// file drag once the pointer has moved 4 points; the page receives the press either way, as GTK
// cannot hold a press back and deliver it later.
class WorkspaceWebView {
public:
    // Views press on an image whose address expires within this lead time are left to the page.
    static constexpr base::Seconds expiryMargin{5};
    static constexpr double dragThreshold = 4.0;

    // A press on a pointer device, in view coordinates (logical pixels, origin at the top left).
    using Press = platform::PointerPress;

    explicit WorkspaceWebView(std::shared_ptr<platform::WebView> view);
    WorkspaceWebView(const WorkspaceWebView&) = delete;
    WorkspaceWebView& operator=(const WorkspaceWebView&) = delete;

    platform::WebView& view() const { return *view_; }
    const std::shared_ptr<platform::WebView>& sharedView() const { return view_; }

    // The stack this view belongs to.
    std::optional<base::Url> workspaceOrigin;
    // The theme-icon name the page last chose for its window.
    std::optional<std::string> iconTheme;
    bool isAuxiliary = false;
    bool isSuperVoice = false;
    // How long the page had been unresponsive when its web process was ended.
    std::optional<base::Seconds> unresponsiveFor;
    // The view whose page opened this one; it is not kept alive by this.
    std::weak_ptr<WorkspaceWebView> opener;
    // The page the view shows, as of its last committed load; absent before the first. The engine's
    // own address already names a page that is still loading.
    std::optional<base::Url> pageUrl;
    // The latest navigation actions, by which their responses are judged.
    PendingNavigations navigations;
    // The image under the pointer as the page last described it.
    std::optional<DraggableImage> draggable;

    // Begins the file drag of `image`, from the press point in view coordinates.
    std::function<void(const DraggableImage& image, double x, double y)> beginFileDrag;

    // A press: true when it lies on the described image and may become a drag.
    bool pointerPressed(const Press& press);
    // The pointer of a followed press moved; starts the drag once it is `dragThreshold` away.
    void pointerDragged(double x, double y);
    // The followed press ended without a drag.
    void pointerReleased();
    bool pressed() const { return pressed_.has_value(); }

    // The address the context menu's download-image item at (x, y) downloads instead of the
    // engine's choice, or nothing when the item is to be removed.
    std::optional<std::string> downloadImageMenu(double x, double y) const;

    // (x, y) in view coordinates as CSS pixels of the page, through the page zoom.
    CssPoint cssPoint(double x, double y) const;

private:
    struct Pressed {
        double x;
        double y;
        DraggableImage image;
    };

    // The described image when it lies under (x, y) and its address does not expire soon.
    const DraggableImage* imageAt(double x, double y) const;

    std::shared_ptr<platform::WebView> view_;
    std::optional<Pressed> pressed_;
};

}  // namespace workspace
