#include <gtest/gtest.h>

#include "updater/UpdateAdmission.h"

namespace {

using updater::UpdateAdmission;

struct VersionCase {
    const char* current;
    const char* candidate;
    bool newer;
};

TEST(UpdateAdmission, OrdersExactlyThreeNumbersNumerically) {
    const VersionCase cases[] = {
        {"1.2.9", "1.2.10", true},       // numbers, not text
        {"1.9.9", "1.10.0", true},
        {"1.2.3", "1.2.3", false},       // equal
        {"1.2.3", "1.2.2", false},       // lower
        {"1.2.3", "01.2.3", false},      // leading zero: equal
        {"2.0.0", "10.0.0", true},
        {"1.9.9", "2.0", false},         // two numbers
        {"1.9.9", "2.0.0", true},
        {"1.2.3", "1.2.3.4", false},     // four numbers
        {"1.2.3.4", "9.9.9", false},     // a current of four numbers lets nothing be newer
        {"unknown", "9.9.9", false},
        {"1.2.2", "1.2.beta.3", true},   // the word is dropped: 1.2.3
        {"1.0.0", "1.2.3-beta", false},  // 1 and 2 only
        {"0.0.1", "v1.2.3", false},      // the first number is lost to its letter
        {"1.2.2", "1..2.3", true},       // empty parts are dropped
        {"1.2.2", ".1.2.3.", true},
        {"1.2.3", "+1.2.4", true},       // a sign in front
        {"1.2.3", "1.2.+4", true},
        {"1.2.3", "1.2.-4", false},      // negative compares as negative
        {"1.2.-5", "1.2.-4", true},
        {"1.2.3", "1.2.4+", false},      // a sign behind is no number
        {"1.2.3", "1.2.+-4", false},
        {"1.2.3", "1.2. 4", false},      // a space
        {"1.2.3", "1.2.99999999999999999999", false},  // too large for 64 bits
        {"1.2.3", "1.2.9223372036854775807", true},
        {"1.2.3", "", false},
    };
    for (const auto& c : cases) {
        UpdateAdmission admission(c.current);
        EXPECT_EQ(admission.isNewer(c.candidate), c.newer) << c.current << " → " << c.candidate;
    }
}

TEST(UpdateAdmission, AdmitsOnePassAtATime) {
    UpdateAdmission admission("1.2.3");
    EXPECT_FALSE(admission.busy());
    EXPECT_TRUE(admission.begin());
    EXPECT_TRUE(admission.busy());
    EXPECT_FALSE(admission.begin());
    admission.finish();
    EXPECT_FALSE(admission.busy());
    EXPECT_TRUE(admission.begin());
}

TEST(UpdateAdmission, AnInstalledVersionIsStagedAndBecomesTheCurrentOne) {
    UpdateAdmission admission("1.2.3");
    EXPECT_FALSE(admission.stagedVersion());
    admission.installed("1.3.0");
    EXPECT_EQ(admission.stagedVersion(), "1.3.0");
    EXPECT_FALSE(admission.isNewer("1.3.0"));
    EXPECT_TRUE(admission.isNewer("1.3.1"));
}

}  // namespace
