#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/AtomicFile.h"
#include "base/Json.h"
#include "voice/MicrophoneConsent.h"
#include "workspace/WindowInventory.h"
#include "workspace/WindowsFixture.h"

namespace {

using testing::ElementsAre;
using workspace::WindowInventory;
using workspace_test::url;

const std::string alpha = "https://alpha.example";
const std::string beta = "https://beta.example";

class Inventory : public workspace_test::WindowsFixture {
protected:
    void SetUp() override {
        saveStacks({alpha, beta});
        windows = make();
    }

    std::shared_ptr<workspace::WorkspaceWebView> openPage(const std::string& origin, const std::string& page = "") {
        auto view = windows->open(url(page.empty() ? origin + "/workspace/" : page), url(origin), std::nullopt, false,
                                  nullptr);
        fakeOf(*view).currentUrl = page.empty() ? origin + "/workspace/" : page;
        return view;
    }
    void record(const std::shared_ptr<workspace::WorkspaceWebView>& view) {
        windows->recordingViews[view->workspaceOrigin->string()].value = view;
    }
    testing_support::FakeWindow& windowOf(const workspace::WorkspaceWebView& view) {
        for (const auto& page : windows->pages()) {
            if (page.view.get() == &view) return static_cast<testing_support::FakeWindow&>(*page.window);
        }
        throw std::logic_error("no such window");
    }

    struct Answer {
        bool ok = false;
        std::string text;
    };
    // Asks for a snapshot; its answer lands in `last` whenever it comes.
    std::optional<Answer> snapshot(std::optional<std::string> origin) {
        last.reset();
        auto answers = std::make_shared<int>(0);
        windows->snapshot(origin, home.home(), [answers, this](bool ok, std::string text) {
            EXPECT_EQ(++*answers, 1) << "answered twice";
            last = Answer{ok, std::move(text)};
        });
        loop.runUntilIdle();
        return last;
    }
    std::filesystem::path folder() const { return home.home() / WindowInventory::snapshotFolder; }
    std::vector<std::string> snapshotNames() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder())) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Answers the view's snapshot request with a picture.
    void draw(testing_support::FakeWebView& view, std::string png = "PNGDATA") {
        ASSERT_FALSE(view.snapshots.empty());
        view.snapshots.front().resolve(platform::Snapshot{std::move(png), 800, 600});
        view.snapshots.pop_front();
        loop.runUntilIdle();
    }

    std::shared_ptr<workspace::WorkspaceWindows> windows;
    std::optional<Answer> last;
};

TEST_F(Inventory, TheWindowListDescribesPageAndSuperVoiceWindowsButNoAuxiliaries) {
    EXPECT_EQ(windows->windowList(), nlohmann::json::array());

    auto stack = openPage(alpha);
    auto voice = openPage(beta, beta + "/workspace/?super_voice=1");
    windows->open(std::nullopt, url(alpha), std::nullopt, false, stack);  // a page's pop-up
    windowOf(*voice).present();
    record(stack);

    EXPECT_EQ(windows->windowList(), nlohmann::json::parse(R"([
        {"origin": "https://alpha.example", "url": "https://alpha.example/workspace/", "front": false, "recording": true},
        {"origin": "https://beta.example", "url": "https://beta.example/workspace/?super_voice=1", "front": true, "recording": false}
    ])"));
}

TEST_F(Inventory, ClosingAStacksWindowsLeavesRecordingOnesOpen) {
    EXPECT_EQ(windows->closeWindows("not an address"), std::nullopt);
    EXPECT_EQ(windows->closeWindows(alpha), (WindowInventory::Closed{0, 0}));

    auto recordingOne = openPage(alpha);
    openPage(alpha);
    openPage(beta);
    openPage(alpha, alpha + "/workspace/?super_voice=1");
    record(recordingOne);

    EXPECT_EQ(windows->closeWindows("https://ALPHA.example:443"), (WindowInventory::Closed{2, 1}));
    loop.runUntilIdle();
    ASSERT_EQ(windows->pages().size(), 2u);
    EXPECT_EQ(windows->pages()[0].view, recordingOne);
    EXPECT_EQ(windows->pages()[1].view->workspaceOrigin, url(beta));
}

