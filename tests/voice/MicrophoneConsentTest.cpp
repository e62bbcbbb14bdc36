/*
 * Tests how a page's microphone request is decided, asked about, remembered and ended. The
 * controller either answers at once or opens a sheet on the window and keeps the request in
 * `pending`, keyed by the asking page. A button, a dismissal, the expiry, a cancel or a reset then
 * ends it and answers its replies. The fixture records the answers in order as pairs of page and
 * decision, while fake dialogs, a manual clock and a defaults file in a temporary home show the
 * sheets, the timers and what was stored.
 */
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/Defaults.h"
#include "support/FakeDialogs.h"
#include "support/FakeWindow.h"
#include "support/ManualLoop.h"
#include "support/TempHome.h"
#include "voice/MicrophoneConsent.h"
#include "workspace/SavedStacks.h"
#include "workspace/WorkspaceAddress.h"
#include "support/TestUrl.h"

namespace {

using nlohmann::json;
using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::FakeDialogs;
using testing_support::FakeWindow;
using testing_support::ManualLoop;
using testing_support::TempHome;
using voice::MicrophoneConsent;

using testing_support::url;

const base::Url& trial() { return workspace::WorkspaceAddress::trialOrigin(); }

class Consent : public testing::Test {
protected:
    Consent() {
        stacks_.add(url("https://a.example"));
        stacks_.add(url("https://b.example"));
    }

    // Opens a request for `owner` as the consent sheet would leave it: waiting, with a sheet to
    // dismiss and an expiry timer.
    void open(const void* owner, const base::Url& origin) {
        // The request goes straight into `pending`, past the controller's checks and without a
        // dialog, so `dismissed_` shows whether the controller ran the cancel callback.
        MicrophoneConsent::Pending request(origin);
        request.replies.push_back([this, owner](bool allowed) { answers_.emplace_back(owner, allowed); });
        request.cancel = [this, owner] { dismissed_.push_back(owner); };
        // The callback is empty because these tests only count whether the timer is still pending;
        // nothing would end the request when it ran out.
        request.timer = loop_.after(MicrophoneConsent::defaultTimeout, [] {});
        consent_.pending.emplace(owner, std::move(request));
    }

    // Asks through the controller as a page would; the answers land in `answers_`.
    void ask(const void* owner, const base::Url& origin, platform::Window* window = nullptr,
             std::function<bool()> valid = [] { return true; }) {
        // A null window is replaced by windowA_ here, so a test about a missing window has to call
        // request() itself.
        consent_.request(owner, origin, window ? window : &windowA_, std::move(valid),
                         [this, owner](bool allowed) { answers_.emplace_back(owner, allowed); });
    }

    // Gives nothing when no decisions were written, which is different from the empty object that
    // a reset leaves behind.
    std::optional<json> stored() { return defaults_.object(MicrophoneConsent::decisionsKey); }

