/*
 * Follows crash reports from their text to the events queued for an origin. The first tests turn
 * one report into a summary, starting from a valid header and body and changing one thing per
 * case. The fixture then scans a real folder in a temporary home, with file ages set against the
 * loop's clock and reported crashes remembered in a defaults file that outlives each diagnostics
 * object. The last test closes the circle with a child process that really crashes and leaves a
 * report for the scan to find.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/Defaults.h"
#include "base/SystemVersion.h"
#include "base/Uuid.h"
#include "diagnostics/CrashReportScan.h"
#include "diagnostics/NativeDiagnostics.h"
#include "platform/linux/FileCrashReportFolder.h"
#include "support/ManualLoop.h"
#include "support/TempHome.h"
#include "support/TestUrl.h"

namespace {

using diagnostics::CrashReportScan;
using diagnostics::NativeDiagnostics;
using nlohmann::json;
using testing_support::url;

// Written in capitals on purpose of comparison: the summary must give the id back in the same
// letters, as it does for the lowercase id further down.
constexpr const char* crashId = "0F3A2C4E-1B2D-4E5F-8A9B-0C1D2E3F4A5B";
constexpr const char* imageId = "11111111-2222-4333-8444-555555555555";

json header() { return {{"incident_id", crashId}, {"app_name", "TernHollowCompanion"}}; }

// A valid body whose indexes matter. Image 1 is the application's own and thread 1 is the one that
// faulted. Of its four frames, offsets 100 and 200 belong to image 1 and are kept; offset 7
// belongs to libc, and the last frame has no offset, so both are dropped.
json body() {
    return {{"procName", "TernHollowCompanion"},
            {"bundleInfo", {{"CFBundleIdentifier", "com.ternhollow.companion"}, {"CFBundleShortVersionString", "2.1.0"}}},
            {"osVersion", {{"train", "Linux 6.1.0"}}},
            {"exception", {{"type", "SIGSEGV"}}},
            {"termination", {{"namespace", "SIGNAL"}, {"code", 11}}},
            {"usedImages", {{{"name", "libc.so.6"}, {"uuid", imageId}}, {{"name", "TernHollowCompanion"}, {"uuid", imageId}}}},
            {"faultingThread", 1},
            {"threads",
             {{{"frames", json::array()}},
              {{"frames", {{{"imageIndex", 1}, {"imageOffset", 100}}, {{"imageIndex", 0}, {"imageOffset", 7}},
                           {{"imageIndex", 1}, {"imageOffset", 200}}, {{"imageIndex", 1}}}}}}}};
}

// A report is two JSON documents, the header on the first line and the body after the line feed.
// dump() without an indent writes no line breaks of its own, so the first line feed is the
// separator.
std::string report(const json& h, const json& b) { return h.dump() + "\n" + b.dump(); }

// --- One report into a summary ---------------------------------------------------------------------

TEST(CrashSummary, KeepsOnlyIdentifiersVersionsAndNumbersThatPassTheirTests) {
    const auto summary = CrashReportScan::summary(report(header(), body()), base::Seconds(1'700'000'000.5));
    ASSERT_TRUE(summary);
    // Compares the whole object, so an extra entry would fail too. Process and image names from
    // the report are absent; the time is the one passed in, with its half second intact.
    EXPECT_EQ(*summary, (json{{"crash_id", crashId},
                              {"observed_at", 1'700'000'000.5},
                              {"client_version", "2.1.0"},
                              {"os_version", "Linux 6.1.0"},
                              {"exception_type", "SIGSEGV"},
                              {"termination_namespace", "SIGNAL"},
                              {"termination_code", 11},
                              {"image_uuid", imageId},
                              {"frame_offsets", {100, 200}}}));
}

TEST(CrashSummary, FieldsThatFailTheirTestsAreLeftOutAndTheRestKept) {
    // A case damages one part of a valid report and names the entries that must disappear because
    // of it.
    struct Case {
        const char* label;
        std::function<void(json& h, json& b)> change;
        std::vector<std::string> missing;
    };
    // The numbers sit just past their limits: 9'007'199'254'740'992 is 2^53 itself, and thread 2
    // is one past the last of the two threads, 0 and 1. Losing the application's image or its UUID
    // takes the frame offsets along, since an offset means nothing without the image it counts
    // from.
    const Case cases[] = {
        {"an exception type with a slash", [](json&, json& b) { b["exception"]["type"] = "EXC/BAD"; }, {"exception_type"}},
        {"an 81-character version", [](json&, json& b) { b["bundleInfo"]["CFBundleShortVersionString"] = std::string(81, '1'); },
         {"client_version"}},
        {"a negative termination code", [](json&, json& b) { b["termination"]["code"] = -1; }, {"termination_code"}},
        {"a code beyond 2^53 - 1", [](json&, json& b) { b["termination"]["code"] = 9'007'199'254'740'992ull; },
         {"termination_code"}},
        {"a fractional code", [](json&, json& b) { b["termination"]["code"] = 11.5; }, {"termination_code"}},
        {"an exception that is a text", [](json&, json& b) { b["exception"] = "SIGSEGV"; }, {"exception_type"}},
        {"a faulting thread outside the threads", [](json&, json& b) { b["faultingThread"] = 2; }, {"frame_offsets"}},
        {"frames that are not objects", [](json&, json& b) { b["threads"][1]["frames"] = {1, 2}; }, {"frame_offsets"}},
        {"an image uuid that is no UUID", [](json&, json& b) { b["usedImages"][1]["uuid"] = "1234"; },
         {"image_uuid", "frame_offsets"}},
        {"no image of its own", [](json&, json& b) { b["usedImages"][1]["name"] = "other"; }, {"image_uuid", "frame_offsets"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto h = header();
        auto b = body();
        c.change(h, b);
        const auto summary = CrashReportScan::summary(report(h, b), base::Seconds(1));
        ASSERT_TRUE(summary);
        for (const auto& key : c.missing) EXPECT_FALSE(summary->contains(key)) << key;
        EXPECT_EQ((*summary)["crash_id"], crashId);
        // The undamaged report gives nine entries. A bad image UUID removes two and leaves seven,
        // and 7 + 2 = 9 shows that nothing else was lost.
        EXPECT_EQ(summary->size() + c.missing.size(), 9u);
    }
}

TEST(CrashSummary, OnlyThisApplicationsReportsWithACrashIdCount) {
    struct Case {
        const char* label;
        std::function<std::string()> bytes;
        // Empty where the report must give no summary at all, in contrast to a damaged field,
        // which costs just its own entry.
        std::optional<std::string> id;
    };
    // The first case empties the header, so the id has to come from the body's "incident" entry. A
    // missing bundle identifier is refused like a foreign one, and so is a right bundle with a
    // wrong process name.
    const Case cases[] = {
        {"the id only in the body", [] { auto b = body(); b["incident"] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
                                          return report(json::object(), b); },
         "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"},
        {"an id that is no UUID", [] { auto h = header(); h["incident_id"] = "not-an-id"; return report(h, body()); },
         std::nullopt},
        {"another bundle", [] { auto b = body(); b["bundleInfo"]["CFBundleIdentifier"] = "org.other"; return report(header(), b); },
         std::nullopt},
        {"no bundle identifier", [] { auto b = body(); b["bundleInfo"].erase("CFBundleIdentifier"); return report(header(), b); },
         std::nullopt},
        {"another process", [] { auto b = body(); b["procName"] = "Other"; return report(header(), b); }, std::nullopt},
        {"no line feed", [] { return header().dump() + body().dump(); }, std::nullopt},
        {"a body that is not JSON", [] { return header().dump() + "\n{\"procName\":"; }, std::nullopt},
        {"a header that is a list", [] { return std::string("[1]\n") + body().dump(); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto summary = CrashReportScan::summary(c.bytes(), base::Seconds(1));
        // Stops here on a mismatch, since the next check reads the summary whenever an id is
        // expected.
        ASSERT_EQ(summary.has_value(), c.id.has_value());
        if (c.id) {
            EXPECT_EQ((*summary)["crash_id"], *c.id);
        }
    }
}

TEST(CrashSummary, AtMostEightOffsetsOfTheOwnImage) {
    auto b = body();
    json frames = json::array();
    // All twelve frames lie in the application's image, so the limit of eight is what cuts the
    // list, and it keeps the first ones, 0 to 7.
    for (int i = 0; i < 12; ++i) frames.push_back({{"imageIndex", 1}, {"imageOffset", i}});
    b["threads"][1]["frames"] = frames;
    const auto summary = CrashReportScan::summary(report(header(), b), base::Seconds(1));
    EXPECT_EQ((*summary)["frame_offsets"], (json{0, 1, 2, 3, 4, 5, 6, 7}));
}

// --- Scans of a report folder ----------------------------------------------------------------------

class CrashScan : public testing::Test {
protected:
    CrashScan() { std::filesystem::create_directories(folderPath_); }

    // Each call gives a new object over the same defaults file, so calling it twice stands for two
    // runs of the application. The folder is passed as a pointer to the fixture's member and must
    // outlive the object.
    std::unique_ptr<NativeDiagnostics> make() {
        return std::make_unique<NativeDiagnostics>(defaults_, "2.1.0", [this] { return loop_.now(); },
                                                   NativeDiagnostics::OriginSource{},
                                                   diagnostics::DiagnosticsPlatform{.crashReports = &folder_});
    }

    // Writes a report file, modified `age` ago by the loop's wall clock.
    std::filesystem::path write(const std::string& name, const std::string& bytes, base::Seconds age = base::Seconds(60)) {
        const auto path = folderPath_ / name;
        // The temporary stream is closed at the end of this statement. The age must be set after
        // that, because a later flush would set the modification time anew.
        std::ofstream(path, std::ios::binary) << bytes;
        setAge(path, age);
        return path;
    }
    void setAge(const std::filesystem::path& path, base::Seconds age) {
        const double when = (loop_.now() - age).count();
        timespec times[2];
        // Splits the time into whole seconds and nanoseconds: 1000.25 becomes 1000 s and
        // 250,000,000 ns. Access and modification time get the same value.
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(when);
        times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((when - static_cast<double>(times[0].tv_sec)) * 1e9);
        // With this flag a symlink would have its own times changed, not those of its target.
        utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    static std::string reportWithId(const std::string& id) {
        auto h = header();
        h["incident_id"] = id;
        return report(h, body());
    }

    // One scan for `origin`; gives the events it queued there.
    json scan(NativeDiagnostics& diagnostics, const std::string& origin = "https://a.example") {
        // The queue keeps events from earlier scans, so its length is noted first and just the
        // events after it are returned.
        const auto before = diagnostics.snapshot(url(origin)).size();
        int completions = 0;
        diagnostics.collectCrashes(url(origin), [&] { ++completions; });
        EXPECT_TRUE(loop_.runUntil([&] { return completions > 0; }));
        // Runs what is left after the first completion, so that a second one would show up in the
        // count below.
        loop_.runUntilIdle();
        EXPECT_EQ(completions, 1);
        auto events = diagnostics.snapshot(url(origin));
        return json(std::vector<json>(events.begin() + static_cast<std::ptrdiff_t>(before), events.end()));
    }

    testing_support::ManualLoop loop_;
    // Members are initialised in the order of declaration: defaults_ takes its path from home_,
    // and folder_ is built from folderPath_, so these lines cannot be reordered freely.
    testing_support::TempHome home_;
    base::Defaults defaults_{home_.configHome() / "Quillon" / "defaults.json"};
    std::filesystem::path folderPath_ = platform::CrashReportFolder::standardPath();
    platform::linux_impl::FileCrashReportFolder folder_{folderPath_};
};

TEST_F(CrashScan, ReadsOnlyRecentRegularReportsWithinTheSizeLimitAndReportsEachCrashOnce) {
    // Trailing spaces leave the JSON valid, so size is the one thing that changes. The size asked
    // for must not be smaller than the report, or the unsigned subtraction wraps round.
    auto padded = [](const std::string& id, std::size_t size) {
        auto bytes = reportWithId(id);
        bytes.append(size - bytes.size(), ' ');
        return bytes;
    };
    const auto exact = base::Uuid::random().text();
    const auto recent = base::Uuid::random().text();
    // 2,000,000 bytes is still accepted, and the next file, one byte longer, is not.
    write("TernHollowCompanion-exact.ips", padded(exact, 2'000'000));
    write("TernHollowCompanion-large.ips", padded(base::Uuid::random().text(), 2'000'001));
    write("TernHollowCompanion-old.ips", reportWithId(base::Uuid::random().text()), base::Seconds(15 * 86400));
    write("TernHollowCompanion-text.ips", "a crash, but not JSON\n{}");
    auto other = body();
    other["procName"] = "Other";
    write("TernHollowCompanion-other.ips", report(header(), other));
    write("TernHollowCompanion-recent.ips", reportWithId(recent));
    write("TernHollowCompanion-twin.ips", reportWithId(recent));          // the same crash twice
    write("Other-app.ips", reportWithId(base::Uuid::random().text()));      // not our name
    write("TernHollowCompanion-wrong.crash", reportWithId(base::Uuid::random().text()));
    // A FIFO with a matching name. Opening one for reading normally blocks until a writer appears,
    // so a scan that did not check for regular files could hang here.
    ASSERT_EQ(mkfifo((folderPath_ / "TernHollowCompanion-fifo.ips").c_str(), 0600), 0);
    const auto target = write("target.txt", reportWithId(base::Uuid::random().text()));
    // The target is a valid report under a name that does not match, so it could be found through
    // the link alone, and links are skipped. This is the twelfth entry of the folder, the number
    // checked at the end.
    std::filesystem::create_symlink(target, folderPath_ / "TernHollowCompanion-link.ips");

    auto diagnostics = make();
    auto events = scan(*diagnostics);
    // One event for the scan and one for each of two crashes. The scan's count is 3, as it takes
    // in the exact, the recent and the twin file, while the twin adds no crash event of its own.
    ASSERT_EQ(events.size(), 3u) << events.dump(1);
    EXPECT_EQ(events[0]["event"], "native_scan");
    EXPECT_EQ(events[0]["state"], "completed");
    EXPECT_EQ(events[0]["count"], 3);
    // Gathered in a set because these files have the same age, which leaves the order of the two
    // crashes open.
    std::set<std::string> ids;
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(events[i]["event"], "native_crash");
        EXPECT_EQ(events[i]["id"], events[i]["crash_id"]);
        EXPECT_FALSE(events[i].contains("run_id"));
        EXPECT_EQ(events[i]["source"], "native");
        ids.insert(events[i]["id"]);
    }
    EXPECT_EQ(ids, (std::set<std::string>{exact, recent}));

    // 30 s later the same reports are counted again but reported no more, in this run or the next.
    loop_.advance(NativeDiagnostics::scanInterval);
    events = scan(*diagnostics);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["count"], 3);
    loop_.advance(NativeDiagnostics::scanInterval);
    // A new object reads the ids from the shared defaults, so it knows both crashes as reported
    // and queues the scan event alone.
    EXPECT_EQ(scan(*make()).size(), 1u);
    EXPECT_EQ(defaults_.array(NativeDiagnostics::crashesKey)->size(), 2u);

    // Nothing in the folder was changed or removed.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folderPath_), std::filesystem::directory_iterator()), 12);
}

TEST_F(CrashScan, OnlyTheTwentyNewestReportsAreRead) {
    std::vector<std::string> ids;
    for (int i = 0; i < 25; ++i) {
        ids.push_back(base::Uuid::random().text());
        // File i is 1000 - i seconds old, so file 24 is the newest at 976 s and file 0 the oldest.
        // The twenty newest are 24 down to 5, which puts crash ids[25 - k] at event k.
        write("TernHollow-" + std::to_string(i) + ".ips", reportWithId(ids.back()), base::Seconds(1000 - i));
    }
    auto events = scan(*make());
    ASSERT_EQ(events[0]["count"], 20);
    EXPECT_EQ(events[1]["crash_id"], ids[24]) << "newest first";
    EXPECT_EQ(events[20]["crash_id"], ids[5]);
}

TEST_F(CrashScan, AFolderThatCannotBeListedOrNoFolderAtAll) {
    auto diagnostics = make();
    // A folder that does not exist counts as an empty one: the scan completes with no reports. The
    // listing error further down is a failure instead.
    std::filesystem::remove_all(folderPath_);
    auto events = scan(*diagnostics);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["state"], "completed");
    EXPECT_EQ(events[0]["count"], 0);

    // Replaces the listing with one that throws EACCES, which must come out as the reason
    // "permission". This also works where a real folder without permissions would not, as root can
    // list it.
    diagnostics->crashFiles = []() -> std::vector<platform::CrashReportFile> {
        throw base::Error("System", EACCES, "denied");
    };
    loop_.advance(NativeDiagnostics::scanInterval);
    events = scan(*diagnostics);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["state"], "failed");
    EXPECT_EQ(events[0]["reason"], "permission");
    EXPECT_EQ(events[0]["count"], 0);
}

TEST_F(CrashScan, AStoreGoneDuringTheScanStillCompletesOnceAndQueuesNothing) {
    write("TernHollow-0.ips", reportWithId(base::Uuid::random().text()));
    auto diagnostics = make();
    int completions = 0;
    diagnostics->collectCrashes(testing_support::url("https://a.example"), [&] { ++completions; });
    // Destroys the object before the loop has delivered the scan's result. The caller still gets
    // its one completion, so it does not wait for ever.
    diagnostics.reset();
    ASSERT_TRUE(loop_.runUntil([&] { return completions > 0; }));
    loop_.runUntilIdle();
    EXPECT_EQ(completions, 1);
    // Looks in the defaults directly, since no diagnostics object is left to ask for its queue.
    EXPECT_FALSE(defaults_.value(NativeDiagnostics::queueKey));
}

TEST_F(CrashScan, TheTimeBudgetEndsTheScanBetweenFilesAndKeepsWhatWasRead) {
    for (int i = 0; i < 5; ++i) write("TernHollow-" + std::to_string(i) + ".ips", reportWithId(base::Uuid::random().text()));
    // Each look at the clock moves it on by one second: the budget runs out before the fourth file.
    double clock = 0;
    // Calls the scan itself, with the listing, the oldest accepted time and the clock handed in,
    // so the budget can be used up without real waiting. The clock gives 0 at the first look, 1 at
    // the second and so on.
    const auto outcome = CrashReportScan::run([this] { return CrashReportScan::newestFirst(folder_); }, folder_,
                                              loop_.now() - CrashReportScan::maxAge,
                                              [&] { return base::Seconds(clock++); });
    EXPECT_EQ(outcome.reason, "deadline");
    // Two of the five reports were read before the deadline, and their summaries are returned
    // along with the reason.
    EXPECT_EQ(outcome.summaries.size(), 2u);
}

TEST_F(CrashScan, AReportWrittenByTheCrashWriterOfACrashingProcessIsFoundOnce) {
    // Both strings are made before the fork, so the child has nothing to allocate and goes
    // straight to execl.
    const std::string program = QUILLON_DIAGNOSTICS_CHILD;
    const std::string folder = folderPath_.string();
    const pid_t child = fork();
    if (child == 0) {
        execl(program.c_str(), program.c_str(), "crash", folder.c_str(), static_cast<char*>(nullptr));
        // Reached if execl fails. _exit skips the exit handlers and stream buffers copied from the
        // parent, and as a normal exit it fails the check for a signal below.
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    // The process must still die of the fault itself after the report is written, so its parent
    // sees the true signal.
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);

    auto files = folder_.list();
    ASSERT_EQ(files.size(), 1u);
    struct stat info {};
    ASSERT_EQ(stat(files[0].path.c_str(), &info), 0);
    // Readable and writable by the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The report is modified "now" by the system clock; the loop's clock must not call it old.
    setAge(files[0].path, base::Seconds(1));

    auto diagnostics = make();
    auto events = scan(*diagnostics);
    // The scan event and the one crash. Its values come from the child: the version it gave when
    // installing the writer, and the signal that ended it.
    ASSERT_EQ(events.size(), 2u) << events.dump(1);
    const auto& crash = events[1];
    EXPECT_EQ(crash["event"], "native_crash");
    EXPECT_EQ(crash["exception_type"], "SIGSEGV");
    EXPECT_EQ(crash["termination_namespace"], "SIGNAL");
    EXPECT_EQ(crash["termination_code"], SIGSEGV);
    EXPECT_EQ(crash["client_version"], "2.1.0");
    EXPECT_EQ(crash["os_version"], "Linux " + base::systemVersion());
    EXPECT_TRUE(crash.contains("image_uuid")) << "the executable carries a build id";
    ASSERT_TRUE(crash.contains("frame_offsets"));
    EXPECT_FALSE(crash["frame_offsets"].empty()) << "the faulting instruction is in the test executable";

    loop_.advance(NativeDiagnostics::scanInterval);
    // The same file is still there and counted, but its crash has been reported, so the scan event
    // stands alone.
    events = scan(*diagnostics);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["count"], 1);
}

}  // namespace