struct RefusedSnapshot {
    const char* name;
    std::optional<std::string> origin;
    bool openWindow;
    std::string text;
};

class SnapshotRefusal : public Inventory, public testing::WithParamInterface<RefusedSnapshot> {};

TEST_P(SnapshotRefusal, AnswersAtOnceWithoutAPicture) {
    if (GetParam().openWindow) openPage(alpha);
    auto answer = snapshot(GetParam().origin);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->text, GetParam().text);
    for (const auto& view : views.created) EXPECT_TRUE(view->snapshots.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SnapshotRefusal,
    testing::Values(RefusedSnapshot{"notAnAddress", "http://alpha.example", true, "Invalid origin http://alpha.example."},
                    RefusedSnapshot{"otherStack", "https://beta.example/", true, "No window is open on https://beta.example/."},
                    RefusedSnapshot{"noWindowAtAll", std::nullopt, false, "No stack window is open."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Inventory, APictureThatFailsNamesTheReasonAndTheWindowsState) {
    auto view = openPage(alpha);
    windowOf(*view).show();
    windowOf(*view).minimize();
    snapshot(alpha);
    fakeOf(*view).snapshots.front().resolve(platform::Snapshot{});
    loop.runUntilIdle();
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->ok);
    EXPECT_EQ(last->text, "Snapshot failed: no image (visible=false, minimized=true)");

    snapshot(alpha);
    fakeOf(*view).snapshots.back().reject(std::make_exception_ptr(base::Error("WebView", 2, "the view is not shown")));
    loop.runUntilIdle();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->text, "Snapshot failed: the view is not shown (visible=false, minimized=true)");
    EXPECT_FALSE(std::filesystem::exists(folder()));
}

