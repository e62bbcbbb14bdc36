/*
 * Exercises the GTK workspace window from outside: title and size, closing, activation, colours,
 * content, overlay and find bar. A test takes windows from the fixture's host, sets them up, and
 * presents them where layout or mapping matters, then waits, because GTK maps and lays out
 * asynchronously. It then compares what the window reports with what the underlying widgets show,
 * while callbacks count into locals captured by reference. Saved sizes go through one JSON file
 * under the fixture's home, which is how one window's size reaches a later one.
 */
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "GuiTestSupport.h"
#include "platform/gtk/GtkFindBar.h"
#include "platform/gtk/GtkWebView.h"
#include "platform/gtk/GtkWebViewFactory.h"
#include "platform/gtk/GtkWorkspaceWindow.h"
#include "platform/gtk/SavedWindowSizes.h"

namespace {

using namespace gui_test;
using platform::Appearance;
using platform::Colour;
using platform::Size;
using platform::gtk::GtkFindBar;
using platform::gtk::GtkWorkspaceWindow;
using platform::gtk::SavedWindowSizes;

class WindowTest : public ApplicationTest {
protected:
    // Ownership passes through release() straight into the new pointer. The downcast is unchecked,
    // so it holds only while the host makes GtkWorkspaceWindow objects.
    std::unique_ptr<GtkWorkspaceWindow> makeWindow() {
        return std::unique_ptr<GtkWorkspaceWindow>(static_cast<GtkWorkspaceWindow*>(host->makeWindow().release()));
    }

    // For open windows: gtkWindow() is null after a close.
    static GtkWidget* widget(const GtkWorkspaceWindow& window) { return GTK_WIDGET(window.gtkWindow()); }

    // Presents the window and waits until it is on screen at `size`, frame and title bar included.
    static ::testing::AssertionResult presented(GtkWorkspaceWindow& window, Size size) {
        window.present();
        return waitUntil(
            [&] {
                GtkWidget* w = widget(window);
                GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(w));
                // The mapped test comes first: a window that is not on screen yet may have no
                // surface, and the short circuit keeps the size queries off it.
                return gtk_widget_get_mapped(w) && gdk_surface_get_width(surface) == size.width &&
                       gdk_surface_get_height(surface) == size.height;
            },
            "the window on screen at " + std::to_string(size.width) + " x " + std::to_string(size.height));
    }

    // A focusable widget standing in for the web view.
    static GtkWidget* page() { return GTK_WIDGET(g_object_ref_sink(gtk_button_new_with_label("page"))); }

    // Tests read what the windows wrote here and also plant their own text.
    std::filesystem::path sizesFile() const { return home->stateHome() / "Quillon" / "window-sizes.json"; }
};

TEST_F(WindowTest, ShowsWithItsTitleSizeTitleBarAndMenuBar) {
    // The menu is set on the host, not on the window, yet it has to turn up in the window's own
    // menu bar below.
    host->setMenu({{"Quillon", {platform::MenuItem::action("quit", "Quit Quillon", [] {})}}});
    auto window = makeWindow();
    window->setTitle("Quillon · 127.0.0.1");
    window->setSize({1100, 860});
    window->setMinimumSize({340, 240});
    EXPECT_FALSE(window->isVisible());

    ASSERT_TRUE(presented(*window, {1100, 860}));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->title(), "Quillon · 127.0.0.1");
    EXPECT_EQ(window->size(), (Size{1100, 860}));
    int minWidth = 0, minHeight = 0;
    // The minimum is carried by the window's size request, below which GTK does not let it shrink.
    gtk_widget_get_size_request(widget(*window), &minWidth, &minHeight);
    EXPECT_EQ(minWidth, 340);
    EXPECT_EQ(minHeight, 240);

    GtkWidget* titlebar = gtk_window_get_titlebar(window->gtkWindow());
    ASSERT_TRUE(GTK_IS_HEADER_BAR(titlebar));
    EXPECT_TRUE(findLabel(titlebar, "Quillon · 127.0.0.1"));
    GtkWidget* menubar = findWidget(widget(*window), [](GtkWidget* w) { return GTK_IS_POPOVER_MENU_BAR(w); });
    ASSERT_TRUE(menubar);
    EXPECT_TRUE(findLabel(menubar, "Quillon"));

    // The title bar pointer was taken before this change, so the new title has to reach the header
    // bar already on screen.
    window->setTitle("Inbox · 127.0.0.1");
    EXPECT_TRUE(findLabel(titlebar, "Inbox · 127.0.0.1"));
}

