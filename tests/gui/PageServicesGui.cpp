// The window manager's page services over real WebKit: downloads saved under a unique name, the
// page's own dialogs answered natively, find on page, and the context menu's download-image item.

#include <fstream>
#include <mutex>

#include "ShowingApplication.h"
#include "WebViewTestHarness.h"
#include "base/Xdg.h"
#include "platform/gtk/GtkDesktop.h"
#include "platform/gtk/GtkFileDragContent.h"
#include "platform/linux/CurlHttpClient.h"
#include "workspace/ImageFileDragSource.h"
#include "platform/gtk/GtkWorkspaceWindow.h"
#include "support/FakeDesktop.h"
#include "support/FakeDialogs.h"
#include "workspace/WorkspaceWindows.h"

namespace {

using namespace gui_test;
using nlohmann::json;

// Runs the window manager with WebKit views against a local HTTPS server, while fake dialogs, a
// fake desktop and fake windows record what reaches the user. openStack puts a body into the
// workspace page, builds a manager, saves the stack and waits for its page. The tests then act
// through page scripts, the find bar or the context menu and check the fakes and the files on
// disk. The drag test needs no page, and the icon test swaps in a GTK application and desktop. The
// server answers on its own threads, so the page body they share with the test is kept under a
// mutex.
class PageServicesTest : public WebViewTest {
protected:
    void SetUp() override {
        WebViewTest::SetUp();
        defaults = std::make_unique<base::Defaults>(home->root() / "defaults.json");
        stack = server("127.0.0.1");
        // The body is read at each request, so openStack can still choose it after the server has
        // started.
        stack->get("/workspace/", [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard lock(bodyMutex);
            response.set_content("<!doctype html><title>workspace</title>" + workspaceBody, "text/html");
        });
        stack->get("/export", [this](const httplib::Request&, httplib::Response& response) {
            // The attachment header makes the engine treat the answer as a download instead of a
            // page to show.
            response.set_header("Content-Disposition", "attachment; filename=\"report.pdf\"");
            response.set_content(exported, "application/pdf");
        });
        stack->get("/images/original.png", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("original image bytes", "image/png");
        });
        // Started once the routes are in place.
        stack->start();
    }

    void TearDown() override {
        // The fixture's share of the manager is dropped while the base fixture's view factory
        // still exists.
        windows.reset();
        WebViewTest::TearDown();
    }

    // Opens the stack with the given markup and returns its view once loaded. A null application
    // or desktop selects the fixture's fake. Each call replaces the manager, so pageWindow refers
    // to the latest one.
    std::shared_ptr<workspace::WorkspaceWebView> openStack(const std::string& body,
                                                           platform::Application* app = nullptr,
                                                           platform::Desktop* withDesktop = nullptr) {
        {
            // The inner scope releases the mutex before the page is requested. The request handler
            // takes the same mutex, so holding it through the wait below would block the load.
            std::lock_guard lock(bodyMutex);
            workspaceBody = body;
        }
        windows = std::make_shared<workspace::WorkspaceWindows>(
            "0.1.0", *defaults,
            workspace::WorkspaceWindows::Platform{app ? *app : application, dialogs, *factory, {},
                                                  withDesktop ? withDesktop : &desktop, nullptr});
        const auto origin = base::Url::parse(stack->origin());
        windows->store().add(*origin);
        auto view = windows->openStack(*origin, false, true);
        // The URL is checked as well, because a view that has not begun to load is not loading
        // either. The check is not fatal, since a fatal one cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(
            waitUntil([&] { return view->view().url() == stack->url("/workspace/") && !view->view().isLoading(); },
                      "the workspace page to load"));
        return view;
    }

    // The cast holds for windows made by ShowingApplication. A test that passes another
    // application has to take its window from the pages directly.
    testing_support::FakeWindow& pageWindow() { return static_cast<testing_support::FakeWindow&>(*windows->pages().front().window); }

    // 150003 bytes in total; the different ending makes a cut-off file easy to tell from a
    // complete one.
    const std::string exported = std::string(150000, 'r') + "end";
    std::unique_ptr<testing_support::LoopbackHttpsServer> stack;
    // Guards workspaceBody, which the test writes and the server's threads read.
    std::mutex bodyMutex;
    std::string workspaceBody;
    std::unique_ptr<base::Defaults> defaults;
    ShowingApplication application;
    testing_support::FakeDialogs dialogs;
    testing_support::FakeDesktop desktop;
    std::shared_ptr<workspace::WorkspaceWindows> windows;
};

