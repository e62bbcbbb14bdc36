#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

class WebView;

struct Size {
    int width = 0;
    int height = 0;

    bool operator==(const Size&) const = default;
};

// How a window draws its own parts (title bar, menu bar, overlay): light, dark, or as the desktop
// setting says.
enum class Appearance { light, dark, system };

// An opaque sRGB colour.
struct Colour {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;

    bool operator==(const Colour&) const = default;
};

// The find bar of a window: a search field, a status text and previous, next and close buttons,
// in the top-right corner over the content. Hidden until shown; it keeps its text while hidden.
class FindBar {
public:
    virtual ~FindBar() = default;

    std::function<void()> changed;             // the user edited the text; called on every edit
    std::function<void(bool backwards)> step;  // Return (backwards with Shift) and the arrow buttons
    std::function<void()> dismissed;           // the close button or Escape; the owner hides the bar

    // Shows the bar, puts the keyboard focus in its field and selects the field's text.
    virtual void show() = 0;
    // Hides the bar and gives the keyboard focus back to the window's content.
    virtual void hide() = 0;
    virtual bool visible() const = 0;

    virtual std::string text() const = 0;
    // Replaces the text without calling `changed`.
    virtual void setText(const std::string& text) = 0;
    virtual std::string status() const = 0;
    virtual void setStatus(const std::string& status) = 0;
};

// A top-level window of the application with a title bar, the application's menu bar and one
// content view. Closing goes through `shouldClose` only when the user (or `performClose`) asks;
// every way a window closes ends in one `closed` call. Destroying the object closes the window
// without asking and without reporting. Main thread only.
class Window {
public:
    virtual ~Window() = default;

    // Asked when the user or `performClose` wants to close the window; false keeps it open.
    // Without it the window closes.
    std::function<bool()> shouldClose;
    // The window has closed. It is the last call the window makes; the owner may destroy it here.
    std::function<void()> closed;
    // The window became (true) or stopped being (false) the one with the keyboard focus.
    std::function<void(bool active)> activeChanged;
    // The window was minimised (true) or came back from it (false), whoever did it.
    std::function<void(bool minimized)> minimizedChanged;

    virtual void setTitle(const std::string& title) = 0;
    virtual std::string title() const = 0;

    // The size of the window on screen, frame and title bar included, when it is neither
    // maximized nor full screen.
    virtual void setSize(Size size) = 0;
    virtual Size size() const = 0;
    virtual void setMinimumSize(Size size) = 0;
    // Restores the size saved under `name` when one is saved, and keeps saving the window's size
    // under that name from now on. Placement on the screen is the window system's.
    virtual void setAutosaveName(const std::string& name) = 0;

    // Shows the window without asking for the keyboard focus.
    virtual void show() = 0;
    // Shows the window, raises it and gives it the keyboard focus.
    virtual void present() = 0;
    virtual void minimize() = 0;
    virtual void setFullscreen(bool fullscreen) = 0;
    virtual bool isFullscreen() const = 0;

    // Closes as the title bar's close button does: asks `shouldClose` first.
    virtual void performClose() = 0;
    // Closes without asking. Does nothing once the window has closed.
    virtual void close() = 0;
    virtual bool isClosed() const = 0;

    virtual bool isActive() const = 0;
    // Shown and not minimized.
    virtual bool isVisible() const = 0;
    virtual bool isMinimized() const = 0;
    // The window draws dark: its appearance, or for `system` the desktop's preference.
    virtual bool drawsDark() const = 0;

    // Makes the view the window's content, below the title bar and the menu bar.
    virtual void setContent(WebView& view) = 0;

    // Title bar, menu bar and overlay follow the appearance; the page colour fills the window's
    // background and the title bar. A colour once set stays until another replaces it.
    virtual void setAppearance(Appearance appearance) = 0;
    virtual void setPageColour(Colour colour) = 0;
    // The title bar shows no title text and takes the window's page colour, so that the window
    // looks like its page; dragging it still moves the window and a double-click does what the
    // desktop's setting says. The title stays the window's name for the desktop.
    virtual void usePageTitleBar() = 0;
    // The icon of this window, by icon-theme name.
    virtual void setIconName(const std::string& name) = 0;

    // Covers the content with a spinner, a line of text and a detail line (empty: no detail).
    // While it shows, no click reaches the content. Showing again replaces the texts.
    virtual void showOverlay(const std::string& label, const std::string& detail) = 0;
    virtual void hideOverlay() = 0;

    virtual FindBar& findBar() = 0;
};

}  // namespace platform