// Setting the autosave name is the moment of restoring: without an entry the current size stays,
// with one the saved size replaces it. So setSize() gives the default and has to come before
// setAutosaveName().
TEST_F(WindowTest, SizeIsSavedUnderItsAutosaveNameAndRestored) {
    auto first = makeWindow();
    first->setSize({1100, 860});
    first->setAutosaveName("TernHollowWorkspace");
    EXPECT_EQ(first->size(), (Size{1100, 860}));  // nothing saved yet
    first->setSize({900, 700});                   // as the user resizes it
    first->close();

    auto saved = nlohmann::json::parse(std::ifstream(sizesFile()));
    // The whole document is compared, so a second entry or an extra key beside width and height
    // would fail too.
    EXPECT_EQ(saved, (nlohmann::json{{"TernHollowWorkspace", {{"width", 900}, {"height", 700}}}}));
    struct stat info {};
    ASSERT_EQ(stat(sizesFile().c_str(), &info), 0);
    // The mask drops the file type bits; 0600 lets the owner read and write and nobody else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto second = makeWindow();
    // This default has to lose to the 900 x 700 saved above.
    second->setSize({1100, 860});
    second->setAutosaveName("TernHollowWorkspace");
    EXPECT_EQ(second->size(), (Size{900, 700}));
    ASSERT_TRUE(presented(*second, {900, 700}));

    // A window without a name saves nothing, and another name keeps its own entry.
    auto unnamed = makeWindow();
    unnamed->setSize({500, 400});
    unnamed->close();
    auto voice = makeWindow();
    voice->setSize({440, 340});
    voice->setAutosaveName("TernHollowSuperVoice");
    voice->close();
    // New readers are built here, so the values come from the file and not from a window's memory.
    // The first entry surviving shows that a save merges into the file instead of overwriting it
    // with one name.
    EXPECT_EQ(SavedWindowSizes(sizesFile()).size("TernHollowWorkspace"), (Size{900, 700}));
    EXPECT_EQ(SavedWindowSizes(sizesFile()).size("TernHollowSuperVoice"), (Size{440, 340}));
}

// An entry counts only if it is exactly a width and a height, both whole numbers in range;
// otherwise the name reads as unsaved. Bad content must not block a later save either.
TEST_F(WindowTest, MalformedSavedSizesReadAsNoneAndAreReplaced) {
    struct Case {
        const char* text;
        std::optional<Size> expected;
    };
    // The first text is valid and the others each spoil it in one way. A width of 900.5 is
    // refused, not rounded, the string "900" is not converted, and an unknown key such as "x"
    // discards the entry.
    const Case cases[] = {
        {R"({"W": {"width": 900, "height": 700}})", Size{900, 700}},
        {"not json", std::nullopt},
        {R"([{"width": 900, "height": 700}])", std::nullopt},
        {R"({"W": {"width": 900}})", std::nullopt},
        {R"({"W": {"width": "900", "height": 700}})", std::nullopt},
        {R"({"W": {"width": 900.5, "height": 700}})", std::nullopt},
        {R"({"W": {"width": 0, "height": 700}})", std::nullopt},
        {R"({"W": {"width": 900, "height": 99999}})", std::nullopt},
        {R"({"W": {"width": 900, "height": 700, "x": 3}})", std::nullopt},
        {R"({"W": [900, 700]})", std::nullopt},
    };
    // An ofstream does not create folders. Without this the texts would never be written, and the
    // cases expecting nothing would pass for the wrong reason.
    std::filesystem::create_directories(sizesFile().parent_path());
    for (const auto& c : cases) {
        // The temporary stream truncates the previous case's file and closes at the end of the
        // statement, so the text is on disk before the reader opens it.
        std::ofstream(sizesFile()) << c.text;
        SavedWindowSizes sizes(sizesFile());
        EXPECT_EQ(sizes.size("W"), c.expected) << c.text;
        sizes.save("V", {300, 200});
        EXPECT_EQ(SavedWindowSizes(sizesFile()).size("V"), (Size{300, 200})) << c.text;
    }
}