TEST_F(PageServicesTest, AnAttachmentOfTheStackIsSavedUnderAFreeNameAndAnnounced) {
    const auto folder = base::xdg::downloadDir();
    std::filesystem::create_directories(folder);
    // Takes the suggested name beforehand, so the download has to choose another.
    std::ofstream(folder / "report.pdf") << "an older report";
    auto view = openStack("<a id=\"export\" href=\"/export\">export</a>");

    await(view->view().callJavaScript("document.getElementById('export').click(); return true;", json::object()));
    // An alert ends the wait too, so a failed download is reported at once with the alert's text.
    ASSERT_TRUE(waitUntil([&] { return !desktop.arrived.empty() || !dialogs.shown.empty(); }, "the export to arrive"));
    ASSERT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().informative;
    // With "report.pdf" taken, the free name is "report 2.pdf".
    EXPECT_EQ(desktop.arrived, std::vector<std::filesystem::path>{folder / "report 2.pdf"});
    std::ifstream saved(folder / "report 2.pdf", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), exported);
    std::ifstream older(folder / "report.pdf");
    // The older file must keep its content, so a download that overwrote it and also made a copy
    // would fail.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(older), {}), "an older report");
    // The page stays where it was.
    EXPECT_EQ(view->view().url(), stack->url("/workspace/"));
}

TEST_F(PageServicesTest, AlertConfirmAndPromptAreAnsweredFromNativeAlerts) {
    auto view = openStack("<p>dialogs");
    struct Case {
        std::string script;
        std::string button;
        std::optional<std::string> typed;
        json seen;
    };
    // alert returns undefined, which String turns into text that can be compared as JSON. For
    // prompt, OK on an empty field gives an empty string while Cancel gives null, so the last two
    // rows keep these answers apart.
    const std::vector<Case> cases{
        {"return String(alert('Saved.'));", "OK", std::nullopt, "undefined"},
        {"return confirm('Delete?');", "OK", std::nullopt, true},
        {"return confirm('Delete?');", "Cancel", std::nullopt, false},
        {"return prompt('Name?', 'draft');", "OK", "final", "final"},
        {"return prompt('Name?');", "OK", std::nullopt, ""},
        {"return prompt('Name?', 'draft');", "Cancel", std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script + " " + c.button);
        // The script stands still inside the dialog until a button is pressed. Its result is
        // therefore kept and awaited after the press; awaiting it here would wait for an answer
        // nobody has given.
        auto answer = view->view().callJavaScript(c.script, json::object());
        ASSERT_TRUE(waitUntil([&] { return !dialogs.open.empty(); }, "the dialog"));
        EXPECT_EQ(dialogs.last()->parent, &pageWindow());
        ASSERT_TRUE(dialogs.press(c.button, c.typed));
        EXPECT_EQ(await(answer), c.seen);
    }
}

TEST_F(PageServicesTest, FindSearchesCaseInsensitivelyStepsAroundAndSaysWhenNothingMatches) {
    auto view = openStack("<p><span id=\"a\">apple</span> pear <span id=\"b\">Apple</span> fig "
                          "<span id=\"c\">APPLE</span></p>");
    // Names the match by the id of the element around the selected text, or gives an empty string
    // when nothing is selected.
    auto selected = [&] {
        return await(view->view().evaluateJavaScript(
            "(() => { const s = getSelection(); return s.rangeCount ? s.anchorNode.parentNode.id || '' : ''; })()"));
    };
    // The three words differ in case, so a count of 3 shows that case is ignored.
    EXPECT_EQ(await(view->view().countMatches("apple", {})), 3u);

    ASSERT_TRUE(pageWindow().isActive());
    windows->findOnPage();
    auto& bar = pageWindow().bar;
    EXPECT_TRUE(bar.shown);
    // Planted so that the wait for an empty status proves the search cleared it, rather than
    // finding it empty from the start.
    bar.statusText = "stale";
    bar.type("apple");
    ASSERT_TRUE(waitUntil([&] { return bar.statusText.empty(); }, "the status to clear"));
    EXPECT_TRUE(waitUntil([&] { return selected() == "a"; }, "the first match selected"));
    // Starting from a, Return steps to b and c and then wraps round to a.
    for (const char* expected : {"b", "c", "a"}) {
        bar.pressReturn();
        EXPECT_TRUE(waitUntil([&] { return selected() == expected; }, "the next match selected")) << expected;
    }
    // Passing true steps backwards, so from a the search wraps to c.
    bar.pressReturn(true);
    EXPECT_TRUE(waitUntil([&] { return selected() == "c"; }, "the last match selected"));

    bar.type("kiwi");
    EXPECT_TRUE(waitUntil([&] { return bar.statusText == "No matches"; }, "the bar to say No matches"));
    // Part of a word matches too, and a new text starts again at the first match.
    bar.type("appl");
    EXPECT_TRUE(waitUntil([&] { return bar.statusText.empty(); }, "the status to clear"));
    EXPECT_TRUE(waitUntil([&] { return selected() == "a"; }, "the first match selected"));

    bar.pressEscape();
    EXPECT_FALSE(bar.shown);
    // Find Next brings the closed bar back and goes on with the last text, from match a to b.
    windows->findNext();
    EXPECT_TRUE(bar.shown);
    EXPECT_TRUE(waitUntil([&] { return selected() == "b"; }, "the second match selected"));
}

