#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Window.h"

namespace testing_support {

// An in-memory find bar. The user's side is `type`, `pressReturn`, `pressEscape` and the three
// buttons; the owner's side is the FindBar interface.
class FakeFindBar : public platform::FindBar {
public:
    bool shown = false;
    int shows = 0;  // show() calls
    std::string field;
    std::string statusText;

    void show() override {
        shown = true;
        ++shows;
    }
    void hide() override { shown = false; }
    bool visible() const override { return shown; }
    std::string text() const override { return field; }
    void setText(const std::string& text) override { field = text; }
    std::string status() const override { return statusText; }
    void setStatus(const std::string& status) override { statusText = status; }

    void type(std::string text) {
        field = std::move(text);
        if (changed) changed();
    }
    void pressReturn(bool shift = false) {
        if (step) step(shift);
    }
    void pressPrevious() {
        if (step) step(true);
    }
    void pressNext() {
        if (step) step(false);
    }
    void pressEscape() {
        if (dismissed) dismissed();
    }
    void pressClose() { pressEscape(); }
};

// A window without a display that records what its owner did to it. The user's side: `userClose`
// (the title bar's close button), `setActive` (the desktop moving the keyboard focus). Sizes saved
// under an autosave name live in `savedSizes` when the application that made the window gives it
// one, so that a second window finds what the first one saved.
class FakeWindow : public platform::Window {
public:
    struct Overlay {
        std::string label;
        std::string detail;
    };

    explicit FakeWindow(std::map<std::string, platform::Size>* savedSizes = nullptr,
                        std::function<void(FakeWindow&)> presented = {})
        : savedSizes_(savedSizes), presented_(std::move(presented)) {}
    ~FakeWindow() override {
        if (destroyed) destroyed();
    }

    std::string titleText;
    platform::Size currentSize;
    platform::Size minimumSize;
    std::string autosaveName;
    bool shown = false;
    bool active = false;
    bool minimized = false;
    bool fullscreen = false;
    bool closedFlag = false;
    int presents = 0;
    platform::WebView* content = nullptr;
    platform::Appearance appearance = platform::Appearance::system;
    std::optional<platform::Colour> pageColour;
    std::string iconName;
    bool pageTitleBar = false;
    std::optional<Overlay> overlay;
    FakeFindBar bar;
    // Run once when the window closes, before `closed`; the fake dialogs end theirs here.
    std::vector<std::function<void()>> whenClosed;
    std::function<void()> destroyed;  // for the application's list of windows

    // The title bar's close button: true when the window closed.
    bool userClose() {
        performClose();
        return closedFlag;
    }

    // The keyboard focus arrives or leaves; reported only when it changes.
    void setActive(bool on) {
        if (closedFlag || on == active) return;
        active = on;
        if (activeChanged) activeChanged(on);
    }

    void setTitle(const std::string& title) override { titleText = title; }
    std::string title() const override { return titleText; }
    void setSize(platform::Size size) override { currentSize = size; }
    platform::Size size() const override { return currentSize; }
    void setMinimumSize(platform::Size size) override { minimumSize = size; }
    void setAutosaveName(const std::string& name) override {
        autosaveName = name;
        if (!savedSizes_) return;
        auto it = savedSizes_->find(name);
        if (it != savedSizes_->end()) currentSize = it->second;
    }
    void show() override {
        if (!closedFlag) shown = true;
    }
    void present() override {
        if (closedFlag) return;
        shown = true;
        if (std::exchange(minimized, false) && minimizedChanged) minimizedChanged(false);
        ++presents;
        if (presented_) presented_(*this);
        setActive(true);
    }
    void minimize() override {
        if (!std::exchange(minimized, true) && minimizedChanged) minimizedChanged(true);
        setActive(false);
    }
    void setFullscreen(bool on) override { fullscreen = on; }
    bool isFullscreen() const override { return fullscreen; }
    void performClose() override {
        if (closedFlag) return;
        if (shouldClose && !shouldClose()) return;
        close();
    }
    void close() override {
        if (closedFlag) return;
        if (savedSizes_ && !autosaveName.empty()) (*savedSizes_)[autosaveName] = currentSize;
        closedFlag = true;
        shown = false;
        active = false;
        for (auto& hook : std::exchange(whenClosed, {})) hook();
        auto done = closed;  // the owner may destroy this window in it
        if (done) done();
    }
    bool isClosed() const override { return closedFlag; }
    bool isActive() const override { return active; }
    bool isVisible() const override { return shown && !minimized; }
    bool isMinimized() const override { return minimized; }
    bool drawsDark() const override { return appearance == platform::Appearance::dark; }
    void setContent(platform::WebView& view) override { content = &view; }
    void setAppearance(platform::Appearance a) override { appearance = a; }
    void setPageColour(platform::Colour colour) override { pageColour = colour; }
    void setIconName(const std::string& name) override { iconName = name; }
    void usePageTitleBar() override { pageTitleBar = true; }
    void showOverlay(const std::string& label, const std::string& detail) override { overlay = Overlay{label, detail}; }
    void hideOverlay() override { overlay.reset(); }
    platform::FindBar& findBar() override { return bar; }

private:
    std::map<std::string, platform::Size>* savedSizes_;
    std::function<void(FakeWindow&)> presented_;
};

}  // namespace testing_support