// The title bar's button and performClose() both go through shouldClose. A refusal leaves the
// window open and mapped, consent closes it once, and requests after that do nothing.
TEST_F(WindowTest, CloseRequestsAskTheOwnerWhoMayRefuse) {
    auto window = makeWindow();
    // page() returns a reference the test owns. That keeps the widget alive past the window, and
    // is given back by the unref at the end.
    GtkWidget* content = page();
    window->setContentWidget(content);
    int asked = 0, closed = 0;
    bool allow = false;
    // The answer is read through the captured reference, so changing allow later changes what the
    // same callback says.
    window->shouldClose = [&] {
        ++asked;
        return allow;
    };
    window->closed = [&] { ++closed; };
    window->setSize({600, 400});
    ASSERT_TRUE(presented(*window, {600, 400}));
    // Kept because gtkWindow() turns null on closing. After the close it serves only as an address
    // to compare and must not be dereferenced.
    GtkWindow* gtkWindow = window->gtkWindow();

    // GTK ignores this call on an unrealised window, so the window had to be presented first. The
    // close request is emitted before the call returns, which is why the count can be checked
    // without waiting.
    gtk_window_close(gtkWindow);  // the title bar's close button
    window->performClose();
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(closed, 0);
    EXPECT_FALSE(window->isClosed());
    EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(gtkWindow)));

    allow = true;
    window->performClose();
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(window->isClosed());
    EXPECT_EQ(window->gtkWindow(), nullptr);
    EXPECT_EQ(std::count(toplevels().begin(), toplevels().end(), gtkWindow), 0);
    // The view outlives its window, out of any parent.
    EXPECT_EQ(gtk_widget_get_parent(content), nullptr);

    // The window is already closed, so neither call may ask or report again; the counts stay at 3
    // and 1.
    window->performClose();
    window->close();
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(closed, 1);
    g_object_unref(content);
}

TEST_F(WindowTest, CloseFromCodeDoesNotAskAndTheOwnerMayDropTheWindowWhenClosed) {
    auto window = makeWindow();
    int asked = 0, closed = 0;
    // Would refuse if asked, so the window closing at all shows that close() bypasses it.
    window->shouldClose = [&] {
        ++asked;
        return false;
    };
    // The reset destroys the window in the middle of its own close(), so close() must not touch
    // the object once this callback has run. The count goes up first because the lambda may be
    // destroyed along with the window that holds it.
    window->closed = [&] {
        ++closed;
        window.reset();
    };
    window->show();
    window->close();
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(window, nullptr);

    // Destroying an open window closes it without a report.
    auto dropped = makeWindow();
    dropped->closed = [&] { ++closed; };
    dropped->show();
    GtkWindow* gtkWindow = dropped->gtkWindow();
    // The counter must stay at the 1 left by the first window: the destructor takes the GTK window
    // down without calling closed.
    dropped.reset();
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(std::count(toplevels().begin(), toplevels().end(), gtkWindow), 0);
}