TEST_F(PageServicesTest, UseSelectionForFindOpensTheBarWithTheSelectedWord) {
    auto view = openStack("<p><span id=\"a\">plum</span> and <span id=\"b\">plum</span></p>");
    auto& bar = pageWindow().bar;
    // Nothing is selected yet, so the bar must stay closed. Draining the loop gives a late opening
    // the chance to show before the check.
    windows->findSelection();
    drain();
    EXPECT_FALSE(bar.shown);

    // Selects the second plum on purpose: a search that started from the selection could not be
    // mistaken for one that starts at the top.
    await(view->view().evaluateJavaScript(
        "getSelection().selectAllChildren(document.getElementById('b')); true"));
    windows->findSelection();
    // The selected word has to be fetched from the page, so the bar opens some time after the
    // command.
    ASSERT_TRUE(waitUntil([&] { return bar.shown; }, "the find bar"));
    EXPECT_EQ(bar.field, "plum");
    // The search starts from the top, not from the selected word.
    EXPECT_TRUE(waitUntil(
        [&] {
            return await(view->view().evaluateJavaScript(
                       "getSelection().rangeCount ? getSelection().anchorNode.parentNode.id : ''")) == "a";
        },
        "the search to start from the top"));
}

TEST_F(PageServicesTest, TheDownloadImageItemStaysOnlyOverTheDescribedImage) {
    auto view = openStack("<img src=\"/nothing.png\" width=\"50\" height=\"50\">");
    // adjustContextMenu is called on the GTK view class, so the test needs the concrete type and
    // stops if the view is another.
    auto* engine = dynamic_cast<platform::gtk::GtkWebView*>(&view->view());
    ASSERT_NE(engine, nullptr);
    // The menu's items by stock action; the replaced item is activated.
    auto menuAt = [&](double x, double y) {
        WebKitContextMenu* menu = webkit_context_menu_new();
        for (auto action : {WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
                            WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD}) {
            webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(action));
        }
        engine->adjustContextMenu(menu, x, y);
        std::vector<WebKitContextMenuAction> items;
        for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
            auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
            items.push_back(webkit_context_menu_item_get_stock_action(entry));
            if (items.back() == WEBKIT_CONTEXT_MENU_ACTION_CUSTOM) g_action_activate(webkit_context_menu_item_get_gaction(entry), nullptr);
        }
        g_object_unref(menu);
        return items;
    };
    using Items = std::vector<WebKitContextMenuAction>;
    const Items withoutDownload{WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD};
    // The pointer is over an image, but the page has described none, so the download item is taken
    // out.
    EXPECT_EQ(menuAt(20, 20), withoutDownload);
    EXPECT_TRUE(desktop.arrived.empty());

    // The download folder is made in advance so the image has somewhere to be saved.
    std::filesystem::create_directories(base::xdg::downloadDir());
    // The point 20, 20 lies within this rectangle and 60, 20 lies to the right of it, which the
    // next two checks tell apart.
    view->draggable = workspace::DraggableImage{*base::Url::parse(stack->url("/images/original.png")), "original.png",
                                                "image/png", {10, 10, 40, 40}, std::nullopt};
    EXPECT_EQ(menuAt(60, 20), withoutDownload);
    // The custom item stands where the stock download item was, between the other two.
    EXPECT_EQ(menuAt(20, 20), (Items{WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_CUSTOM,
                                     WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD}));
    // The item downloads the original the page described, through the downloads.
    ASSERT_TRUE(waitUntil([&] { return !desktop.arrived.empty() || !dialogs.shown.empty(); }, "the export to arrive"));
    ASSERT_EQ(desktop.arrived, std::vector<std::filesystem::path>{base::xdg::downloadDir() / "original.png"});
    std::ifstream saved(desktop.arrived.front(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "original image bytes");
}

