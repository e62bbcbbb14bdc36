// What a page asks of its view besides navigating: downloads, script dialogs, permissions, find,
// snapshots and the end of its web process, with real WebKit.

#include <fstream>
#include <sstream>

#include "WebViewTestHarness.h"

namespace {

using namespace gui_test;
using platform::DownloadFailure;
using platform::DownloadFailureKind;
using platform::LoadEventKind;
using platform::PolicyDecision;
using platform::ScriptDialog;
using platform::ScriptDialogKind;
using platform::ScriptDialogReply;
using platform::WebViewDownload;

// Gives pages loaded from a string an https origin. The tests here that use it start no server, so
// nothing has to listen on this port.
constexpr const char* workspaceBase = "https://127.0.0.1:8443/workspace/";

// Reads in binary mode so the bytes compare exactly. The open is not checked: a missing file reads
// as an empty string, which is why absence is tested with exists() instead.
std::string fileContent(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

class WebViewServicesTest : public WebViewTest {};

// What one download reported through its callbacks. A fresh one is made for each case, and the two
// optionals tell which ending came.
struct Followed {
    std::vector<std::pair<std::string, std::string>> asked;  // response address, suggested name
    std::optional<std::filesystem::path> finished;
    std::optional<DownloadFailure> failed;
    std::uint64_t received = 0;
};

// Runs the same export through a response turned into a download, a download started directly, and
// one whose destination is refused. The same callbacks follow each, so the endings can be
// compared.
TEST_F(WebViewServicesTest, ADownloadIsSavedWhereTheOwnerSaysUnderItsSuggestedName) {
    const std::string content(200000, 'q');
    auto site = server("127.0.0.1");
    site->get("/export", [&](const httplib::Request&, httplib::Response& response) {
        response.set_header("Content-Disposition", "attachment; filename=\"report.pdf\"");
        response.set_content(content, "application/pdf");
    });
    site->start();
    auto view = makeView(workspaceConfiguration());
    trust(*view, *site);
    // Only a response that carries a Content-Disposition header becomes a download, so /export
    // does and ordinary pages still load.
    view->decideResponse = [](const platform::NavigationResponse& response) {
        return response.contentDisposition.empty() ? PolicyDecision::allow : PolicyDecision::download;
    };
    const auto folder = home->home() / "Downloads";
    std::filesystem::create_directories(folder);

    struct Case {
        const char* name;
        std::function<void()> start;
        bool refuse;  // the owner answers no destination
    };
    const Case cases[] = {
        {"a response turned into a download", [&] { view->loadUrl(site->url("/export")); }, false},
        {"a download the owner starts", [&] { view->startDownload(site->url("/export")); }, false},
        {"a destination refused", [&] { view->startDownload(site->url("/export")); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case leaves report.pdf behind. Without this the second would meet an existing
        // file, which makes a download fail, and the refused case would find a file it never
        // wrote.
        std::filesystem::remove(folder / "report.pdf");
        Followed followed;
        // Holds the download beyond its callbacks, because its address is read after it has ended.
        std::shared_ptr<WebViewDownload> download;
        // The handlers are attached before this callback returns, so they are in place when the
        // destination is asked for. Assigning a new callback for each case also points the
        // captures at that case's own variables.
        view->onDownloadStarted = [&](std::shared_ptr<WebViewDownload> started) {
            download = started;
            started->decideDestination = [&](const std::string& responseUrl, const std::string& suggested)
                -> std::optional<std::filesystem::path> {
                followed.asked.emplace_back(responseUrl, suggested);
                if (c.refuse) return std::nullopt;
                return folder / suggested;
            };
            // Assigned, not added: the count reported is the running total, so the last one must
            // equal the whole body, 200000 bytes.
            started->onProgress = [&](std::uint64_t received, double) { followed.received = received; };
            started->onFinished = [&](const std::filesystem::path& file) { followed.finished = file; };
            started->onFailed = [&](const DownloadFailure& failure) { followed.failed = failure; };
        };
        c.start();
        // Waits for either ending, so a download that ends the wrong way fails at the checks below
        // and not by running out of time.
        ASSERT_TRUE(waitUntil([&] { return followed.finished || followed.failed; }, "the download to end"));
        drain();
        // Fatal, since the next line reads the first entry. The destination is asked for once per
        // download, also when the answer is a refusal.
        ASSERT_EQ(followed.asked.size(), 1u);
        EXPECT_EQ(followed.asked[0], std::make_pair(site->url("/export"), std::string("report.pdf")));
        EXPECT_EQ(download->url(), site->url("/export"));
        // An owner that gives no destination sees the download fail as cancelled, and nothing is
        // left in the folder.
        if (c.refuse) {
            EXPECT_FALSE(followed.finished.has_value());
            EXPECT_EQ(followed.failed->kind, DownloadFailureKind::cancelled);
            EXPECT_FALSE(std::filesystem::exists(folder / "report.pdf"));
        } else {
            EXPECT_FALSE(followed.failed.has_value());
            EXPECT_EQ(*followed.finished, folder / "report.pdf");
            EXPECT_EQ(fileContent(folder / "report.pdf"), content);
            EXPECT_EQ(followed.received, content.size());
        }
    }
}

// The owner picks a path that already holds a file. The download has to fail and leave the old
// content as it was.
TEST_F(WebViewServicesTest, AnExistingFileIsNeverOverwritten) {
    auto site = server("127.0.0.1");
    site->get("/export", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("Content-Disposition", "attachment; filename=\"notes\"");
        response.set_content("new", "application/octet-stream");
    });
    site->start();
    auto view = makeView(workspaceConfiguration());
    trust(*view, *site);
    const auto taken = home->home() / "notes";
    // The temporary stream is destroyed at the end of this statement, so "old" is written and the
    // file closed before the download starts.
    std::ofstream(taken) << "old";
    std::optional<DownloadFailure> failed;
    bool finished = false;
    view->onDownloadStarted = [&](std::shared_ptr<WebViewDownload> started) {
        started->decideDestination = [&](const std::string&, const std::string&) {
            return std::optional<std::filesystem::path>(taken);
        };
        started->onFinished = [&](const std::filesystem::path&) { finished = true; };
        started->onFailed = [&](const DownloadFailure& failure) { failed = failure; };
    };
    view->startDownload(site->url("/export"));
    ASSERT_TRUE(waitUntil([&] { return finished || failed; }, "the download to end"));
    EXPECT_FALSE(finished);
    // Not the cancelled kind that a refused destination gives: here the owner did answer, and the
    // path could not be used.
    EXPECT_EQ(failed->kind, DownloadFailureKind::other);
    EXPECT_EQ(fileContent(taken), "old");
}

// One handler serves every case. It records the dialog, then lets the current answer function
// reply, or keeps the reply when there is none.
TEST_F(WebViewServicesTest, ScriptDialogsGetTheOwnersAnswer) {
    auto view = makeView(workspaceConfiguration());
    ASSERT_EQ(loadHtml(*view, "<p>workspace", workspaceBase).kind, LoadEventKind::finished);
    std::vector<ScriptDialog> shown;
    std::function<void(const ScriptDialogReply&)> answer;
    // Keeping a copy is what holds the dialog open. A reply that is dropped unanswered counts as
    // dismissed, as the 'Dropped?' cases show.
    std::optional<ScriptDialogReply> held;
    view->onScriptDialog = [&](const ScriptDialog& dialog, ScriptDialogReply reply) {
        shown.push_back(dialog);
        if (answer) {
            answer(reply);
        } else {
            held = reply;  // answered later, from the test
        }
    };

    // A script, what the owner does with its dialog, the dialog the owner should be shown, and the
    // value the script should get back as JSON.
    struct Case {
        const char* script;
        std::function<void(const ScriptDialogReply&)> answer;
        ScriptDialog dialog;
        nlohmann::json result;
    };
    // Accepting and dismissing must stay distinct for a prompt: accept("") gives the page an empty
    // string, while dismiss() gives null. An alert has no value, so its undefined arrives as null.
    const Case cases[] = {
        {"alert('Saved')", [](const ScriptDialogReply& r) { r.accept(); }, {ScriptDialogKind::alert, "Saved", ""}, nullptr},
        {"confirm('Leave?')", [](const ScriptDialogReply& r) { r.accept(); }, {ScriptDialogKind::confirm, "Leave?", ""}, true},
        {"confirm('Leave?')", [](const ScriptDialogReply& r) { r.dismiss(); }, {ScriptDialogKind::confirm, "Leave?", ""}, false},
        {"prompt('Name', 'Ada')", [](const ScriptDialogReply& r) { r.accept("Grace"); },
         {ScriptDialogKind::prompt, "Name", "Ada"}, "Grace"},
        {"prompt('Name')", [](const ScriptDialogReply& r) { r.accept(""); }, {ScriptDialogKind::prompt, "Name", ""}, ""},
        {"prompt('Name', 'Ada')", [](const ScriptDialogReply& r) { r.dismiss(); },
         {ScriptDialogKind::prompt, "Name", "Ada"}, nullptr},
        {"confirm('Dropped?')", [](const ScriptDialogReply&) {}, {ScriptDialogKind::confirm, "Dropped?", ""}, false},
        {"prompt('Dropped?')", [](const ScriptDialogReply&) {}, {ScriptDialogKind::prompt, "Dropped?", ""}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        shown.clear();
        answer = c.answer;
        // The script can only finish once its dialog is answered, so each case has to answer, or
        // drop the reply, inside the handler.
        EXPECT_EQ(evaluate(*view, c.script), c.result);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].kind, c.dialog.kind);
        EXPECT_EQ(shown[0].message, c.dialog.message);
        EXPECT_EQ(shown[0].defaultText, c.dialog.defaultText);
    }

    // The page waits while the owner's dialog is open.
    answer = nullptr;
    // Started without awaiting it: the script cannot finish before the held reply is used further
    // down, so waiting here would never end.
    auto pending = view->evaluateJavaScript("confirm('Later?')");
    ASSERT_TRUE(waitUntil([&] { return held.has_value(); }, "the dialog to reach the owner"));
    // Gives the script a chance to run on, so that the unfinished task shows a page that is really
    // waiting.
    drain();
    EXPECT_FALSE(pending.done());
    held->accept();
    EXPECT_EQ(await(pending), true);

    // With no handler the page gets the same answers as from a dismissed dialog, false and null,
    // and is not left waiting.
    view->onScriptDialog = nullptr;
    EXPECT_EQ(evaluate(*view, "[confirm('No owner'), prompt('No owner')]"), (nlohmann::json{false, nullptr}));
}

TEST_F(WebViewServicesTest, PermissionsAreTheOwnersAndDeniedWithoutOne) {
    auto view = makeView(workspaceConfiguration());
    ASSERT_EQ(loadHtml(*view, "<p>workspace", workspaceBase).kind, LoadEventKind::finished);
    // The text is run as a function body, so it can await the promise and must return the value
    // itself.
    const char* ask = "return await Notification.requestPermission();";

    std::vector<platform::PermissionRequest> asked;
    view->onPermissionRequest = [&](const platform::PermissionRequest& request, platform::PermissionReply reply) {
        asked.push_back(request);
        reply.allow();
    };
    EXPECT_EQ(await(view->callJavaScript(ask, nlohmann::json::object())), "granted");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, platform::PermissionKind::notifications);

    // Without an owner nothing is granted. (A camera or microphone request takes the same path; this
    // machine has no capture device for a page to ask for.)
    auto fresh = makeView(workspaceConfiguration());
    // A different host, hence a different origin from the one allowed above, so that the earlier
    // grant cannot answer this request.
    ASSERT_EQ(loadHtml(*fresh, "<p>workspace", "https://127.0.0.2:8443/").kind, LoadEventKind::finished);
    EXPECT_EQ(await(fresh->callJavaScript(ask, nlohmann::json::object())), "denied");
}

// The page holds "apple" twice and "Apple" once, so the two ways of comparing give different
// counts.
TEST_F(WebViewServicesTest, FindCountsAndStepsThroughMatches) {
    auto view = makeView(workspaceConfiguration());
    ASSERT_EQ(loadHtml(*view, "<p>apple banana apple</p><p>cherry Apple</p>", workspaceBase).kind,
              LoadEventKind::finished);
    // The default options ignore case, which counts all three; with case respected, "Apple" drops
    // out and two remain.
    EXPECT_EQ(await(view->countMatches("apple", {})), 3u);
    EXPECT_EQ(await(view->countMatches("apple", {.caseInsensitive = false})), 2u);
    EXPECT_EQ(await(view->countMatches("zebra", {})), 0u);
    // Counting matches does not begin a search, so the counts above leave nothing to step through.
    EXPECT_FALSE(await(view->findNext()));  // nothing searched yet
    EXPECT_TRUE(await(view->find("apple", {})));
    EXPECT_TRUE(await(view->findNext()));
    EXPECT_TRUE(await(view->findPrevious()));
    EXPECT_FALSE(await(view->find("zebra", {})));
    // Empty text is treated as having no match, not as an error, both when searching and when
    // counting.
    EXPECT_FALSE(await(view->find("", {})));
    EXPECT_EQ(await(view->countMatches("", {})), 0u);
    view->finishFind();
}

TEST_F(WebViewServicesTest, ASnapshotIsAPngAsLargeAsTheView) {
    // Made through the factory and shown by hand, because the test has to choose the view's size.
    auto view = factory->create(workspaceConfiguration());
    show(*view, 320, 200);
    ASSERT_EQ(loadHtml(*view, "<body style='background:#336699'>", workspaceBase).kind, LoadEventKind::finished);
    const auto picture = await(view->snapshot());
    EXPECT_EQ(picture.width, 320);
    EXPECT_EQ(picture.height, 200);
    // The height read below ends at byte 23, so this check has to be fatal to keep the indexing in
    // range.
    ASSERT_GT(picture.png.size(), 24u);
    EXPECT_EQ(picture.png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // The header's width and height, big-endian.
    auto word = [&](std::size_t at) {
        // Each byte is made unsigned before shifting, or one of 0x80 and above could spread its
        // sign over the others. For a width of 320 the bytes are 0, 0, 1, 64, and 1 * 256 + 64
        // gives 320.
        return (std::uint8_t(picture.png[at]) << 24) | (std::uint8_t(picture.png[at + 1]) << 16) |
               (std::uint8_t(picture.png[at + 2]) << 8) | std::uint8_t(picture.png[at + 3]);
    };
    // A PNG starts with an 8-byte signature, then the header chunk's length and type at 4 bytes
    // each, so the width lies at 16 and the height at 20.
    EXPECT_EQ(word(16), 320u);
    EXPECT_EQ(word(20), 200u);
}

// Hangs the page with an endless script, waits for the engine to notice, ends the process, then
// shows that the same view can load and answer again.
TEST_F(WebViewServicesTest, AHungPageIsReportedAndEndingItsProcessIsReported) {
    auto view = makeView(workspaceConfiguration());
    ASSERT_EQ(loadHtml(*view, "<p>workspace", workspaceBase).kind, LoadEventKind::finished);
    EXPECT_TRUE(view->isWebProcessResponsive());
    std::vector<bool> responsive;
    std::vector<platform::WebProcessTermination> terminations;
    view->onResponsivenessChanged = [&](bool now) { responsive.push_back(now); };
    view->onWebProcessTerminated = [&](platform::WebProcessTermination reason) { terminations.push_back(reason); };

    // Never returns, so the page can run nothing else until its process is ended.
    auto hung = view->evaluateJavaScript("for (;;) {}");
    // A script that a working page would answer at once. That it is still unanswered later shows
    // the page is truly stuck.
    auto probe = view->evaluateJavaScript("0");
    // The engine declares a web process unresponsive a few seconds after a load it asked for
    // went unanswered.
    view->loadHtml("<p>never", workspaceBase);
    ASSERT_TRUE(waitUntil([&] { return !responsive.empty(); }, "the engine to report the page unresponsive"));
    EXPECT_FALSE(responsive.back());
    EXPECT_FALSE(view->isWebProcessResponsive());
    EXPECT_FALSE(probe.done());

    // True means there was a process to end. The termination itself is reported afterwards through
    // the callback.
    EXPECT_TRUE(view->terminateWebProcess());
    ASSERT_TRUE(waitUntil([&] { return !terminations.empty(); }, "the web process to end"));
    EXPECT_EQ(terminations, std::vector{platform::WebProcessTermination::terminatedByApi});
    // Until it loads again the view has no process to end.
    EXPECT_FALSE(view->terminateWebProcess());
    // Scripts that were still waiting when the process ended fail with an error, so whoever awaits
    // them is not left hanging.
    EXPECT_THROW(await(hung), base::Error);
    EXPECT_THROW(await(probe), base::Error);

    // A reload starts a new web process, with the bridge.
    view->onBridgeMessage = [](const platform::BridgeMessage&, std::optional<platform::BridgeReply> reply) {
        // The optional is read without a check because the one message sent in this test asks for
        // an answer.
        reply->result("back");
    };
    ASSERT_EQ(loadHtml(*view, "<p>again", workspaceBase).kind, LoadEventKind::finished);
    EXPECT_EQ(await(view->callJavaScript("return await webkit.messageHandlers.ternhollowStacks.postMessage({});",
                                         nlohmann::json::object())),
              "back");
}

TEST_F(WebViewServicesTest, AChildPageAsksToCloseItsWindow) {
    auto opener = makeView(workspaceConfiguration());
    std::shared_ptr<platform::WebView> child;
    int closeRequests = 0;
    // The child has to be made from its opener. The outer pointer keeps it alive after this
    // callback returns, for the close request that follows.
    opener->onCreateChild = [&](const platform::NavigationAction&) {
        child = opener->createChild({});
        child->onCloseRequested = [&] { ++closeRequests; };
        place(*child);
        return child;
    };
    ASSERT_EQ(loadHtml(*opener, "<p>workspace", workspaceBase).kind, LoadEventKind::finished);
    // Stored on window because the closing script is a separate call and could not see a local
    // variable of this one.
    await(opener->callJavaScript("window.helper = window.open('about:blank', '_blank');", nlohmann::json::object()));
    ASSERT_TRUE(child);
    // Closing from script reaches the owner as a request; the view itself is still held by the
    // test.
    await(opener->callJavaScript("window.helper.close();", nlohmann::json::object()));
    ASSERT_TRUE(waitUntil([&] { return closeRequests == 1; }, "the page's request to close"));
}

}  // namespace