TEST_F(WindowTest, KeyWindowChangesAreReported) {
    auto first = makeWindow();
    auto second = makeWindow();
    std::vector<std::pair<int, bool>> changes;
    first->activeChanged = [&](bool active) { changes.emplace_back(1, active); };
    second->activeChanged = [&](bool active) { changes.emplace_back(2, active); };

    first->present();
    ASSERT_TRUE(waitUntil([&] { return first->isActive(); }, "the first window to become active"));
    EXPECT_TRUE(host->isActive());
    second->present();
    // Both conditions are awaited because losing and gaining focus arrive as separate events;
    // stopping at the first could miss a change.
    ASSERT_TRUE(waitUntil([&] { return second->isActive() && !first->isActive(); }, "the second window to take over"));
    // The old window reports its loss before the new one reports its gain, and no change is
    // reported twice.
    EXPECT_EQ(changes, (std::vector<std::pair<int, bool>>{{1, true}, {1, false}, {2, true}}));
}

// Colours are checked in two ways: backgrounds as drawn pixels, which need waiting for a frame,
// and text as the colour resolved by the style, which can be read at once.
TEST_F(WindowTest, AppearanceAndPageColourPaintTheTitleAndMenuBarsOfThatWindowOnly) {
    host->setMenu({{"Quillon", {platform::MenuItem::action("quit", "Quit Quillon", [] {})}}});
    auto window = makeWindow();
    auto other = makeWindow();
    window->setTitle("Quillon · 127.0.0.1");
    window->setSize({600, 400});
    other->setSize({600, 400});
    GtkWidget* content = page();
    window->setContentWidget(content);
    ASSERT_TRUE(presented(*window, {600, 400}));
    ASSERT_TRUE(presented(*other, {600, 400}));

    // From here on page names this colour and hides the fixture's page(), so the content widget
    // has to be made above.
    const Colour page{0x12, 0x34, 0x56};
    window->setPageColour(page);
    window->setAppearance(Appearance::dark);

    GtkWidget* titlebar = gtk_window_get_titlebar(window->gtkWindow());
    GtkWidget* menubar = findWidget(widget(*window), [](GtkWidget* w) { return GTK_IS_POPOVER_MENU_BAR(w); });
    ASSERT_TRUE(menubar);
    // A point clear of the title (centred) and of the menu titles (from the left).
    auto pointIn = [&](GtkWidget* part, double across) {
        graphene_rect_t bounds;
        EXPECT_TRUE(gtk_widget_compute_bounds(part, widget(*window), &bounds));
        // For a bar 600 wide starting at x 0, 0.2 gives x 120 and 0.8 gives x 480, both at half
        // the bar's height.
        return std::pair<int, int>(int(bounds.origin.x + bounds.size.width * across),
                                   int(bounds.origin.y + bounds.size.height / 2));
    };
    const Rgb expected{0x12, 0x34, 0x56};
    EXPECT_TRUE(waitForColour(widget(*window), pointIn(titlebar, 0.2), expected, "the title bar"));
    EXPECT_TRUE(waitForColour(widget(*window), pointIn(menubar, 0.8), expected, "the menu bar"));
    // The other window has drawn its own frames since, without the colour.
    ASSERT_TRUE(waitForFrameAfter(widget(*other)));
    // The point is measured in the first window and reused in this one, which works because both
    // are 600 x 400 with the same bars.
    EXPECT_NE(colourAt(widget(*other), pointIn(titlebar, 0.2)), expected);

    // The label must exist, since the lookup result is used unchecked.
    auto textColour = [&](GtkWidget* part, const char* text) {
        GdkRGBA colour;
        gtk_style_context_get_color(gtk_widget_get_style_context(findLabel(part, text)), &colour);
        return colour;
    };
    // Channels run from 0 to 1, so red above 0.9 fits near-white text and below 0.1 near-black.
    // One channel is enough to tell these apart.
    EXPECT_GT(textColour(titlebar, "Quillon · 127.0.0.1").red, 0.9);
    EXPECT_GT(textColour(menubar, "Quillon").red, 0.9);
    window->setAppearance(Appearance::light);
    EXPECT_LT(textColour(titlebar, "Quillon · 127.0.0.1").red, 0.1);
    EXPECT_LT(textColour(menubar, "Quillon").red, 0.1);
    // The desktop's own appearance keeps the page colour.
    window->setAppearance(Appearance::system);
    EXPECT_TRUE(waitForColour(widget(*window), pointIn(titlebar, 0.2), expected, "the title bar"));
    g_object_unref(content);
}

