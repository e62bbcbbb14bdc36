/*
 * Tests the performance sampler and the log it writes to. A tick reads the system counters,
 * compares them with the previous tick, then logs and reports one device_state record. A process
 * that stays hot for two ticks also gets a run of a sampling tool, reported as a starting and a
 * finishing record that share a sample ID, with the tool's output kept in a file. The sampler
 * tests mostly use fake counters and a movable clock, and run the loop until the tick is done; the
 * last tests check log rotation, write failures and the limits on sample files.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/Json.h"
#include "diagnostics/PerformanceDiagnostics.h"
#include "diagnostics/PerformanceLog.h"
#include "platform/linux/ChildProcessTool.h"
#include "platform/linux/ProcSystemCounters.h"
#include "support/FakeProcessTool.h"
#include "support/FakeSystemCounters.h"
#include "support/ManualLoop.h"
#include "support/TempHome.h"

namespace {

using diagnostics::PerformanceDiagnostics;
using diagnostics::PerformanceLog;
using nlohmann::json;
using testing_support::FakeSystemCounters;

// A line that does not parse becomes null instead of being skipped, so the count still equals the
// number of lines. A missing file gives an empty list.
std::vector<json> logLines(const std::filesystem::path& file) {
    std::vector<json> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(base::parseJson(line).value_or(json()));
    return lines;
}

// A sampler over fake counters on a clock the test moves, its records collected as reported.
class Sampler : public testing::Test {
protected:
    // The counters and tools are passed as pointers, so they must outlive the sampler.
    // samplingTool is read here, so a test that changes it has to do so before calling make().
    std::unique_ptr<PerformanceDiagnostics> make(platform::SystemCounters& counters) {
        PerformanceDiagnostics::Services services;
        services.counters = &counters;
        services.tools = &tools;
        services.directory = directory;
        services.uptime = [this] { return base::Seconds(uptime.load()); };
        // Wall time stands still while uptime moves, so a window length that comes out right must
        // have been measured on uptime.
        services.now = [] { return base::Seconds(1'750'000'000.25); };
        services.samplingTool = samplingTool;
        return std::make_unique<PerformanceDiagnostics>("2.1.0", [this](json record) { reports.push_back(record); },
                                                        std::move(services));
    }

    // One tick; gives the records it reported.
    std::vector<json> tick(PerformanceDiagnostics& sampler) {
        // Remembers an index, not an iterator, because the reports added by the tick may
        // reallocate the vector.
        const auto before = reports.size();
        auto done = sampler.tick();
        EXPECT_TRUE(loop.runUntil([&] { return done.done(); }));
        // The tick being done does not mean that its reports have been delivered; this runs what
        // is still waiting on the loop.
        loop.runUntilIdle();
        return {reports.begin() + static_cast<std::ptrdiff_t>(before), reports.end()};
    }

    void advance(double seconds) { uptime = uptime.load() + seconds; }

    // Builds nanoseconds and bytes from readable units: usage(1, 50) gives 1,000,000,000 ns and
    // 52,428,800 bytes. `started` tells two processes with the same ID apart.
    static platform::ProcessUsage usage(double cpuSeconds, std::uint64_t megabytes, std::uint64_t started = 1) {
        return {started, static_cast<std::uint64_t>(cpuSeconds * 1e9), megabytes << 20};
    }

    std::vector<pid_t> listed(const json& record) {
        std::vector<pid_t> ids;
        for (const auto& row : record["processes"]) ids.push_back(row["process_id"]);
        return ids;
    }

    testing_support::ManualLoop loop;
    testing_support::TempHome home;
    // Uses `home`, which must therefore be declared above it.
    std::filesystem::path directory = home.dataHome() / "Quillon" / "Diagnostics";
    testing_support::FakeProcessTool tools;
    // Needs to be an existing path, since a missing tool is reported as unavailable. It is not
    // run: the fake process tool gives the answer.
    std::string samplingTool = "/bin/true";
    // Atomic because a tick may read the clock on a worker thread while the test thread moves it.
    std::atomic<double> uptime{500.0};
    FakeSystemCounters counters;
    std::vector<json> reports;
};

TEST_F(Sampler, ATickOfTheRealProcessTableGivesADeviceStateRecordAndLogsIt) {
    platform::linux_impl::ProcSystemCounters real;
    auto sampler = make(real);
    auto records = tick(*sampler);
    ASSERT_EQ(records.size(), 1u);
    const auto& record = records[0];
    EXPECT_EQ(record["event"], "device_state");
    EXPECT_EQ(record["platform"], "Linux");
    EXPECT_EQ(record["state"], "completed");
    EXPECT_GE(record["hardware_threads"].get<int>(), 1);
    EXPECT_GT(record["physical_memory_mb"].get<std::int64_t>(), 0);
    EXPECT_EQ(record["process_scan_complete"], true);
    // A first tick has no earlier reading, so its window and its CPU shares are zero.
    EXPECT_EQ(record["window_ms"], 0);
    EXPECT_EQ(record["duration_ms"], 0) << "the test's clock stands still";
    EXPECT_FALSE(record.contains("system_cpu_percent")) << "the first reading has nothing to compare with";
    EXPECT_FALSE(record.contains("thermal_state"));
    EXPECT_EQ(record["client_version"], "Linux 2.1.0");
    EXPECT_EQ(record["observed_at"], 1'750'000'000.25);
    // 36 characters is the length of a UUID in text form: 32 hexadecimal digits and four hyphens.
    EXPECT_EQ(record["id"].get<std::string>().size(), 36u);
    ASSERT_FALSE(record["processes"].empty()) << "this test process at least";
    EXPECT_LE(record["processes"].size(), 5u);
    for (const auto& row : record["processes"]) {
        EXPECT_TRUE(base::hasExactKeys(row, {"process_id", "process_name", "cpu_percent", "memory_footprint_mb"}))
            << row.dump();
        EXPECT_EQ(row["cpu_percent"], 0.0);
    }

    // A second tick 15 s later measures over that window, and the log holds both records.
    advance(15);
    records = tick(*sampler);
    EXPECT_EQ(records[0]["window_ms"], 15000);
    const auto lines = logLines(directory / PerformanceLog::logName);
    ASSERT_EQ(lines.size(), 2u);
    // The line on disk equals the reported record key for key, so the log and the receiver see the
    // same data.
    EXPECT_EQ(lines[0], reports[0]);
    EXPECT_NE(lines[0]["id"], lines[1]["id"]);
    struct stat info {};
    ASSERT_EQ(stat(directory.c_str(), &info), 0);
    // The mask removes the file type bits and leaves the permissions. Both the folder and the log
    // must be open to the owner only.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((directory / PerformanceLog::logName).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(Sampler, CpuSharesComeFromTheWindowBetweenTicksOfTheSameProcess) {
    counters.set(10, {usage(1, 50)});
    counters.set(11, {usage(1, 900), "naïve/tool"});
    counters.set(12, {usage(1, 10)});
    // This one will be the busiest at 500 % (50 s in 10 s), so if nameless processes were listed
    // it would head the second tick's rows.
    counters.set(13, {usage(1, 20), std::nullopt});  // no name: measured, not listed
    counters.set(14, {usage(1, 30), "reused"});
    counters.setTicks(platform::CpuTicks{100, 100, 800, 0});
    auto sampler = make(counters);
    auto first = tick(*sampler)[0];
    EXPECT_EQ(first["window_ms"], 0);
    for (const auto& row : first["processes"]) EXPECT_EQ(row["cpu_percent"], 0.0);

    advance(10);
    counters.run(10, 5);     // half a processor
    counters.run(11, 10);    // a whole one
    counters.run(12, 30);    // three
    counters.run(13, 50);
    // Same ID but a different start value, so the growth from 1 s to 20 s must not be read as its
    // CPU share. It is treated as first seen, with 0 %, and is listed for its memory alone.
    counters.set(14, {usage(20, 300, 2), "reused"});  // another process under the old id
    counters.set(15, {usage(9, 5), "new"});          // first seen: nothing to compare with
    // The four fields grow by 300, 100, 400 and 200, which is 1000 in all. Counting the third as
    // idle leaves 600 busy, hence 60 %.
    counters.setTicks(platform::CpuTicks{400, 200, 1200, 200});
    auto second = tick(*sampler)[0];
    EXPECT_EQ(second["window_ms"], 10000);
    // Shares over the 10 s window are 300 % for 12, 100 % for 11 and 50 % for 10. By memory 11
    // (900 MB) and 14 (300 MB) lead. A process chosen on both grounds appears once and its second
    // place is not refilled, so there are four rows, not five.
    EXPECT_EQ(listed(second), (std::vector<pid_t>{12, 11, 10, 14}))
        << "three busiest, then the largest (11, already listed) and the next (14)";
    EXPECT_EQ(second["processes"][0]["cpu_percent"], 300.0);
    EXPECT_EQ(second["processes"][1]["cpu_percent"], 100.0);
    // Both the slash and the "ï", two bytes in UTF-8, come out as one underscore each.
    EXPECT_EQ(second["processes"][1]["process_name"], "na_ve_tool");
    EXPECT_EQ(second["processes"][1]["memory_footprint_mb"], 900);
    EXPECT_EQ(second["processes"][2]["cpu_percent"], 50.0);
    EXPECT_EQ(second["processes"][3]["cpu_percent"], 0.0);
    EXPECT_EQ(second["system_cpu_percent"], 60.0) << "900 busy ticks (nice included) of 1500";
    EXPECT_EQ(second["swap_used_mb"], 3);

    // Counters running backwards give no share.
    counters.setTicks(platform::CpuTicks{1, 1, 1, 1});
    advance(10);
    EXPECT_FALSE(tick(*sampler)[0].contains("system_cpu_percent"));
}

TEST_F(Sampler, ASamplerGoneDuringATickReportsNothingMore) {
    counters.set(10, {usage(1, 50)});
    auto sampler = make(counters);
    sampler->start();
    ASSERT_TRUE(sampler->timer.active());
    sampler.reset();  // the first tick may still be on the worker; it is finished, then dropped
    // Goes past two intervals, so a timer that had survived the sampler would fire here.
    loop.advance(PerformanceDiagnostics::interval * 2);
    loop.runUntilIdle();
    EXPECT_TRUE(reports.empty());
}

TEST_F(Sampler, AFullProcessListOrAFailedOneIsNotComplete) {
    // Fills the list to its last slot. A full list cannot be told from one that was cut off, so it
    // is not called complete even if nothing is missing.
    for (pid_t pid = 1; pid <= static_cast<pid_t>(PerformanceDiagnostics::processSlots); ++pid) counters.set(pid, {usage(0, 1)});
    auto sampler = make(counters);
    EXPECT_EQ(tick(*sampler)[0]["process_scan_complete"], false);
    counters.failListing(true);
    // A failed listing still produces a record, with no rows, instead of skipping the tick.
    auto failed = tick(*sampler)[0];
    EXPECT_EQ(failed["process_scan_complete"], false);
    EXPECT_TRUE(failed["processes"].empty());
}

TEST_F(Sampler, AProcessHotForTwoTicksIsSampledOnceInTenMinutes) {
    counters.set(40, {usage(0, 100), "busy"});
    counters.set(41, {usage(0, 100), "busier"});
    counters.self = 41;  // the busiest process is this application: never sampled
    tools.respond = [](const platform::ProcessRequest&) {
        platform::ProcessResult result;
        result.output = "Thread 1: #0 0x1 in spin";
        return result;
    };
    auto sampler = make(counters);
    tick(*sampler);
    double busier = 0.9;
    auto hotTick = [&](double seconds) {
        advance(seconds);
        // 12 s of CPU in a 15 s window is exactly 80 %, and that already counts as hot. Process 41
        // runs at 90 % and so stays ahead of 40.
        counters.run(40, seconds * 0.8);  // 80 %
        counters.run(41, seconds * busier);
        return tick(*sampler);
    };
    EXPECT_EQ(hotTick(15).size(), 1u);
    EXPECT_EQ(hotTick(15).size(), 1u) << "40 is not the busiest with two hot ticks; no other row is tried";
    counters.self = 1;
    // Keeps the same start value, so 41 is still the same process and still the busiest, but 2000
    // makes it another user's and rules it out. Process 40 must go on waiting, as only the top row
    // is considered.
    counters.set(41, {usage(100, 100), "busier", 2000});  // another user's
    EXPECT_EQ(hotTick(15).size(), 1u);
    EXPECT_TRUE(tools.requests.empty());

    // With 41 idle, 40 becomes the busiest and already has its hot ticks behind it, so this tick
    // samples it at once: one device_state and two process_sample records.
    busier = 0;
    auto records = hotTick(15);
    ASSERT_EQ(records.size(), 3u);
    ASSERT_EQ(tools.requests.size(), 1u);
    EXPECT_EQ(tools.requests[0].executable, samplingTool);
    EXPECT_EQ(tools.requests[0].arguments, (std::vector<std::string>{"-p", "40"}));
    EXPECT_EQ(tools.requests[0].timeLimit, PerformanceDiagnostics::sampleLimit);
    EXPECT_EQ(records[1]["event"], "process_sample");
    EXPECT_EQ(records[1]["state"], "starting");
    EXPECT_EQ(records[1]["process_id"], 40);
    EXPECT_EQ(records[1]["process_name"], "busy");
    EXPECT_EQ(records[2]["state"], "completed");
    // The shared sample ID joins the start to its outcome and names the output file, while each
    // record keeps an ID of its own.
    EXPECT_EQ(records[1]["sample_id"], records[2]["sample_id"]);
    EXPECT_NE(records[1]["id"], records[2]["id"]);
    const auto sampleFile = directory / ("sample-" + records[1]["sample_id"].get<std::string>() + ".txt");
    std::ifstream in(sampleFile);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "Thread 1: #0 0x1 in spin");
    // Five ticks so far, the first one included, wrote five device states, and the sample added
    // two more lines.
    EXPECT_EQ(logLines(directory / PerformanceLog::logName).size(), 7u);

    // Still hot, but not again before 600 s have passed since the sample.
    for (int i = 0; i < 39; ++i) EXPECT_EQ(hotTick(15).size(), 1u);
    EXPECT_EQ(hotTick(15).size(), 3u);
    EXPECT_EQ(tools.requests.size(), 2u);
}

TEST_F(Sampler, ASampleRunEndsInItsToolsOutcome) {
    struct Case {
        const char* label;
        std::function<platform::ProcessResult(const platform::ProcessRequest&)> respond;
        std::string tool;
        std::string state;
        std::string reason;
    };
    const Case cases[] = {
        {"stopped at the time limit",
         [](const auto&) { return platform::ProcessResult{platform::ProcessEnd::timedOut, 9, "partial"}; }, "/bin/true",
         "failed", "deadline"},
        {"a non-zero exit", [](const auto&) { return platform::ProcessResult{platform::ProcessEnd::exited, 1}; },
         "/bin/true", "failed", "permission"},
        {"a tool that cannot start",
         [](const auto&) -> platform::ProcessResult { throw base::Error("Process", ENOEXEC, "no"); }, "/bin/true",
         "failed", "storage"},
        {"no sampling tool installed", {}, "/nonexistent/eu-stack", "failed", "unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        reports.clear();
        tools.requests.clear();
        tools.respond = c.respond;
        samplingTool = c.tool;
        // A new table and sampler for each case, so neither the hot count nor the ten-minute wait
        // carries over. The table is declared first and therefore outlives the sampler that points
        // to it.
        FakeSystemCounters table;
        table.set(50, {usage(0, 1), "hot"});
        auto sampler = make(table);
        tick(*sampler);
        for (int i = 0; i < 2; ++i) {
            advance(15);
            // 15 s of CPU in 15 s is 100 %, so the second round is the second hot tick and starts
            // the sample.
            table.run(50, 15);
            tick(*sampler);
        }
        // Three ticks give three device states, then come the starting and the failed record. Even
        // a missing tool gets its starting record, so the outcome is always at index 4.
        ASSERT_EQ(reports.size(), 5u);
        EXPECT_EQ(reports[4]["event"], "process_sample");
        EXPECT_EQ(reports[4]["state"], c.state);
        EXPECT_EQ(reports[4]["reason"], c.reason);
    }
}

TEST_F(Sampler, ABusyChildProcessIsSampledWithTheRealTool) {
    if (!std::filesystem::exists("/usr/bin/eu-stack")) GTEST_SKIP() << "the sampling tool is not installed";
    // Four spinning threads, so the child stays above 80 % of a processor on a busy machine too.
    const std::string program = QUILLON_DIAGNOSTICS_CHILD;
    const pid_t child = fork();
    if (child == 0) {
        execl(program.c_str(), program.c_str(), "spin", static_cast<char*>(nullptr));
        // Reached only if execl fails; it keeps the forked copy from carrying on with the test.
        _exit(127);
    }
    // Killed however the test ends.
    struct Reaped {
        pid_t pid;
        ~Reaped() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaped{child};
    // The real counters, but only of the child: nothing else on this machine competes for the sample.
    class OnlyTheChild : public platform::linux_impl::ProcSystemCounters {
    public:
        explicit OnlyTheChild(pid_t pid) : pid_(pid) {}
        // Replaces the listing alone; usage, names and system figures still come from the real
        // process table.
        std::optional<std::vector<pid_t>> processIds(std::size_t) const override { return std::vector<pid_t>{pid_}; }

    private:
        pid_t pid_;
    } real(child);
    platform::linux_impl::ChildProcessTool tool;
    PerformanceDiagnostics::Services services;
    services.counters = &real;
    services.tools = &tool;
    services.directory = directory;
    // No clock or tool path is set, so the defaults of Services apply and the windows are measured
    // in real time. That is why the loop below has to sleep.
    PerformanceDiagnostics sampler("2.1.0", [this](json record) { reports.push_back(record); }, std::move(services));
    // On a loaded machine the child may miss 80 % in a window; it is sampled after two hot ones.
    auto sampled = [&] {
        return std::find_if(reports.begin(), reports.end(), [](const json& r) { return r["event"] == "process_sample"; });
    };
    // At least three ticks are needed, one to compare with and two hot ones; fifteen leave room
    // for windows in which the child gets too little processor time.
    for (int i = 0; i < 15 && sampled() == reports.end(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a window to measure over
        auto done = sampler.tick();
        ASSERT_TRUE(loop.runUntil([&] { return done.done(); }));
        loop.runUntilIdle();
    }

    const auto first = sampled();
    ASSERT_NE(first, reports.end()) << reports.back().dump();
    // The loop stops after the tick that sampled, so the starting and finishing records must be
    // the last two reports.
    ASSERT_EQ(reports.end() - first, 2);
    const auto& starting = *first;
    const auto& finished = *(first + 1);
    // The report just before the sample is the device state of the same tick, whose first row is
    // the process that was chosen.
    EXPECT_GE((first - 1)->at("processes")[0]["cpu_percent"].get<double>(), 80.0);
    EXPECT_EQ(starting["process_id"], child);
    EXPECT_EQ(finished["state"], "completed") << finished.dump();
    std::ifstream in(directory / ("sample-" + starting["sample_id"].get<std::string>() + ".txt"));
    const std::string report(std::istreambuf_iterator<char>(in), {});
    // On Linux the main thread's ID equals the process ID, so the child's number has to appear in
    // the tool's output.
    EXPECT_NE(report.find("TID " + std::to_string(child)), std::string::npos) << report;
}

// --- The log and the sample files ------------------------------------------------------------------

TEST(PerformanceLogFiles, TheLogIsMovedAsideOnceItHoldsTwoMillionBytes) {
    testing_support::TempHome home;
    const auto directory = home.dataHome() / "Quillon" / "Diagnostics";
    PerformanceLog log(directory);
    const auto file = directory / PerformanceLog::logName;
    const auto previous = directory / PerformanceLog::previousName;
    ASSERT_TRUE(log.append({{"n", 0}}));

    // Puts the file one byte below the limit. The size is checked before writing, so the next
    // 8-byte line still goes into the same file and takes it to rotationSize + 7.
    std::filesystem::resize_file(file, PerformanceLog::rotationSize - 1);
    ASSERT_TRUE(log.append({{"n", 1}}));
    EXPECT_FALSE(std::filesystem::exists(previous));
    EXPECT_EQ(std::filesystem::file_size(file), PerformanceLog::rotationSize - 1 + std::string("{\"n\":1}\n").size());

    // An existing previous log, to show that the move replaces it. The size checked below,
    // rotationSize + 7, can only be that of the log just moved.
    std::ofstream(previous) << "an older generation";
    ASSERT_TRUE(log.append({{"n", 2}}));
    EXPECT_EQ(std::filesystem::file_size(previous), PerformanceLog::rotationSize + 7);
    EXPECT_EQ(logLines(file), (std::vector<json>{{{"n", 2}}}));
}

TEST(PerformanceLogFiles, AFailedWriteIsReportedAsAStorageFailure) {
    testing_support::TempHome home;
    // A plain file stands where a parent folder is needed, so the log's directory cannot be
    // created and append() has to return false.
    const auto blocked = home.dataHome() / "Quillon";
    std::filesystem::create_directories(blocked.parent_path());
    std::ofstream(blocked) << "a file where the folder should be";
    EXPECT_FALSE(PerformanceLog(blocked / "Diagnostics").append({{"n", 1}}));

    // The sampler reports such a record failed, and the next one tries again.
    testing_support::ManualLoop loop;
    FakeSystemCounters counters;
    std::vector<json> reports;
    PerformanceDiagnostics sampler("2.1.0", [&](json r) { reports.push_back(r); },
                                   {.counters = &counters, .directory = blocked / "Diagnostics"});
    auto done = sampler.tick();
    ASSERT_TRUE(loop.runUntil([&] { return done.done(); }));
    loop.runUntilIdle();
    // The record still reaches the receiver when it could not be logged, with its state changed to
    // say so.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["state"], "failed");
    EXPECT_EQ(reports[0]["reason"], "storage");
    // With the obstacle gone the folder can be created, so the same sampler recovers without being
    // rebuilt.
    std::filesystem::remove(blocked);
    done = sampler.tick();
    ASSERT_TRUE(loop.runUntil([&] { return done.done(); }));
    loop.runUntilIdle();
    EXPECT_EQ(reports.at(1)["state"], "completed");
}

TEST(PerformanceLogFiles, OnlyTheSixNewestSamplesStayCutToAMillionBytes) {
    testing_support::TempHome home;
    const auto directory = home.dataHome() / "Quillon" / "Diagnostics";
    PerformanceLog log(directory);
    // Six samples are exactly what is kept, so none is removed yet. The seventh pushes out old0
    // alone, and old1 becomes the oldest.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(log.keepSample("old" + std::to_string(i), "report"));
    ASSERT_TRUE(log.keepSample("new", std::string(PerformanceLog::sampleSizeLimit + 10, 'x')));
    EXPECT_FALSE(std::filesystem::exists(directory / "sample-old0.txt"));
    EXPECT_TRUE(std::filesystem::exists(directory / "sample-old1.txt"));
    // The text was ten bytes over the limit; the excess is cut off and the sample is still stored.
    EXPECT_EQ(std::filesystem::file_size(directory / "sample-new.txt"), PerformanceLog::sampleSizeLimit);
}

}  // namespace
