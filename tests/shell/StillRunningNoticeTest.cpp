/*
 * Covers the notification telling the user that the application goes on running after its last
 * window closes. The first test drives the notice alone with counting hooks; the second goes
 * through the whole delegate with real closes and clicks. Showing a window arms the notice and the
 * last close sends it, once. Its text depends on whether the computer is paired at that moment.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BuildSettings.h"
#include "shell/ShellFixture.h"
#include "shell/StillRunningNotice.h"

namespace {

using shell::StillRunningNotice;
using testing_support::url;

const std::string alpha = "https://alpha.example";

// A comparable copy of the parts of a notification that the user sees or clicks.
struct Shown {
    std::string id, title, body;
    std::vector<std::pair<std::string, std::string>> buttons;  // (action id, label)
    bool operator==(const Shown&) const = default;
};

Shown shown(const platform::Notification& notification) {
    Shown s{notification.id, notification.title, notification.body, {}};
    for (const auto& button : notification.buttons) s.buttons.emplace_back(button.id, button.label);
    return s;
}

// Everything but the body is the same in both states, so only the body is passed in.
Shown expected(const char* body) {
    return {"still-running", "Quillon is still running", body,
            {{"still-running-open", "Open Quillon"}, {"still-running-quit", "Quit Quillon"}}};
}

TEST(StillRunningNotice, SentWhenTheLastWindowClosesAndNotAgainUntilAWindowShowed) {
    testing_support::FakeApplication app;
    bool paired = false;
    int opens = 0, quits = 0;
    // Held by pointer so that the test can destroy it while the application, with its
    // notifications, lives on.
    auto notice = std::make_unique<StillRunningNotice>(
        app, StillRunningNotice::Hooks{[&] { return paired; }, [&] { ++opens; }, [&] { ++quits; }});

    notice->lastWindowClosed();
    EXPECT_TRUE(app.notifications.empty()) << "no window has shown yet";
    notice->windowShown();
    notice->lastWindowClosed();
    // The first close used up the notice, so this one must send nothing.
    notice->lastWindowClosed();
    ASSERT_EQ(app.notifications.size(), 1u);
    EXPECT_EQ(shown(app.notifications[0]), expected("It checks for updates in the background."));

    paired = true;
    notice->windowShown();
    // Showing is a state and not a count: after two calls, one close is enough.
    notice->windowShown();
    notice->lastWindowClosed();
    ASSERT_EQ(app.notifications.size(), 2u);
    EXPECT_EQ(shown(app.notifications[1]), expected("Commands from your account can still run on this computer."));

    EXPECT_TRUE(app.clickNotification("Open Quillon"));
    EXPECT_TRUE(app.clickNotification("Quit Quillon"));
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(quits, 1);
    // A notification still on screen outlives the application's objects; its buttons then do nothing.
    notice.reset();
    // The click still finds the button, hence true, but the quit count stays at 1.
    EXPECT_TRUE(app.clickNotification("Quit Quillon"));
    EXPECT_EQ(quits, 1);
}

class Notice : public shell_test::ShellFixture {};

TEST_F(Notice, ClosingTheLastWindowSaysTheApplicationRunsAndItsButtonsReopenAndQuit) {
    http.handler = [](const platform::HttpRequest& request) -> std::optional<platform::HttpResponse> {
        // Answers the update check with a 404 and gives no answer for other addresses.
        if (request.url != build::updateManifestUrl) return std::nullopt;
        return platform::HttpResponse{404, {}, {}, {}, {}};
    };
    launchWithWindow(alpha);
    ASSERT_TRUE(app->press(platform::Shortcut{"n"}));
    ASSERT_EQ(app->windows().size(), 2u);

    app->windows()[1]->userClose();
    EXPECT_TRUE(app->notifications.empty()) << "a window is still open";
    app->windows()[0]->userClose();
    ASSERT_EQ(app->notifications.size(), 1u);
    EXPECT_EQ(shown(app->notifications[0]), expected("It checks for updates in the background."));
    loop.runUntilIdle();  // the closed windows go

    ASSERT_TRUE(app->clickNotification("Open Quillon"));
    // The closed windows are gone by now, so the single window is the one the button opened.
    ASSERT_EQ(app->windows().size(), 1u);
    EXPECT_TRUE(app->windows()[0]->active);

    // Paired, the text names the commands that can still arrive.
    std::optional<std::optional<std::string>> answer;
    delegate->workspace().connectLocal(url(alpha), "qln_ag_abcdefghijklmnopqrstu",
                                       [&](std::optional<std::string> error) { answer = error; });
    loop.runUntil([&] { return answer.has_value(); });
    // The outer optional says that the callback ran, the inner one carries its error; set outside
    // and empty inside means the connection succeeded.
    ASSERT_EQ(answer, std::optional<std::optional<std::string>>(std::optional<std::string>()));
    app->windows()[0]->userClose();
    ASSERT_EQ(app->notifications.size(), 2u);
    EXPECT_EQ(app->notifications[1].body, "Commands from your account can still run on this computer.");

    ASSERT_TRUE(app->clickNotification("Quit Quillon"));
    // The fake only counts the termination, so the test goes on and lets the loop finish.
    EXPECT_EQ(app->terminations, 1);
    loop.runUntilIdle();
}

}  // namespace