// The window borrows the view by reference and the test keeps ownership, so closing may only
// detach the widget.
TEST_F(WindowTest, AWebViewIsTheContentAndOutlivesItsWindow) {
    auto options = platform::gtk::GtkWebViewFactory::defaultOptions();
    // A path in the test's own home replaces the default extension folder.
    options.extensionDirectory = home->root() / "no-extensions";
    platform::gtk::GtkWebViewFactory factory(options);
    auto view = factory.create({});
    int loads = 0;
    // The comparison adds 1 for a finished load and 0 for other events.
    view->onLoadEvent = [&](const platform::LoadEvent& event) { loads += event.kind == platform::LoadEventKind::finished; };
    auto window = makeWindow();
    window->setSize({600, 400});
    window->setContent(*view);
    EXPECT_EQ(window->contentWidget(), platform::gtk::widgetOf(*view));
    ASSERT_TRUE(presented(*window, {600, 400}));
    view->loadHtml("<title>Before</title>", "https://127.0.0.1/");
    ASSERT_TRUE(waitUntil([&] { return loads == 1; }, "the first page to load"));

    window->close();
    EXPECT_EQ(gtk_widget_get_parent(platform::gtk::widgetOf(*view)), nullptr);
    // Loading again proves the view still works without a window, not merely that its pointer is
    // valid. The title is awaited together with the count because it may arrive apart from the
    // finished event.
    view->loadHtml("<title>After</title>", "https://127.0.0.1/");
    EXPECT_TRUE(waitUntil([&] { return loads == 2 && view->title() == "After"; }, "the page titled After to load"));
}

TEST_F(WindowTest, OverlayCoversTheContentUntilHidden) {
    auto window = makeWindow();
    GtkWidget* content = page();
    window->setContentWidget(content);
    window->setSize({600, 400});
    ASSERT_TRUE(presented(*window, {600, 400}));
    // Hit-tests the middle of the content as a click would. Bounds are computed anew on each call,
    // so the result follows the current layout.
    auto picked = [&] {
        graphene_rect_t bounds;
        EXPECT_TRUE(gtk_widget_compute_bounds(content, widget(*window), &bounds));
        return gtk_widget_pick(widget(*window), bounds.origin.x + bounds.size.width / 2,
                               bounds.origin.y + bounds.size.height / 2, GTK_PICK_DEFAULT);
    };
    // Picking returns the deepest widget, such as the label inside the button, so descendants
    // count as a hit.
    auto within = [](GtkWidget* w, GtkWidget* area) { return w == area || gtk_widget_is_ancestor(w, area); };
    EXPECT_TRUE(within(picked(), content));

    window->showOverlay("Connecting to 127.0.0.1…", "");
    GtkWidget* cover = window->coverWidget();
    // The cover has zero width until GTK allocates it, and picking before that would still find
    // the content.
    ASSERT_TRUE(waitUntil([&] { return gtk_widget_get_width(cover) > 0; }, "the overlay to be laid out"));
    EXPECT_TRUE(findLabel(cover, "Connecting to 127.0.0.1…"));
    EXPECT_FALSE(within(picked(), content));
    EXPECT_TRUE(within(picked(), cover));

    // A second call updates the cover already shown: the new detail line is looked up through the
    // earlier pointer.
    window->showOverlay("Connecting to 127.0.0.1…", "7s · network: Ethernet");
    EXPECT_TRUE(findLabel(cover, "7s · network: Ethernet"));

    window->hideOverlay();
    EXPECT_FALSE(gtk_widget_get_visible(cover));
    EXPECT_TRUE(within(picked(), content));
    g_object_unref(content);
}

