// Prints the median time from exec to the load event of a loopback HTTPS workspace page for the
// whole application (`--ternhollow-origin` the page's server) and for a minimal WebKitGTK program,
// and their ratio; also when each one's request for the page reached the server, which tells the
// start-up before the request from the load itself. The two start alternately, after one unmeasured
// start each, on the same private session bus and display, each start with a fresh home.
//
// The graphics driver's shader cache is the system's, not the application's: on a desktop it holds
// the shaders of every GTK program run before. The goal is measured with one such cache shared by
// both programs for the run (warmed by the unmeasured starts); a second series with the cache empty
// at every start shows what the very first start on a machine costs.

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopbackHttpsServer.h"
#include "support/PrivateKeyring.h"
#include "support/TempHome.h"
#include "support/TestAuthority.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr int rounds = 10;
constexpr auto startLimit = 60s;  // only a guard against a hung program

// The workspace page; its load event is reported back to the server.
class Stack {
public:
    Stack() {
        server_.get("/workspace/", [this](const httplib::Request&, httplib::Response& response) {
            note(requested_);
            response.set_header("Cache-Control", "no-store");
            response.set_content("<!doctype html><html><head><title>Start</title></head><body><h1>Quillon</h1>"
                                 "<p>A workspace page.</p><script>addEventListener('load', () => "
                                 "fetch('/loaded', {method: 'POST', body: ''}));</script></body></html>",
                                 "text/html");
        });
        server_.post("/loaded", [this](const httplib::Request&, httplib::Response& response) {
            note(loaded_);
            response.set_content("", "text/plain");
        });
        server_.start();
    }

    std::string origin() const { return server_.origin(); }

    void reset() {
        std::lock_guard lock(mutex_);
        requested_.reset();
        loaded_.reset();
    }

    // When the page was asked for and when its load event came, once both have; throws naming
    // what never came.
    std::pair<Clock::time_point, Clock::time_point> wait(const std::string& program) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, startLimit, [this] { return requested_ && loaded_; })) {
            throw std::runtime_error(program + (requested_ ? " loaded the page but sent no load event"
                                                           : " never asked for the page"));
        }
        return std::pair{*requested_, *loaded_};
    }

private:
    void note(std::optional<Clock::time_point>& moment) {
        std::lock_guard lock(mutex_);
        if (!moment) moment = Clock::now();  // the first: a retry after the certificate counts from the first
        changed_.notify_all();
    }

    testing_support::LoopbackHttpsServer server_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Clock::time_point> requested_, loaded_;
};

// The engine's helper processes outlive their program for a moment; as this driver's orphans
// they are waited for, so that none still runs while the next start is measured.
void reapOrphans() {
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
        bool any = false;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::ifstream stat(entry.path() / "stat");
            std::string pid, name, state, parent;
            if (!(stat >> pid >> name >> state >> parent) || parent != std::to_string(getpid())) continue;
            if (!name.starts_with("(WebKit") && name != "(bwrap)") continue;  // not the bus, which stays
            any = true;
            waitpid(std::stoi(pid), nullptr, WNOHANG);
        }
        if (!any) return;
        std::this_thread::sleep_for(10ms);
    }
}

struct Start {
    double request;  // seconds from exec to the page's request
    double load;     // seconds from exec to the page's load event
};

Start timeStart(Stack& stack, std::vector<std::string> arguments) {
    testing_support::TempHome home;  // a fresh profile for every start
    stack.reset();
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const auto started = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + arguments[0]);
    }
    // The program ends however the wait ended, so that a failure leaves nothing running.
    struct Ending {
        pid_t pid;
        ~Ending() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            reapOrphans();
        }
    } ending{pid};
    const auto [requested, loaded] = stack.wait(arguments[0]);
    auto seconds = [&](Clock::time_point t) { return std::chrono::duration<double>(t - started).count(); };
    return {seconds(requested), seconds(loaded)};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Medians of one series of alternating starts: the baseline's and the application's load, and
// when each asked for the page.
struct Series {
    double baselineLoad, baselineRequest, applicationLoad, applicationRequest;
};

Series measure(Stack& stack, const std::vector<std::string>& baselineLaunch,
               const std::vector<std::string>& applicationLaunch) {
    timeStart(stack, baselineLaunch);
    timeStart(stack, applicationLaunch);
    std::vector<double> baselineRequest, baselineLoad, applicationRequest, applicationLoad;
    for (int i = 0; i < rounds; ++i) {
        const auto baseline = timeStart(stack, baselineLaunch);
        const auto application = timeStart(stack, applicationLaunch);
        baselineRequest.push_back(baseline.request);
        baselineLoad.push_back(baseline.load);
        applicationRequest.push_back(application.request);
        applicationLoad.push_back(application.load);
    }
    return {median(baselineLoad), median(baselineRequest), median(applicationLoad), median(applicationRequest)};
}

void print(const char* title, const Series& series, const char* goal) {
    std::printf("%s, median of %d\n", title, rounds);
    std::printf("  minimal WebKitGTK program: %.0f ms (page requested at %.0f ms)\n", series.baselineLoad * 1000,
                series.baselineRequest * 1000);
    std::printf("  application:               %.0f ms (page requested at %.0f ms)\n", series.applicationLoad * 1000,
                series.applicationRequest * 1000);
    std::printf("  ratio application / minimal: %.3f%s\n", series.applicationLoad / series.baselineLoad, goal);
}

// One shader cache folder for a run, removed with it.
class ShaderCache {
public:
    ShaderCache() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillon-shader-cache-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a shader cache folder");
        path_ = pattern;
        setenv("MESA_SHADER_CACHE_DIR", path_.c_str(), 1);
    }
    ~ShaderCache() {
        unsetenv("MESA_SHADER_CACHE_DIR");
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ShaderCache(const ShaderCache&) = delete;
    ShaderCache& operator=(const ShaderCache&) = delete;

private:
    std::filesystem::path path_;
};

}  // namespace

int main() {
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "no display: run under xvfb-run -a\n");
        return 2;
    }
    try {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        testing_support::PrivateKeyring::busAddress();
        // Neither program may start accessibility or settings services of the session.
        setenv("GTK_A11Y", "none", 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("QUILLON_EXTRA_CA_FILE", testing_support::TestAuthority::caCertificate().c_str(), 1);
        Stack stack;
        const std::vector<std::string> baselineLaunch{QUILLON_BENCH_BASELINE, stack.origin() + "/workspace/"};
        const std::vector<std::string> applicationLaunch{QUILLON_APPLICATION, "--ternhollow-origin", stack.origin()};

        Series warm;
        {
            ShaderCache cache;
            warm = measure(stack, baselineLaunch, applicationLaunch);
        }
        const auto cold = measure(stack, baselineLaunch, applicationLaunch);
        print("exec to the page's load event, loopback HTTPS, fresh profile, the driver's shader cache shared",
              warm, " (goal <= 1.15)");
        print("the same with the shader cache empty at every start (a machine's very first start)", cold, "");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
