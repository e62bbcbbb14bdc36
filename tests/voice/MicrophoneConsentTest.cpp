#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/Defaults.h"
#include "support/ManualLoop.h"
#include "support/TempHome.h"
#include "voice/MicrophoneConsent.h"
#include "workspace/SavedStacks.h"
#include "workspace/WorkspaceAddress.h"
#include "support/TestUrl.h"

namespace {

using nlohmann::json;
using testing::ElementsAre;
using testing_support::ManualLoop;
using testing_support::TempHome;
using voice::MicrophoneConsent;

using testing_support::url;

class Consent : public testing::Test {
protected:
    Consent() {
        stacks_.add(url("https://a.example"));
        stacks_.add(url("https://b.example"));
    }

    // Opens a request for `owner` as the consent sheet would leave it: waiting, with a sheet to
    // dismiss and an expiry timer.
    void open(const void* owner, const base::Url& origin) {
        MicrophoneConsent::Pending request(origin);
        request.replies.push_back([this, owner](bool allowed) { answers_.emplace_back(owner, allowed); });
        request.cancel = [this, owner] { dismissed_.push_back(owner); };
        request.timer = loop_.after(MicrophoneConsent::timeout, [] {});
        consent_.pending.emplace(owner, std::move(request));
    }

    ManualLoop loop_;
    TempHome home_;
    base::Defaults defaults_{home_.configHome() / "Quillon" / "defaults.json"};
    workspace::SavedStacks stacks_{defaults_};
    MicrophoneConsent consent_{stacks_};
    std::vector<std::pair<const void*, bool>> answers_;
    std::vector<const void*> dismissed_;
    int pageA = 0, pageB = 0, pageC = 0;
};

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
    EXPECT_FALSE(defaults_.value(MicrophoneConsent::decisionsKey));
}

TEST_F(Consent, ResetEndsTheOriginsRequestsAndForgetsItsDecisionOnly) {
    defaults_.set(MicrophoneConsent::decisionsKey, {{"https://a.example", true}, {"https://b.example", true}});
    open(&pageA, url("https://a.example"));
    open(&pageB, url("https://b.example"));
    EXPECT_TRUE(consent_.allows(url("https://a.example")));

    consent_.reset(url("https://a.example"));

    EXPECT_THAT(answers_, ElementsAre(std::pair<const void*, bool>(&pageA, false)));
    EXPECT_EQ(consent_.pending.size(), 1u);
    EXPECT_FALSE(consent_.allows(url("https://a.example")));
    EXPECT_TRUE(consent_.allows(url("https://b.example")));
    EXPECT_EQ(defaults_.object(MicrophoneConsent::decisionsKey), (json{{"https://b.example", true}}));
}

TEST_F(Consent, AllowsOnlyAStoredTrueOfASavedStackWhileTheSystemAllows) {
    defaults_.set(MicrophoneConsent::decisionsKey, {{"https://a.example", true},
                                                    {"https://b.example", false},
                                                    {"https://unsaved.example", true}});
    EXPECT_TRUE(consent_.allows(url("https://a.example")));
    EXPECT_FALSE(consent_.allows(url("https://b.example")));
    EXPECT_FALSE(consent_.allows(url("https://unsaved.example")));
    EXPECT_FALSE(consent_.allows(workspace::WorkspaceAddress::trialOrigin()));
    consent_.systemAllowsRequest = [] { return false; };
    EXPECT_FALSE(consent_.allows(url("https://a.example")));

    // Decisions of another shape count as none.
    consent_.systemAllowsRequest = [] { return true; };
    defaults_.set(MicrophoneConsent::decisionsKey, {{"https://a.example", "yes"}});
    EXPECT_FALSE(consent_.allows(url("https://a.example")));
}

}  // namespace