// Edits, steps and dismissal reach the owner through three callbacks, whether they come from the
// entry, the keys or the buttons. Text set from code is not reported.
TEST_F(WindowTest, FindBarReportsEditsStepsAndDismissal) {
    auto window = makeWindow();
    GtkWidget* content = page();
    window->setContentWidget(content);
    window->setSize({600, 400});
    ASSERT_TRUE(presented(*window, {600, 400}));
    // The window hands out a more general find bar; the unchecked cast gives access to the GTK
    // parts the test drives.
    auto& bar = static_cast<GtkFindBar&>(window->findBar());
    int changed = 0, dismissed = 0;
    std::vector<bool> steps;
    bar.changed = [&] { ++changed; };
    bar.step = [&](bool backwards) { steps.push_back(backwards); };
    bar.dismissed = [&] { ++dismissed; };
    EXPECT_FALSE(bar.visible());

    bar.setText("quill");
    EXPECT_EQ(changed, 0);
    bar.show();
    EXPECT_TRUE(bar.visible());
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window->gtkWindow()));
    ASSERT_TRUE(focus);
    // A GTK entry passes focus to the text widget inside it, so a descendant is accepted as well.
    EXPECT_TRUE(focus == bar.entry() || gtk_widget_is_ancestor(focus, bar.entry()));
    int start = 0, end = 0;
    // "quill" has five characters, so 0 to 5 selects it whole and typing replaces it.
    EXPECT_TRUE(gtk_editable_get_selection_bounds(GTK_EDITABLE(bar.entry()), &start, &end));
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 5);

    gtk_editable_set_text(GTK_EDITABLE(bar.entry()), "quillon");  // typed by the user
    // At least one, not exactly one: replacing the text deletes and then inserts, which can signal
    // twice.
    EXPECT_GE(changed, 1);
    EXPECT_EQ(bar.text(), "quillon");

    struct Key {
        guint key;
        GdkModifierType state;
        bool handled;
    };
    // Return and keypad Enter step forward, Shift+Return steps back and Escape dismisses. A plain
    // letter must stay unhandled, or it would never reach the entry.
    const Key keys[] = {
        {GDK_KEY_Return, GdkModifierType(0), true},
        {GDK_KEY_Return, GDK_SHIFT_MASK, true},
        {GDK_KEY_KP_Enter, GdkModifierType(0), true},
        {GDK_KEY_a, GdkModifierType(0), false},
        {GDK_KEY_Escape, GdkModifierType(0), true},
    };
    for (const auto& k : keys) {
        gboolean handled = FALSE;
        // The arguments are variadic and must match the signal: key value, hardware key code (0
        // here), modifiers, then the address for the boolean result.
        g_signal_emit_by_name(bar.keys(), "key-pressed", k.key, 0u, k.state, &handled);
        EXPECT_EQ(bool(handled), k.handled) << k.key;
    }
    EXPECT_EQ(steps, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(dismissed, 1);

    auto button = [&](const char* tooltip) {
        return findWidget(bar.widget(), [&](GtkWidget* w) {
            // The tooltip can be null, and building a std::string from null is undefined, hence
            // the test before the comparison.
            const char* text = gtk_widget_get_tooltip_text(w);
            return GTK_IS_BUTTON(w) && text && std::string(text) == tooltip;
        });
    };
    g_signal_emit_by_name(button("Previous match"), "clicked");
    g_signal_emit_by_name(button("Next match"), "clicked");
    g_signal_emit_by_name(button("Close"), "clicked");
    // True means backwards: the Previous button appended true and Next false to the three steps
    // from the keys.
    EXPECT_EQ(steps, (std::vector<bool>{false, true, false, true, false}));
    EXPECT_EQ(dismissed, 2);

    bar.setStatus("No matches");
    EXPECT_EQ(bar.status(), "No matches");
    EXPECT_TRUE(findLabel(bar.widget(), "No matches"));

    bar.hide();
    EXPECT_FALSE(bar.visible());
    // Hiding gives the focus back to the content and keeps the search text for the next time the
    // bar opens.
    EXPECT_EQ(gtk_root_get_focus(GTK_ROOT(window->gtkWindow())), content);
    EXPECT_EQ(bar.text(), "quillon");
    g_object_unref(content);
}

}  // namespace
