/*
 * Takes the window manager through a launch, its work and its end on fake windows, dialogs and web
 * views. A typical case saves stacks, builds the manager with make(), lets it adopt the launch
 * arguments and restore, then reads the result from the fakes and from the settings store. The
 * store carries the stacks, the selection and the window list from one launch to the next, so what
 * is written there matters as much as what is on screen. Work that is put off, such as dropping a
 * closed window, happens when the manual loop runs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "WindowsFixture.h"
#include "BuildSettings.h"
#include "support/FakeHttpClient.h"
#include "support/FakeNetworkPathMonitor.h"
#include "support/FakeTcpReachability.h"
#include "diagnostics/NativeDiagnostics.h"
#include "voice/MicrophoneConsent.h"
#include "workspace/PageBridge.h"

namespace {

using testing::ElementsAre;
using workspace::SavedStackWindow;
using workspace::WorkspaceWindows;
using namespace workspace_test;

const std::string alpha = "https://alpha.example";
const std::string beta = "https://beta.example";

// --- Launch arguments ------------------------------------------------------------------------------

struct AdoptCase {
    // Shown as the end of the test's name, which allows letters, digits and underscores and must
    // differ between cases.
    const char* name;
    std::vector<std::string> arguments;
    std::optional<std::string> added;  // the stack saved and selected besides the default stack
    // Set when the launch names the try-out origin, which starts a trial session and leaves the
    // saved stacks as they were.
    bool trialSession = false;
    bool activate = false;
};

class Adopt : public WindowsFixture, public testing::WithParamInterface<AdoptCase> {};

TEST_P(Adopt, TakesTheOriginAndActivationFlagsOfTheLaunch) {
    auto windows = make();
    // The list starts with the program's name, as a process receives it; the case's own arguments
    // follow.
    std::vector<std::string> arguments{"TernHollowCompanion"};
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    windows->adopt(arguments);

    std::vector<std::string> stacks;
    for (const auto& stack : windows->store().entries()) stacks.push_back(stack.url.string());
    std::vector<std::string> expected{workspace::SavedStacks::defaultStack().url.string()};
    if (GetParam().added) expected.push_back(*GetParam().added);
    EXPECT_EQ(stacks, expected);
    // The last expected entry is the added stack if there is one, otherwise the default stack, so
    // this covers both outcomes of the selection.
    EXPECT_EQ(windows->store().selected(), url(expected.back()));
    EXPECT_EQ(windows->trialSession().has_value(), GetParam().trialSession);
    EXPECT_EQ(windows->activateOnResume(), GetParam().activate);
}

// The host is lower-cased and the port kept in "stack". An origin flag at the very end has no
// value and is ignored, while the activation flag before it still counts. Plain http and the
// marketing host add nothing, and of two origins the first wins, with flags after them still read.
INSTANTIATE_TEST_SUITE_P(
    Cases, Adopt,
    testing::Values(AdoptCase{"stack", {"--ternhollow-origin", "https://Stack.Example:8443"}, "https://stack.example:8443"},
                    AdoptCase{"trial", {"--ternhollow-origin", std::string(build::trialOrigin)}, {}, true},
                    AdoptCase{"lastArgument", {"--ternhollow-activate", "--ternhollow-origin"}, {}, false, true},
                    AdoptCase{"notHttps", {"--ternhollow-origin", "http://stack.example"}, {}},
                    AdoptCase{"marketingHost", {"--ternhollow-origin", "https://www.quillon.example"}, {}},
                    AdoptCase{"firstOccurrenceCounts",
                              {"--ternhollow-origin", "https://one.example", "--ternhollow-origin", "https://two.example",
                               "--ternhollow-activate"},
                              "https://one.example", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowsFixture, AdoptStartsTheRunRecordAndFinishingRecordsACleanExit) {
    auto windows = make();
    windows->adopt({"TernHollowCompanion"});
    // The record is marked not clean for as long as the run lasts, so a launch that never reaches
    // finishDiagnostics leaves false behind. A missing record gives a null JSON value here, which
    // equals neither false nor true, and the check fails instead of throwing.
    EXPECT_EQ(defaults.object(diagnostics::NativeDiagnostics::runKey).value_or(nlohmann::json())["clean"], false);
    windows->finishDiagnostics();
    EXPECT_EQ(defaults.object(diagnostics::NativeDiagnostics::runKey).value_or(nlohmann::json())["clean"], true);
}

// --- Restoring -------------------------------------------------------------------------------------

TEST_F(WindowsFixture, RestoreReopensTheSavedWindowsInOrderWithoutActivatingOrSaving) {
    saveStacks({alpha, beta});
    // The windows are listed in the opposite order to the stacks, so the checks below can tell
    // which of the two orders the restore follows.
    saveWindows({{url(beta), url(beta + "/workspace/b")}, {url(alpha), url(alpha + "/workspace/a")}});
    auto windows = make();
    windows->adopt({"TernHollowCompanion"});
    windows->restore();

    ASSERT_EQ(app.windows().size(), 2u);
    EXPECT_THAT(view(0).loadedUrls, ElementsAre(beta + "/workspace/b"));
    EXPECT_THAT(view(1).loadedUrls, ElementsAre(alpha + "/workspace/a"));
    EXPECT_TRUE(window(0).shown && window(1).shown);
    // Being shown and being presented are counted apart: the windows must appear without being
    // brought to the front.
    EXPECT_EQ(window(0).presents + window(1).presents, 0);
    // The selected stack (the last saved) gets the focus; the selection itself is not rewritten.
    EXPECT_EQ(windows->focusedView()->workspaceOrigin, url(beta));
    EXPECT_EQ(selection(), beta);
    // Pages have not committed yet: the list saved at the end names the stacks' workspace pages.
    EXPECT_EQ(savedWindows(), (std::vector<SavedStackWindow>{{url(beta), url(beta + "/workspace/")},
                                                             {url(alpha), url(alpha + "/workspace/")}}));
}

struct RestoreCase {
    const char* name;
    // An absent list and an empty one mean different things: the first is a first launch, the
    // second a user who closed everything.
    std::optional<std::vector<SavedStackWindow>> saved;  // absent: never saved
    bool activate;
    size_t windows;
    bool presented;  // made the active window, not only shown
};

class RestoreFallback : public WindowsFixture, public testing::WithParamInterface<RestoreCase> {};

TEST_P(RestoreFallback, OnlyAListNeverSavedFallsBackToTheSelectedStack) {
    // Alpha is the one saved stack and so the selected one, which makes its workspace page the
    // fallback.
    saveStacks({alpha});
    if (GetParam().saved) saveWindows(*GetParam().saved);
    auto windows = make();
    std::vector<std::string> arguments{"TernHollowCompanion"};
    if (GetParam().activate) arguments.push_back("--ternhollow-activate");
    windows->adopt(arguments);
    windows->restore();

    ASSERT_EQ(app.windows().size(), GetParam().windows);
    if (GetParam().windows) {
        EXPECT_THAT(view(0).loadedUrls, ElementsAre(alpha + "/workspace/"));
        EXPECT_TRUE(window(0).shown);
        EXPECT_EQ(window(0).presents > 0, GetParam().presented);
    }
}

// The activation flag alone opens nothing when the saved list is empty. In the last case the list
// names beta, which is not among the saved stacks: the entry is dropped, and the list still counts
// as saved, so alpha is not opened instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreFallback,
    testing::Values(RestoreCase{"neverSaved", std::nullopt, false, 1, false},
                    RestoreCase{"neverSavedActivating", std::nullopt, true, 1, true},
                    RestoreCase{"savedEmpty", std::vector<SavedStackWindow>{}, true, 0, false},
                    RestoreCase{"savedButNoLongerRestorable",
                                std::vector<SavedStackWindow>{{url(beta), url(beta + "/workspace/")}}, false, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowsFixture, RestoreDoesNothingWhenAWindowIsOpen) {
    saveStacks({alpha, beta});
    auto windows = make();
    windows->openStack(url(alpha), false, false);
    // Written after openStack, because opening a window saves a list of its own and would replace
    // this entry. A restore that ignored the open window would add beta's as a second one.
    saveWindows({{url(beta), url(beta + "/workspace/")}});
    windows->restore();
    EXPECT_EQ(app.windows().size(), 1u);
}

// --- Opening windows -------------------------------------------------------------------------------

TEST_F(WindowsFixture, OneWindowPerStackUnlessANewOneIsAskedFor) {
    saveStacks({alpha, beta});
    // Stored before any window exists, so the first workspace window can pick up 900 by 700 as its
    // remembered size.
    app.savedSizes[WorkspaceWindows::workspaceAutosaveName] = {900, 700};
    auto windows = make();

    auto first = windows->openStack(url(alpha), false, false);
    EXPECT_EQ(window(0).titleText, "Quillon \u00b7 alpha.example");
    EXPECT_EQ(window(0).autosaveName, WorkspaceWindows::workspaceAutosaveName);
    EXPECT_EQ(window(0).currentSize, (platform::Size{900, 700}));
    EXPECT_EQ(window(0).presents, 0);
    EXPECT_THAT(view(0).loadedUrls, ElementsAre(alpha + "/workspace/"));
    EXPECT_EQ(selection(), alpha);

    windows->openStack(url(beta), false, false);
    EXPECT_EQ(selection(), beta);
    // Asking again for alpha returns the same view. The call still presents its window and moves
    // the selection back from beta.
    EXPECT_EQ(windows->openStack(url(alpha), false, true), first);
    EXPECT_EQ(app.windows().size(), 2u);
    EXPECT_EQ(window(0).presents, 1);
    EXPECT_EQ(view(0).loadedUrls.size(), 1u);  // raised, not reloaded
    EXPECT_EQ(selection(), alpha);
    EXPECT_EQ(windows->focusedView(), first);

    windows->openStack(url(alpha), true, true);
    ASSERT_EQ(app.windows().size(), 3u);
    // Only the first window keeps its size under the autosave name; later ones do not overwrite it.
    EXPECT_EQ(window(1).autosaveName, "");
    EXPECT_EQ(window(2).autosaveName, "");
    // Without the autosave name the window takes the standard page size and not the remembered 900
    // by 700.
    EXPECT_EQ(window(2).currentSize, WorkspaceWindows::pageSize);
    EXPECT_EQ(window(2).presents, 1);
}

TEST_F(WindowsFixture, ASuperVoiceRequestMakesTheSmallWindowThatOpenStackPassesBy) {
    saveStacks({alpha});
    // The super_voice=1 query in the saved address is what makes this a super voice window, so the
    // kind survives a restart without a field of its own.
    saveWindows({{url(alpha), url(alpha + "/workspace/?super_voice=1")}});
    auto windows = make();
    windows->restore();
    ASSERT_EQ(app.windows().size(), 1u);
    EXPECT_EQ(window(0).titleText, "Super voice \u00b7 alpha.example");
    EXPECT_EQ(window(0).currentSize, WorkspaceWindows::superVoiceSize);
    EXPECT_EQ(window(0).minimumSize, WorkspaceWindows::superVoiceMinimumSize);
    EXPECT_EQ(window(0).autosaveName, WorkspaceWindows::superVoiceAutosaveName);
    // The page's own title is ignored here, whereas an ordinary page window follows it.
    view(0).changeTitle("Dictation");
    EXPECT_EQ(window(0).titleText, "Super voice \u00b7 alpha.example");

    auto page = windows->openStack(url(alpha), false, true);
    // The stack does have a window, but a super voice one cannot serve as its page, so a second
    // window opens.
    EXPECT_FALSE(page->isSuperVoice);
    EXPECT_EQ(app.windows().size(), 2u);
}

TEST_F(WindowsFixture, TheTitleFollowsThePage) {
    saveStacks({alpha});
    auto windows = make();
    windows->openStack(url(alpha), false, false);
    view(0).changeTitle("Inbox");
    EXPECT_EQ(window(0).titleText, "Inbox \u00b7 alpha.example");
    // An empty title falls back to the application's name, so the window never begins with a bare
    // separator.
    view(0).changeTitle("");
    EXPECT_EQ(window(0).titleText, "Quillon \u00b7 alpha.example");
}

TEST_F(WindowsFixture, ViewsCarryTheUserAgentAndATryOutSessionKeepsItsOwnData) {
    saveStacks({alpha});
    auto windows = make();
    windows->openStack(url(alpha), false, false);
    windows->openStack(trial(), false, false);
    EXPECT_EQ(view(0).configuration.websiteData, platform::WebsiteData::persistent);
    // The try-out session gets a store that is not kept on disk, apart from the persistent one;
    // the application name and the bridge handlers are the same for both.
    EXPECT_EQ(view(1).configuration.websiteData, platform::WebsiteData::ephemeral);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(view(i).configuration.applicationName, "TernHollowMac/1.2.3");
        EXPECT_EQ(view(i).configuration.bridgeHandlers, workspace::PageBridge::content());
    }
    // A try-out window is not a saved stack's: it neither becomes the selection nor is saved.
    EXPECT_EQ(selection(), alpha);
    EXPECT_EQ(savedWindows().size(), 1u);
}

TEST_F(WindowsFixture, AnAuxiliaryWindowMayOnlyPairAndIsNeverSaved) {
    saveStacks({alpha, beta});
    auto windows = make();
    auto page = windows->openStack(url(alpha), false, false);
    windows->openStack(url(beta), false, false);
    // Passing the page as the last argument makes it the opener, and the checks below find the new
    // view among the children its engine created.
    auto child = windows->open(std::nullopt, url(alpha), std::nullopt, true, page);

    EXPECT_TRUE(child->isAuxiliary);
    EXPECT_EQ(child->opener.lock(), page);
    ASSERT_EQ(fakeOf(*page).children.size(), 1u);
    EXPECT_EQ(&child->view(), fakeOf(*page).children[0].get());
    EXPECT_EQ(fakeOf(*child).configuration.bridgeHandlers, workspace::PageBridge::connectOnly());
    EXPECT_EQ(windows->auxiliaries().size(), 1u);
    EXPECT_EQ(windows->pages().size(), 2u);
    // Beta was opened last as a page and keeps both the selection and the focus; an auxiliary
    // window takes neither.
    EXPECT_EQ(selection(), beta);
    EXPECT_EQ(windows->focusedView()->workspaceOrigin, url(beta));

    // Its title names the host it shows, which may leave the stack (a sign-in page).
    fakeOf(*child).currentUrl = "https://login.example/start";
    fakeOf(*child).changeTitle("Sign in");
    EXPECT_EQ(app.lastWindow()->titleText, "Sign in \u00b7 login.example");
    fakeOf(*child).completeLoad("https://login.example/done");
    // The finished load in the child adds no entry: the two listed windows are the pages of alpha
    // and beta.
    EXPECT_EQ(savedWindows().size(), 2u);

    // Closing the page closes the windows its page opened.
    window(0).userClose();
    loop.runUntilIdle();
    EXPECT_TRUE(windows->auxiliaries().empty());
    EXPECT_EQ(app.windows().size(), 1u);
}

// --- The saved window list ---------------------------------------------------------------------------

TEST_F(WindowsFixture, TheSavedListNamesEachPageOrItsStacksWorkspacePage) {
    saveStacks({alpha, beta});
    auto windows = make();
    windows->openStack(url(alpha), false, false);
    windows->openStack(url(beta), false, false);
    view(0).completeLoad(alpha + "/workspace/session/1");
    // This page is on another host, so its address is not saved; the list names beta's workspace
    // page in its place and the next launch starts inside the stack.
    view(1).completeLoad("https://elsewhere.example/page");
    EXPECT_EQ(savedWindows(), (std::vector<SavedStackWindow>{{url(alpha), url(alpha + "/workspace/session/1")},
                                                             {url(beta), url(beta + "/workspace/")}}));
}

TEST_F(WindowsFixture, ClosingAPageWindowForgetsItAndItsFocus) {
    saveStacks({alpha, beta});
    auto windows = make();
    windows->openStack(url(alpha), false, false);
    windows->openStack(url(beta), false, false);
    window(1).userClose();
    loop.runUntilIdle();
    EXPECT_EQ(windows->pages().size(), 1u);
    // The focus is cleared and does not move to alpha's window, although that one is still open.
    EXPECT_EQ(windows->focusedView(), nullptr);
    EXPECT_EQ(savedWindows(), (std::vector<SavedStackWindow>{{url(alpha), url(alpha + "/workspace/")}}));
    // The closed view is stopped exactly once, so its page does not go on working after its window
    // has gone.
    EXPECT_EQ(view(1).stops, 1);

    // After the last one closes the empty list is saved, so the next launch opens nothing.
    window(0).userClose();
    loop.runUntilIdle();
    EXPECT_TRUE(savedWindows().empty());
    // The key must still exist with an empty list, because an absent key would make the next
    // launch open the selected stack.
    EXPECT_TRUE(defaults.value(std::string(workspace::SavedStacks::windowsKey)));
}

TEST_F(WindowsFixture, ResumeArgumentsSaveTheListAndAskForActivationOnlyWhenFrontmost) {
    saveStacks({alpha});
    auto windows = make();
    windows->openStack(url(alpha), false, false);
    // The list that openStack saved is removed first, so finding one afterwards proves that
    // resumeArguments wrote it.
    defaults.remove(std::string(workspace::SavedStacks::windowsKey));
    EXPECT_TRUE(windows->resumeArguments().empty());
    EXPECT_EQ(savedWindows().size(), 1u);

    // Only now is the window active, so the next launch is asked to come to the front; before this
    // the arguments were empty.
    window(0).present();
    defaults.remove(std::string(workspace::SavedStacks::windowsKey));
    EXPECT_THAT(windows->resumeArguments(), ElementsAre("--ternhollow-activate"));
    EXPECT_EQ(savedWindows().size(), 1u);
}

TEST_F(WindowsFixture, TerminatingRefusesOpenConsentAndKeepsEveryWindowInTheList) {
    saveStacks({alpha, beta});
    auto windows = make();
    auto page = windows->openStack(url(alpha), false, false);
    windows->openStack(url(beta), false, false);

    std::vector<bool> answers;
    int dismissed = 0;
    // The request is put into the pending map by hand, keyed by the page's view, as if a consent
    // dialog were open for it. It carries one reply to be answered and a cancel callback that
    // would dismiss the dialog.
    voice::MicrophoneConsent::Pending request(url(alpha));
    request.replies.push_back([&](bool allowed) { answers.push_back(allowed); });
    request.cancel = [&] { ++dismissed; };
    windows->microphoneConsent().pending.emplace(page.get(), std::move(request));

    windows->setTerminating(true);
    // The refusal comes during setTerminating itself, before the loop runs, so a waiting page has
    // its answer even if no further turn follows.
    EXPECT_THAT(answers, ElementsAre(false));
    EXPECT_EQ(dismissed, 1);
    EXPECT_TRUE(windows->microphoneConsent().pending.empty());

    // Windows closing as the application goes stay listed, so the saved list stays whole.
    window(0).close();
    window(1).close();
    loop.runUntilIdle();
    EXPECT_EQ(windows->pages().size(), 2u);
    EXPECT_EQ(savedWindows().size(), 2u);
}

TEST_F(WindowsFixture, ClosingAPageEndsItsConsentRequestRefused) {
    saveStacks({alpha});
    auto windows = make();
    auto page = windows->openStack(url(alpha), false, false);
    std::vector<bool> answers;
    voice::MicrophoneConsent::Pending request(url(alpha));
    request.replies.push_back([&](bool allowed) { answers.push_back(allowed); });
    windows->microphoneConsent().pending.emplace(page.get(), std::move(request));
    // The reply is given during the closing, without a turn of the loop. This request sets no
    // cancel callback and is refused all the same.
    window(0).userClose();
    EXPECT_THAT(answers, ElementsAre(false));
}

// --- Menu actions ----------------------------------------------------------------------------------

TEST_F(WindowsFixture, ShowRaisesTheCurrentPageOrOpensTheStackOrWelcomes) {
    auto windows = make();
    // With no stack saved there is nothing to open, so a welcome dialog appears instead of a
    // window.
    windows->show();
    ASSERT_EQ(dialogs.open.size(), 1u);
    EXPECT_EQ(dialogs.last()->alert->message, "Welcome to Quillon");
    // A second request while the welcome dialog is open does not stack another one.
    windows->show();
    EXPECT_EQ(dialogs.open.size(), 1u);
    dialogs.press("Not now");
    loop.runUntilIdle();
    EXPECT_TRUE(app.windows().empty());

    saveStacks({alpha});
    // A new manager is built after the stack is saved, which puts the second half of the test in
    // the position of a later launch.
    windows = make();
    windows->show();
    ASSERT_EQ(app.windows().size(), 1u);
    EXPECT_EQ(window(0).presents, 1);
    // The window is made inactive so that the next show has something to do; the count going from
    // 1 to 2 proves that it was raised and not opened again.
    window(0).setActive(false);
    windows->show();
    EXPECT_EQ(window(0).presents, 2);
    EXPECT_EQ(app.windows().size(), 1u);
}

TEST_F(WindowsFixture, NewWindowAndReloadActOnTheCurrentPage) {
    saveStacks({alpha, beta});
    auto windows = make();
    // With no window open this must simply return, without needing a current page.
    windows->reload();  // nothing to reload
    windows->openStack(url(alpha), false, false);
    window(0).present();
    windows->openStack(url(beta), false, false);  // alpha's window stays key, but beta's view is the focused one
    windows->reload();
    // The reload follows the focused view, beta's, and not the window that is key. The new window
    // below is opened on beta for the same reason.
    EXPECT_EQ(view(1).reloads, 1);
    windows->newWindow();
    ASSERT_EQ(app.windows().size(), 3u);
    EXPECT_THAT(view(2).loadedUrls, ElementsAre(beta + "/workspace/"));
    EXPECT_EQ(window(2).presents, 1);
}

// --- Session links ---------------------------------------------------------------------------------

TEST_F(WindowsFixture, ASessionLinkOnAnUnsavedStackIsRefused) {
    saveStacks({alpha});
    auto windows = make();
    windows->openSessionLink("quillon://session/0123456789ab?origin=https://beta.example");
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].message, "Quillon can’t open this link");
    EXPECT_EQ(dialogs.shown[0].informative,
              "quillon://session/0123456789ab?origin=https://beta.example is not a conversation on a saved stack.");
    // The refusal is a dialog alone: not even the saved stack's window opens in place of the one
    // asked for.
    EXPECT_TRUE(app.windows().empty());
}

TEST_F(WindowsFixture, ASessionLinkIsHandedToTheStacksPageOrLoadedWhenThePageCannotFollow) {
    saveStacks({alpha});
    auto windows = make();
    const std::string session = alpha + "/workspace/?session=0123456789ab";

    // No window of the stack: one opens on the session page.
    windows->openSessionLink("quillon://session/0123456789ab");
    ASSERT_EQ(app.windows().size(), 1u);
    EXPECT_THAT(view(0).loadedUrls, ElementsAre(session));

    // With a window, its page is asked first and opens the session itself.
    windows->openSessionLink("quillon://session/0123456789ab");
    ASSERT_EQ(view(0).scripts.size(), 1u);
    // The script receives the full https address built from the selected stack and the id, not the
    // quillon link itself.
    EXPECT_EQ(view(0).scripts[0].arguments, (nlohmann::json{{"href", session}}));
    view(0).scripts[0].result.resolve(true);
    loop.runUntilIdle();
    EXPECT_EQ(view(0).loadedUrls.size(), 1u);

    // A page that declines, or fails, gets the session page loaded.
    windows->openSessionLink("quillon://session/0123456789ab");
    // Each request adds a script, so index 1 belongs to this link and index 2 to the next. Both
    // are settled before the loop runs, and each must lead to a load of its own.
    view(0).scripts[1].result.resolve(false);
    windows->openSessionLink("quillon://session/0123456789ab");
    view(0).scripts[2].result.reject(base::Error("WebView", 1, "no globals"));
    loop.runUntilIdle();
    // Three loads in total: the window's opening, the page that declined and the script that
    // failed. The page that answered true added none.
    EXPECT_THAT(view(0).loadedUrls, ElementsAre(session, session, session));
    EXPECT_EQ(app.windows().size(), 1u);
}

}  // namespace

namespace {

using namespace workspace_test;

// --- Diagnostics through the bridge ----------------------------------------------------------------

TEST_F(WindowsFixture, AConnectivityRequestIsAnsweredWithTheProbesReport) {
    // The sockets and the HTTP client are passed to the manager by address, so they are declared
    // before it and outlive it.
    testing_support::FakeTcpReachability sockets;
    // The interface index 4 is given nowhere else, so an attempt that carries it must have looked
    // up "wlan0" by name.
    sockets.interfaces = {{"wlan0", 4}};
    sockets.answers = {{std::string(build::connectivityResolvers[0]), testing_support::FakeTcpReachability::Answer::connected}};
    testing_support::FakeHttpClient http;
    http.handler = [](const platform::HttpRequest&) {
        platform::HttpResponse response;
        response.status = 200;
        return response;
    };
    // The path lists loopback before Wi-Fi, so taking the first interface without looking at its
    // kind would choose the wrong one.
    const platform::NetworkPath path{platform::NetworkPathStatus::satisfied,
                                     {{"lo", platform::NetworkInterfaceKind::loopback},
                                      {"wlan0", platform::NetworkInterfaceKind::wifi}}};

    saveStacks({alpha});
    // Built directly and not with make(), because this test supplies its own network path monitor
    // and probes.
    auto windows = std::make_shared<WorkspaceWindows>(
        "1.2.3", defaults,
        WorkspaceWindows::Platform{app, dialogs, views, {}, nullptr, nullptr,
                                   [path] { return std::make_unique<testing_support::FakeNetworkPathMonitor>(path); },
                                   {.sockets = &sockets, .http = &http}});
    windows->openStack(url(alpha), false, true);
    view(0).completeLoad(alpha + "/workspace/");
    loop.runUntilIdle();  // the start-up watch has its network path
    // The returned answer is filled in later: the probes run on the loop, so it is checked after
    // runUntilIdle. Whether it was answered is asserted before the result is read.
    auto answer = view(0).post({"ternhollowDiagnostics", {{"action", "connectivity"}}, true, alpha + "/workspace/",
                                platform::SecurityOrigin{"https", "alpha.example", 0}});
    ASSERT_TRUE(answer);
    loop.runUntilIdle();
    ASSERT_TRUE(answer->answered);
    ASSERT_TRUE(answer->result) << answer->error;
    EXPECT_EQ((*answer->result)["state"], "completed");
    EXPECT_EQ((*answer->result)["routed"], (nlohmann::json{{"state", "completed"}, {"ok", true}}));
    EXPECT_EQ((*answer->result)["server"]["status"], 200);
    ASSERT_EQ(sockets.attempts.size(), 4u);
    // The third of the four attempts is the one tied to a particular interface.
    EXPECT_EQ(sockets.attempts[2].interfaceIndex, 4u) << "the start-up watch's Wi-Fi interface";
    // The server probe asks the stack that sent the message, and the 200 in the report is the
    // status given by the handler above.
    EXPECT_EQ(http.exchanges.at(0)->request.url, alpha + "/api/version");
    // The page took part in the run.
    auto origins = defaults.object(diagnostics::NativeDiagnostics::runKey).value_or(nlohmann::json())["origins"];
    // Loading alpha's page is enough to list its origin in the run record, once and without a
    // path.
    EXPECT_EQ(origins, (nlohmann::json{alpha}));
}

}  // namespace