TEST_F(PageServicesTest, ADraggedImageIsOfferedAsAFileWithTheImagesBytes) {
    // Names the test authority's certificate for the HTTPS client, and is set before the client is
    // made.
    setenv("QUILLON_EXTRA_CA_FILE", testing_support::TestAuthority::caCertificate().c_str(), 1);
    platform::linux_impl::CurlHttpClient http;
    workspace::ImageFileDragSource source(http, home->root() / "dragged");
    const workspace::DraggableImage image{*base::Url::parse(stack->url("/images/original.png")), "original.png",
                                          "image/png", {0, 0, 10, 10}, std::nullopt};
    GdkContentProvider* content = platform::gtk::newFileDragContent(source.write(image));
    GdkContentFormats* formats = gdk_content_provider_ref_formats(content);
    EXPECT_TRUE(gdk_content_formats_contain_mime_type(formats, "text/uri-list"));
    // The file is offered as a URI list and not as GDK's own file list type, so a target has to
    // ask for the MIME type.
    EXPECT_FALSE(gdk_content_formats_contain_gtype(formats, GDK_TYPE_FILE_LIST));
    gdk_content_formats_unref(formats);

    // The drop target asks at once; the answer waits for the file.
    GOutputStream* stream = g_memory_output_stream_new_resizable();
    // The callback writes here through a plain pointer, so the struct must stay in scope until the
    // write has ended.
    struct Written {
        bool done = false;
        bool ok = false;
    } written;
    gdk_content_provider_write_mime_type_async(
        content, "text/uri-list", stream, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Written*>(data);
            // The finish call both completes the operation and tells whether it succeeded.
            out->ok = gdk_content_provider_write_mime_type_finish(GDK_CONTENT_PROVIDER(source), result, nullptr);
            out->done = true;
        },
        &written);
    ASSERT_TRUE(waitUntil([&] { return written.done; }, "the file to be written"));
    ASSERT_TRUE(written.ok);
    const auto* data = static_cast<const char*>(g_memory_output_stream_get_data(G_MEMORY_OUTPUT_STREAM(stream)));
    // The stream's buffer has no terminating zero and belongs to the stream, so it is copied by
    // its size before the stream is released.
    const std::string uris(data, g_memory_output_stream_get_data_size(G_MEMORY_OUTPUT_STREAM(stream)));
    g_object_unref(stream);
    g_object_unref(content);
    ASSERT_EQ(uris.substr(uris.size() - 2), "\r\n");
    GFile* file = g_file_new_for_uri(uris.substr(0, uris.size() - 2).c_str());
    char* path = g_file_get_path(file);
    g_object_unref(file);
    // A URI that has no local path gives null, and building a path from null would crash.
    ASSERT_NE(path, nullptr);
    const std::filesystem::path offered(path);
    g_free(path);
    EXPECT_EQ(offered.filename(), "original.png");
    std::ifstream saved(offered, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "original image bytes");
}

TEST_F(PageServicesTest, AThemeIconMessageGivesTheRealWindowThatIcon) {
    // A fresh application id keeps this host from meeting another instance that is already
    // registered.
    platform::gtk::GtkApplicationHost host({"quillon-gui-test"}, {}, uniqueApplicationId());
    GError* error = nullptr;
    // A GTK application must be registered before windows are added to it.
    ASSERT_TRUE(g_application_register(G_APPLICATION(host.gtkApplication()), nullptr, &error)) << (error ? error->message : "");
    platform::gtk::GtkDesktop gtkDesktop(home->root() / "icons");
    auto view = openStack("<p>icons", &host, &gtkDesktop);
    // Taken from the page directly, because pageWindow would cast this GTK window to a fake one.
    GtkWindow* shown = platform::gtk::gtkWindowOf(*windows->pages().front().window);
    ASSERT_NE(shown, nullptr);

    // The message handler answers with a promise, so the reply arrives after the theme has been
    // handled and the icon can be checked right away.
    const auto reply = await(view->view().callJavaScript(
        "return await webkit.messageHandlers.ternhollowIcon.postMessage({theme: 'lantern', userInitiated: true});",
        json::object()));
    EXPECT_EQ(reply, (json{{"state", "completed"}}));
    const char* icon = gtk_window_get_icon_name(shown);
    ASSERT_NE(icon, nullptr);
    EXPECT_STREQ(icon, "quillon-theme-lantern");
    GtkIconTheme* theme = gtk_icon_theme_get_for_display(gtk_widget_get_display(GTK_WIDGET(shown)));
    // A window can carry an icon name that nothing resolves, so the display's theme must also find
    // the icon.
    EXPECT_TRUE(gtk_icon_theme_has_icon(theme, icon));
    EXPECT_TRUE(std::filesystem::exists(home->root() / "icons/hicolor/512x512/apps/quillon-theme-lantern.png"));
    // The host and the desktop are local to this test and end before TearDown runs. The manager
    // built on them is released first, and the loop then runs what is still queued.
    windows.reset();
    drain();
}

}  // namespace