    // Each part is built from ones above it: the defaults need the home folder, the stacks need
    // the defaults, and the controller needs the stacks and dialogs. Destruction runs the other
    // way, so the controller goes while everything it may call is still alive.
    ManualLoop loop_;
    TempHome home_;
    base::Defaults defaults_{home_.configHome() / "Quillon" / "defaults.json"};
    workspace::SavedStacks stacks_{defaults_};
    FakeDialogs dialogs_;
    FakeWindow windowA_, windowB_;
    // Before the controller, which may still dismiss sheets as it goes.
    std::vector<std::pair<const void*, bool>> answers_;
    std::vector<const void*> dismissed_;
    MicrophoneConsent consent_{stacks_, &dialogs_};
    // Only the addresses are used, as the identities of three pages; the values are never read.
    int pageA = 0, pageB = 0, pageC = 0;
};

using Answer = std::pair<const void*, bool>;

TEST_F(Consent, RequestsDecidedWithoutASheet) {
    // One row is one request. `window`, `valid` and `system` are the three conditions that must
    // hold besides a stored true for a saved stack.
    struct Case {
        const char* name;
        std::string origin;
        json decisions;
        bool window;
        bool valid;
        bool system;
        bool expected;
    };
    // Both origins are stored as allowed, so a row that uses this and expects false is refused for
    // the one condition it changes and not for a missing decision.
    const json allowedEverywhere = {{"https://a.example", true}, {"https://unsaved.example", true}};
    const Case cases[] = {
        {"stored allowance", "https://a.example", allowedEverywhere, true, true, true, true},
        {"stored refusal", "https://a.example", {{"https://a.example", false}}, true, true, true, false},
        {"not a saved stack, though stored", "https://unsaved.example", allowedEverywhere, true, true, true, false},
        {"no window, though stored", "https://a.example", allowedEverywhere, false, true, true, false},
        {"the page moved on", "https://a.example", allowedEverywhere, true, false, true, false},
        {"the system refuses", "https://a.example", allowedEverywhere, true, true, false, false},
        {"the system refuses an undecided stack", "https://b.example", json::object(), true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answers_.clear();
        defaults_.set(MicrophoneConsent::decisionsKey, c.decisions);
        consent_.systemAllowsRequest = [&c] { return c.system; };
        // Called directly because ask() would put windowA_ in place of the null window.
        consent_.request(&pageA, url(c.origin), c.window ? &windowA_ : nullptr, [&c] { return c.valid; },
                         [this](bool allowed) { answers_.emplace_back(&pageA, allowed); });
        // The answer is there as soon as request() returns, without a turn of the loop.
        EXPECT_THAT(answers_, ElementsAre(Answer(&pageA, c.expected)));
        EXPECT_THAT(dialogs_.shown, IsEmpty());
        EXPECT_THAT(consent_.pending, IsEmpty());
        EXPECT_EQ(stored(), c.decisions);  // nothing written
    }
}

TEST_F(Consent, ASavedStackIsAskedOnItsWindowAndTheAnswerIsRemembered) {
    ask(&pageA, url("https://a.example"));
    ASSERT_EQ(dialogs_.open.size(), 1u);
    EXPECT_EQ(dialogs_.openOn(windowA_), 1);
    const auto& sheet = *dialogs_.last()->alert;
    EXPECT_EQ(sheet.message, "Allow microphone for this stack?");
    EXPECT_EQ(sheet.informative,
              "https://a.example\n\nRemember this choice on this computer across reloads and app updates. Recording "
              "starts only when you start the microphone. System microphone access is also required. Change this "
              "later with Reset Microphone Permission for This Stack in the Quillon menu. This request expires "
              "after one minute.");
    EXPECT_THAT(sheet.buttons, ElementsAre("Allow and Remember", "Don\u2019t Allow"));
    // Opening the sheet answers nothing; the reply waits in `pending` until the sheet ends.
    EXPECT_TRUE(answers_.empty());
    EXPECT_EQ(consent_.pending.size(), 1u);

    ASSERT_TRUE(dialogs_.press("Allow and Remember"));
    EXPECT_THAT(answers_, ElementsAre(Answer(&pageA, true)));
    EXPECT_THAT(consent_.pending, IsEmpty());
    // The answer also cancels the expiry; a timer left over could end a later request of the same
    // page.
    EXPECT_EQ(loop_.pendingTimers(), 0u);
    // Decisions are kept by origin and not by page, which is why pageB gets the same answer below.
    EXPECT_EQ(stored(), (json{{"https://a.example", true}}));
    EXPECT_TRUE(consent_.allows(url("https://a.example")));

    // A controller made anew (the next launch) still knows, and asks nothing.
    MicrophoneConsent later(stacks_, &dialogs_);
    later.request(&pageB, url("https://a.example"), &windowB_, [] { return true; },
                  [this](bool allowed) { answers_.emplace_back(&pageB, allowed); });
    EXPECT_EQ(answers_.back(), Answer(&pageB, true));
    // `shown` counts sheets that were ever opened and `open` those still up, so 1 here means the
    // second controller opened none.
    EXPECT_EQ(dialogs_.shown.size(), 1u);
}

TEST_F(Consent, EveryOtherEndOfTheSheetIsARememberedRefusal) {
    ask(&pageA, url("https://a.example"));
    ASSERT_TRUE(dialogs_.press("Don\u2019t Allow"));
    // Escape or the sheet's window closing ends it without a button.
    ask(&pageB, url("https://b.example"), &windowB_);
    // A sheet ended without a button is stored as false, just as if Don't Allow had been pressed.
    dialogs_.dismiss(dialogs_.last()->id);
    EXPECT_THAT(answers_, ElementsAre(Answer(&pageA, false), Answer(&pageB, false)));
    EXPECT_EQ(stored(), (json{{"https://a.example", false}, {"https://b.example", false}}));

    // Refused until reset; then asked again.
    ask(&pageA, url("https://a.example"));
    // The stored false answers at once, so the count of sheets stays at 2; only the reset below
    // lets the same origin open a third.
    EXPECT_EQ(answers_.back(), Answer(&pageA, false));
    EXPECT_EQ(dialogs_.shown.size(), 2u);
    consent_.reset(url("https://a.example"));
    ask(&pageA, url("https://a.example"));
    EXPECT_EQ(dialogs_.shown.size(), 3u);
}

TEST_F(Consent, ASheetThatGoesWithItsWindowIsNoRefusal) {
    ask(&pageA, url("https://a.example"));
    // Closing the window takes the sheet away without a button or dismissal reaching the
    // controller, so the request is still pending and nothing has been decided.
    windowA_.close();
    EXPECT_THAT(dialogs_.open, IsEmpty());
    EXPECT_TRUE(answers_.empty());
    // Whoever closed the window ends the request; unended, it expires.
    loop_.advance(MicrophoneConsent::defaultTimeout);
    EXPECT_THAT(answers_, ElementsAre(Answer(&pageA, false)));
    // An expiry is answered as a refusal but not stored, so the page may be asked again.
    EXPECT_FALSE(stored());
}

TEST_F(Consent, TheTryOutStackIsAskedWithoutRememberingAndKeptInMemoryOnly) {
    // The trial origin is not among the stacks the fixture saves, yet it gets a sheet. Its text
    // leaves out the promise to remember, and its button says only "Allow".
    ask(&pageA, trial());
    const auto& sheet = *dialogs_.last()->alert;
    EXPECT_EQ(sheet.informative, trial().string() +
                                     "\n\nRecording starts only when you start the microphone. System microphone "
                                     "access is also required. This request expires after one minute.");
    EXPECT_THAT(sheet.buttons, ElementsAre("Allow", "Don\u2019t Allow"));
    ASSERT_TRUE(dialogs_.press("Allow"));
    EXPECT_THAT(answers_, ElementsAre(Answer(&pageA, true)));
    EXPECT_TRUE(consent_.allows(trial()));
    EXPECT_FALSE(stored());

    ask(&pageB, trial(), &windowB_);
    // The allowance covers the origin within this controller, so another page on another window is
    // answered without a second sheet.
    EXPECT_EQ(answers_.back(), Answer(&pageB, true));
    EXPECT_EQ(dialogs_.shown.size(), 1u);

    // The application quitting forgets it.
    MicrophoneConsent later(stacks_, &dialogs_);
    // Nothing was written, so a new controller starts without the answer.
    EXPECT_FALSE(later.allows(trial()));
}

TEST_F(Consent, AnUnansweredSheetExpiresAfterAMinuteRefusedAndRemembersNothing) {
    ask(&pageA, url("https://a.example"));
    ask(&pageA, url("https://a.example"));  // the same page again joins the open request
    EXPECT_EQ(dialogs_.shown.size(), 1u);
    // 59 seconds and then 1 more reach the default timeout of 60 exactly: the sheet is still up
    // before the last second and gone at its end.
    loop_.advance(base::Seconds(59));
    EXPECT_TRUE(answers_.empty());
    EXPECT_EQ(dialogs_.open.size(), 1u);

    loop_.advance(base::Seconds(1));
    // Both replies were held by the one pending entry, so the expiry answers each of them.
    EXPECT_THAT(answers_, ElementsAre(Answer(&pageA, false), Answer(&pageA, false)));
    EXPECT_THAT(dialogs_.open, IsEmpty());
    EXPECT_THAT(consent_.pending, IsEmpty());
    EXPECT_FALSE(stored());

    ask(&pageA, url("https://a.example"));
    EXPECT_EQ(dialogs_.shown.size(), 2u);
}

TEST_F(Consent, JoinedRepliesAllGetTheAnswerAndCompetingRequestsAreRefusedAtOnce) {
    // Shortened so that the 5 seconds at the end of the test reach the moment when the expiry
    // would have run.
    consent_.timeout = base::Seconds(5);
    ask(&pageA, url("https://a.example"));
    ask(&pageA, url("https://a.example"));
    ask(&pageA, url("https://b.example"), &windowB_);  // the same page for another stack
    ask(&pageB, url("https://a.example"), &windowB_);  // another page for the stack being asked
    // A window that already shows a sheet takes no second one.
    platform::Alert other;
    other.message = "Other";
    dialogs_.alert(&windowB_, other, [](platform::AlertAnswer) {});
    // No open request concerns pageC or b.example, so the busy window is the only reason for this
    // refusal.
    ask(&pageC, url("https://b.example"), &windowB_);
    // Three refusals and nothing more: the two joined replies of pageA still wait, and its attempt
    // for the other stack did not end them.
    EXPECT_THAT(answers_, ElementsAre(Answer(&pageA, false), Answer(&pageB, false), Answer(&pageC, false)));
    EXPECT_EQ(consent_.pending.size(), 1u);
    EXPECT_EQ(dialogs_.openOn(windowA_), 1);

    dialogs_.dismiss(dialogs_.last()->id);  // the other sheet goes; ours is answered
    answers_.clear();
    ASSERT_TRUE(dialogs_.press("Allow and Remember"));
    // One press answers both replies held by the request, in the order they joined.
    EXPECT_THAT(answers_, ElementsAre(Answer(&pageA, true), Answer(&pageA, true)));
    loop_.advance(base::Seconds(5));  // the cancelled expiry does nothing
    EXPECT_EQ(answers_.size(), 2u);
}

TEST_F(Consent, AnAllowanceForAPageThatMovedOnIsARefusalAndStoresNothing) {
    bool stillThere = true;
    // The check captures the flag by reference, so it passes when the sheet opens and fails when
    // the button is pressed. It has to be asked again at the answer, since the page can move on in
    // between.
    ask(&pageA, url("https://a.example"), &windowA_, [&] { return stillThere; });
    stillThere = false;
    ASSERT_TRUE(dialogs_.press("Allow and Remember"));
    EXPECT_THAT(answers_, ElementsAre(Answer(&pageA, false)));
    EXPECT_FALSE(stored());

    // A stack removed while its sheet was open no longer qualifies either.
    ask(&pageB, url("https://b.example"), &windowB_);
    // The merged list names only a.example, which takes b.example out of the saved stacks while
    // its sheet is open.
    ASSERT_TRUE(stacks_.merge({{{"origin", "https://a.example"}, {"label", "A"}}}));
    ASSERT_TRUE(dialogs_.press("Allow and Remember"));
    EXPECT_EQ(answers_.back(), Answer(&pageB, false));
    // Holds both when no decisions exist and when they exist without this origin.
    EXPECT_FALSE(stored() && stored()->contains("https://b.example"));
}

TEST_F(Consent, CancelAndResetDismissTheSheetAndALateAnswerChangesNothing) {
    ask(&pageA, url("https://a.example"));
    // Copied before the cancel, so that it can still be called once the sheet is gone.
    auto stale = dialogs_.last()->alertDone;
    consent_.cancel(&pageA);
    EXPECT_THAT(answers_, ElementsAre(Answer(&pageA, false)));
    EXPECT_THAT(dialogs_.open, IsEmpty());
    EXPECT_EQ(loop_.pendingTimers(), 0u);
    platform::AlertAnswer allowed;
    // Button 0 is "Allow and Remember", the first on the sheet, so a late answer that still
    // counted would add an allowance and store it.
    allowed.button = 0;
    stale(allowed);  // a completion that arrives after all
    EXPECT_EQ(answers_.size(), 1u);
    EXPECT_FALSE(stored());

    ask(&pageB, url("https://b.example"));
    // A reset ends an open request for the origin too, with a refusal; otherwise its sheet could
    // store a new decision right after the old one was forgotten.
    consent_.reset(url("https://b.example"));
    EXPECT_EQ(answers_.back(), Answer(&pageB, false));
    EXPECT_THAT(dialogs_.open, IsEmpty());
    // Reset writes the decisions back even when there were none.
    EXPECT_EQ(stored(), json::object());
}

TEST_F(Consent, AControllerThatGoesDismissesItsSheets) {
    {
        // The inner scope destroys this controller while its sheet is still open.
        MicrophoneConsent brief(stacks_, &dialogs_);
        brief.request(&pageA, url("https://a.example"), &windowA_, [] { return true; },
                      [this](bool allowed) { answers_.emplace_back(&pageA, allowed); });
        EXPECT_EQ(dialogs_.open.size(), 1u);
    }
    EXPECT_THAT(dialogs_.open, IsEmpty());
    // The page gets no answer, not even a refusal, when the controller goes; only the sheet is
    // taken down.
    EXPECT_THAT(answers_, IsEmpty());
    // Going past the full minute shows that the expiry went as well; a timer left behind would
    // call into a destroyed controller.
    loop_.advance(base::Seconds(60));
    EXPECT_THAT(answers_, IsEmpty());
}

TEST_F(Consent, CancelEndsOnlyThatPagesRequestRefusedAndDismissesItsSheet) {
    open(&pageA, url("https://a.example"));
    open(&pageB, url("https://b.example"));
    consent_.cancel(&pageA);
    consent_.cancel(&pageC);  // no open request: nothing happens

    EXPECT_THAT(answers_, ElementsAre(std::pair<const void*, bool>(&pageA, false)));
    EXPECT_THAT(dismissed_, ElementsAre(&pageA));
    EXPECT_EQ(consent_.pending.count(&pageA), 0u);
    EXPECT_EQ(consent_.pending.count(&pageB), 1u);
    EXPECT_EQ(loop_.pendingTimers(), 1u);  // the expiry of the ended request went with it
    // Ending a request by cancel stores no refusal, so the origin stays undecided.
    EXPECT_FALSE(defaults_.value(MicrophoneConsent::decisionsKey));
}

TEST_F(Consent, ResetEndsTheOriginsRequestsAndForgetsItsDecisionOnly) {
    defaults_.set(MicrophoneConsent::decisionsKey, {{"https://a.example", true}, {"https://b.example", true}});
    open(&pageA, url("https://a.example"));
    open(&pageB, url("https://b.example"));
    EXPECT_TRUE(consent_.allows(url("https://a.example")));

    // The reset picks requests by origin and not by page: pageA's entry asks for a.example and
    // ends, while pageB's asks for b.example and stays.
    consent_.reset(url("https://a.example"));

    EXPECT_THAT(answers_, ElementsAre(std::pair<const void*, bool>(&pageA, false)));
    EXPECT_EQ(consent_.pending.size(), 1u);
    EXPECT_FALSE(consent_.allows(url("https://a.example")));
    EXPECT_TRUE(consent_.allows(url("https://b.example")));
    EXPECT_EQ(defaults_.object(MicrophoneConsent::decisionsKey), (json{{"https://b.example", true}}));
}

TEST_F(Consent, AllowsOnlyAStoredTrueOfASavedStackWhileTheSystemAllows) {
    // Each origin tests another rule: a.example meets them all, b.example is stored as false, and
    // unsaved.example is stored as true but is no saved stack.
    defaults_.set(MicrophoneConsent::decisionsKey, {{"https://a.example", true},
                                                    {"https://b.example", false},
                                                    {"https://unsaved.example", true}});
    EXPECT_TRUE(consent_.allows(url("https://a.example")));
    EXPECT_FALSE(consent_.allows(url("https://b.example")));
    EXPECT_FALSE(consent_.allows(url("https://unsaved.example")));
    // The trial origin needs an answer given to this controller, and none was.
    EXPECT_FALSE(consent_.allows(workspace::WorkspaceAddress::trialOrigin()));
    consent_.systemAllowsRequest = [] { return false; };
    // The system's refusal outweighs the stored true, which stays as it was.
    EXPECT_FALSE(consent_.allows(url("https://a.example")));

    // Decisions of another shape count as none.
    consent_.systemAllowsRequest = [] { return true; };
    // A string is not the boolean true, so even a "yes" allows nothing.
    defaults_.set(MicrophoneConsent::decisionsKey, {{"https://a.example", "yes"}});
    EXPECT_FALSE(consent_.allows(url("https://a.example")));
}

}  // namespace