TEST_F(Inventory, ASnapshotOfTheKeyWindowIsSavedAndReportedWithThePageState) {
    openPage(alpha);
    auto front = openPage(alpha, alpha + "/workspace/c/1");
    openPage(beta);
    windowOf(*front).present();
    fakeOf(*front).loading = true;

    snapshot(alpha);
    ASSERT_TRUE(fakeOf(*front).snapshots.size() == 1);
    draw(fakeOf(*front));
    ASSERT_EQ(fakeOf(*front).scripts.size(), 1u);
    EXPECT_EQ(fakeOf(*front).scripts[0].source, WindowInventory::pageStateScript);
    EXPECT_FALSE(last);
    fakeOf(*front).scripts[0].result.resolve(R"({"ready":"complete"})");
    loop.runUntilIdle();

    ASSERT_TRUE(last);
    ASSERT_TRUE(last->ok) << last->text;
    auto names = snapshotNames();
    ASSERT_EQ(names.size(), 1u);
    const auto path = std::string(WindowInventory::snapshotFolder) + "/" + names[0];
    // Sorted keys, no spaces: the reply as the agent reads it.
    EXPECT_EQ(last->text, R"({"appearance":"light","bytes":7,"front":true,"height":600,"loading":true,)"
                          R"("on_screen":true,"origin":"https://alpha.example",)"
                          R"("page":"{\"ready\":\"complete\"}","path":")" + path +
                              R"(","url":"https://alpha.example/workspace/c/1","visible":true,"width":800})");
    EXPECT_EQ(base::readFile(home.home() / path), "PNGDATA");
    EXPECT_EQ(std::filesystem::status(folder()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_EQ(names[0], "snapshot-" + std::to_string(static_cast<long long>(loop.now().count() * 1000)) + ".png");
}

TEST_F(Inventory, WithoutAKeyWindowTheFocusedViewIsTaken) {
    openPage(alpha);
    auto focused = openPage(alpha);  // the last opened has the focus
    snapshot(std::nullopt);
    EXPECT_TRUE(fakeOf(*windows->pages()[0].view).snapshots.empty());
    EXPECT_EQ(fakeOf(*focused).snapshots.size(), 1u);
}

TEST_F(Inventory, ASilentPageIsReportedAfterThreeSecondsAndItsLateAnswerIgnored) {
    auto view = openPage(alpha);
    snapshot(alpha);
    draw(fakeOf(*view));
    loop.advance(WindowInventory::pageAnswerLimit - base::Seconds(0.1));
    EXPECT_FALSE(last);
    loop.advance(base::Seconds(0.1));
    ASSERT_TRUE(last);
    EXPECT_EQ(base::parseJson(last->text).value()["page"], WindowInventory::pageSilent);
    fakeOf(*view).scripts[0].result.resolve("late");
    loop.runUntilIdle();  // a second answer would fail the test
}

struct PageStateCase {
    const char* name;
    std::function<void(base::Promise<nlohmann::json>&)> answer;
    std::optional<std::string> page;  // the reply's "page", absent when missing
};

class PageState : public Inventory, public testing::WithParamInterface<PageStateCase> {};

TEST_P(PageState, GoesIntoTheReplyAsText) {
    auto view = openPage(alpha);
    snapshot(alpha);
    draw(fakeOf(*view));
    GetParam().answer(fakeOf(*view).scripts.at(0).result);
    loop.runUntilIdle();
    ASSERT_TRUE(last && last->ok);
    auto reply = base::parseJson(last->text).value();
    if (GetParam().page) {
        EXPECT_EQ(reply["page"], *GetParam().page);
        EXPECT_TRUE(base::parseJson(reply["page"].get<std::string>()));
    } else {
        EXPECT_FALSE(reply.contains("page"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PageState,
    testing::Values(
        PageStateCase{"notAString", [](auto& p) { p.resolve(nlohmann::json{{"ready", "complete"}}); }, std::nullopt},
        PageStateCase{"nothing", [](auto& p) { p.resolve(nullptr); }, std::nullopt},
        // The error's text holds quotes and a backslash; the page state stays valid JSON.
        PageStateCase{"scriptError",
                      [](auto& p) { p.reject(std::make_exception_ptr(base::Error("WebView", 1, R"(bad "x" \ y)"))); },
                      R"({"error":"bad \"x\" \\ y"})"},
        PageStateCase{"invalidUtf8Title", [](auto& p) { p.resolve(std::string("{\"title\":\"a\xff\"}")); },
                      "{\"title\":\"a\xef\xbf\xbd\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Inventory, SnapshotsWithinOneMillisecondKeepBothFilesAndTheFolderKeepsTheNewestFive) {
    std::filesystem::create_directories(folder());
    const auto base = static_cast<long long>(loop.now().count() * 1000) - 100;
    for (int i = 0; i < 6; ++i) std::ofstream(folder() / ("snapshot-" + std::to_string(base + i) + ".png")) << "old";
    std::ofstream(folder() / "notes.txt") << "mine";

    auto view = openPage(alpha);
    std::vector<std::string> paths;
    for (int i = 0; i < 2; ++i) {
        snapshot(alpha);
        draw(fakeOf(*view), "PNG" + std::to_string(i));
        fakeOf(*view).scripts.back().result.resolve(nullptr);
        loop.runUntilIdle();
        ASSERT_TRUE(last && last->ok);
        paths.push_back(base::parseJson(last->text).value()["path"]);
    }
    EXPECT_NE(paths[0], paths[1]);
    EXPECT_EQ(base::readFile(home.home() / paths[0]), "PNG0");
    EXPECT_EQ(base::readFile(home.home() / paths[1]), "PNG1");
    auto names = snapshotNames();
    EXPECT_EQ(names.size(), 6u);  // the newest five and the file that is not a snapshot
    EXPECT_EQ(names.back(), "snapshot-" + std::to_string(base + 101) + ".png");
    EXPECT_EQ(names.front(), "notes.txt");
    EXPECT_EQ(names[1], "snapshot-" + std::to_string(base + 3) + ".png");
}

TEST_F(Inventory, ASaveThatFailsIsReported) {
    std::filesystem::create_directories(home.home() / "Library" / "Application Support");
    std::ofstream(home.home() / "Library" / "Application Support" / "TernHollow") << "a file in the way";
    auto view = openPage(alpha);
    snapshot(alpha);
    draw(fakeOf(*view));
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->ok);
    EXPECT_THAT(last->text, testing::StartsWith("Could not save snapshot: "));
}

TEST_F(Inventory, AWindowClosedWhileThePictureIsTakenFailsTheSnapshot) {
    auto view = openPage(alpha);
    snapshot(alpha);
    auto pending = fakeOf(*view).snapshots.front();
    windowOf(*view).userClose();
    loop.runUntilIdle();
    pending.resolve(platform::Snapshot{"PNG", 1, 1});
    loop.runUntilIdle();
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->ok);
    EXPECT_FALSE(std::filesystem::exists(folder()));
}

class Readiness : public Inventory {
protected:
    // Asks whether a restart may happen; the answer lands in `readiness` whenever it comes.
    std::optional<bool> ask() {
        readiness.reset();
        auto answers = std::make_shared<int>(0);
        windows->canRestartForUpdate([answers, this](bool ready) {
            EXPECT_EQ(++*answers, 1) << "answered twice";
            readiness = ready;
        });
        loop.runUntilIdle();
        return readiness;
    }
    void openConsent() {
        windows->microphoneConsent().pending.emplace(windows->pages()[0].view.get(),
                                                     voice::MicrophoneConsent::Pending(url(alpha)));
    }
    void answer(const std::shared_ptr<workspace::WorkspaceWebView>& view, nlohmann::json value) {
        auto& scripts = fakeOf(*view).scripts;
        ASSERT_EQ(scripts.size(), 1u);
        EXPECT_EQ(scripts[0].source, WindowInventory::reloadGuardScript);
        scripts[0].result.resolve(std::move(value));
        loop.runUntilIdle();
    }

    std::optional<bool> readiness;
};

TEST_F(Readiness, WithNoWindowsAndNoConsentRequestTheAnswerIsYesAtOnce) { EXPECT_EQ(ask(), true); }

TEST_F(Readiness, AnOpenConsentRequestSaysNoWithoutAskingThePages) {
    auto view = openPage(alpha);
    openConsent();
    EXPECT_EQ(ask(), false);
    EXPECT_TRUE(fakeOf(*view).scripts.empty());
}

TEST_F(Readiness, EveryPageAndAuxiliaryMustAnswerTrue) {
    auto a = openPage(alpha);
    auto b = openPage(beta);
    auto child = windows->open(std::nullopt, url(alpha), std::nullopt, false, a);
    ask();
    answer(a, true);
    answer(child, true);
    EXPECT_FALSE(readiness);
    answer(b, true);
    EXPECT_EQ(readiness, true);
}

struct GuardCase {
    const char* name;
    std::function<void(base::Promise<nlohmann::json>&)> answer;
};

class ReloadGuard : public Readiness, public testing::WithParamInterface<GuardCase> {};

TEST_P(ReloadGuard, OneBusyOrFailingPageSaysNoAtOnce) {
    auto a = openPage(alpha);
    auto b = openPage(beta);
    ask();
    GetParam().answer(fakeOf(*a).scripts.at(0).result);
    loop.runUntilIdle();
    EXPECT_EQ(readiness, false);
    answer(b, true);  // later answers change nothing
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReloadGuard,
    testing::Values(GuardCase{"busy", [](auto& p) { p.resolve(false); }},
                    GuardCase{"notABoolean", [](auto& p) { p.resolve("true"); }},
                    GuardCase{"nothing", [](auto& p) { p.resolve(nullptr); }},
                    GuardCase{"error", [](auto& p) { p.reject(std::make_exception_ptr(base::Error("WebView", 1, "x"))); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Readiness, APageThatDoesNotAnswerWithinThreeSecondsSaysNo) {
    openPage(alpha);
    ask();
    loop.advance(WindowInventory::pageAnswerLimit - base::Seconds(0.1));
    EXPECT_FALSE(readiness);
    loop.advance(base::Seconds(0.1));
    EXPECT_EQ(readiness, false);
}

TEST_F(Readiness, AConsentRequestOpenedWhileThePagesAnswerSaysNo) {
    auto a = openPage(alpha);
    ask();
    openConsent();
    answer(a, true);
    EXPECT_EQ(readiness, false);
}

}  // namespace
