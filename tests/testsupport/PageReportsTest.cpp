/*
 * Checks how reports posted by a page are put back in order by their "seq" number and handed to a
 * waiting test. Reports are added as JSON text in any order; a wait takes them by number and
 * returns the first that matches. Page errors and unusable reports are collected separately as
 * texts.
 */
#include "support/PageReports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace {

using nlohmann::json;
using testing_support::PageReports;
using namespace std::chrono_literals;

// Builds a report as the page would post it; an empty message leaves the field out.
std::string report(int seq, const std::string& step, const std::string& message = "") {
    json body{{"seq", seq}, {"step", step}};
    if (!message.empty()) body["message"] = message;
    return body.dump();
}

const auto any = [](const json&) { return true; };
const auto stepIs = [](const std::string& step) { return [step](const json& r) { return r.value("step", "") == step; }; };

// The page posts each report at once, on a connection of its own: a read and the acknowledgement
// its words led to may reach the server the other way round.
TEST(PageReports, AreHandedOutInThePagesOrderWhateverOrderTheyArrivedIn) {
    PageReports reports;
    reports.add(report(0, "started"));
    reports.add(report(2, "acknowledged"));
    reports.add(report(1, "read", "The microphone stopped. Reopening it\u2026"));

    // This wait passes over "started" and uses it up too: the last wait accepts any report and
    // still finds none.
    const auto stopped = reports.waitFor(stepIs("read"), 0s);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->value("seq", -1), 1);
    const auto acknowledged = reports.waitFor(stepIs("acknowledged"), 0s);
    ASSERT_TRUE(acknowledged) << "the acknowledgement after the read is still to come";
    EXPECT_EQ(acknowledged->value("seq", -1), 2);
    EXPECT_FALSE(reports.waitFor(any, 0s)) << "each report is handed out once";
}

TEST(PageReports, AReportWaitsForTheOnesBeforeIt) {
    PageReports reports;
    reports.add(report(0, "started"));
    reports.add(report(2, "acknowledged"));
    ASSERT_TRUE(reports.waitFor(stepIs("started"), 0s));
    // Number 2 is already there, but it is held back while number 1 is missing.
    EXPECT_FALSE(reports.waitFor(any, 0s)) << "the report before it has not arrived";

    std::thread late([&] { reports.add(report(1, "read")); });
    // No time is given, so the default limit applies while the other thread adds the missing
    // report.
    const auto next = reports.waitFor(any);
    late.join();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->value("step", ""), "read");
    const auto after = reports.waitFor(any, 0s);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->value("step", ""), "acknowledged");
}

// The error takes number 0 in the sequence, so "started" with number 1 is not held back. Text that
// is not JSON and a report without "seq" have no place in the order and are kept with their text
// for the failure message.
TEST(PageReports, ErrorsAndReportsWithoutTheirNumberAreTheTestsErrors) {
    PageReports reports;
    reports.add(report(0, "error", "no ternhollowVoice handler"));
    reports.add("not json");
    reports.add(json{{"step", "read"}}.dump());
    reports.add(report(1, "started"));

    ASSERT_TRUE(reports.waitFor(stepIs("started"), 0s));
    using testing::HasSubstr;
    EXPECT_THAT(reports.errors(), testing::UnorderedElementsAre(HasSubstr("no ternhollowVoice handler"),
                                                                HasSubstr("not json"), HasSubstr("\"read\"")));
}

}  // namespace
