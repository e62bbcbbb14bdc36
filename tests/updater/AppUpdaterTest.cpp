#include <gtest/gtest.h>

#include "support/FakeHttpClient.h"
#include "support/ManualLoop.h"
#include "updater/AppUpdater.h"

namespace {

using testing_support::ManualLoop;
using updater::AppUpdater;
using updater::UpdateAdmission;

TEST(UpdateAdmission, AdmitsOnePassAtATime) {
    UpdateAdmission admission("1.2.3");
    EXPECT_TRUE(admission.begin());
    EXPECT_FALSE(admission.begin());
    admission.finish();
    EXPECT_TRUE(admission.begin());
    EXPECT_FALSE(admission.stagedVersion());
}

TEST(AppUpdater, StartChecksAtOnceAndKeepsOneRepeatingTimer) {
    ManualLoop loop;
    testing_support::FakeHttpClient http;
    AppUpdater updater(http, "1.2.3", [](std::string) {}, [] {});
    updater.start();
    EXPECT_TRUE(updater.updates().busy());
    loop.runUntilIdle();
    EXPECT_FALSE(updater.updates().busy());

    updater.start();
    loop.runUntilIdle();
    EXPECT_EQ(loop.pendingTimers(), 1u);
}

}  // namespace
