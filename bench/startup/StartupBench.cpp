// Prints the median time from exec to the first finished load of a local page for the
// application's platform layer and for a minimal WebKitGTK program, and their ratio. The two
// start alternately, after one unmeasured start each, with the same private home, session bus
// and display.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/PrivateKeyring.h"
#include "support/TempHome.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int rounds = 10;
constexpr auto startLimit = std::chrono::seconds(60);  // only a guard against a hung program

// Seconds from exec until the program writes its "loaded" line.
double timeToLoaded(const char* program, const std::string& url) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string programText = program, urlText = url;
    char* argv[] = {programText.data(), urlText.data(), nullptr};
    const auto started = Clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        throw std::runtime_error(std::string("cannot start ") + program);
    }
    std::string line;
    std::optional<double> elapsed;
    pollfd watch{out[0], POLLIN, 0};
    while (!elapsed && Clock::now() - started < startLimit) {
        if (poll(&watch, 1, 1000) <= 0) continue;
        char c;
        if (read(out[0], &c, 1) != 1) break;
        if (c != '\n') {
            line.push_back(c);
        } else if (line == "loaded") {
            elapsed = std::chrono::duration<double>(Clock::now() - started).count();
        }
    }
    close(out[0]);
    if (!elapsed) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!elapsed) throw std::runtime_error(std::string(program) + " did not finish loading");
    return *elapsed;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main() {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "no display: run under xvfb-run -a\n");
        return 2;
    }
    try {
        testing_support::TempHome home;
        testing_support::PrivateKeyring::busAddress();
        // Neither program may start accessibility or settings services of the session.
        setenv("GTK_A11Y", "none", 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        const auto page = home.root() / "page.html";
        std::ofstream(page) << "<!doctype html><html><head><title>Start</title></head>"
                               "<body><h1>Quillon</h1><p>A local page.</p></body></html>";
        const std::string url = "file://" + page.string();

        timeToLoaded(QUILLON_BENCH_BASELINE, url);
        timeToLoaded(QUILLON_BENCH_PLATFORM, url);
        std::vector<double> baseline, platform;
        for (int i = 0; i < rounds; ++i) {
            baseline.push_back(timeToLoaded(QUILLON_BENCH_BASELINE, url));
            platform.push_back(timeToLoaded(QUILLON_BENCH_PLATFORM, url));
        }
        const double b = median(baseline), p = median(platform);
        std::printf("exec to first load finished, median of %d\n", rounds);
        std::printf("  minimal WebKitGTK program: %.1f ms\n", b * 1000);
        std::printf("  platform layer:            %.1f ms\n", p * 1000);
        std::printf("  ratio platform / minimal:  %.3f (goal <= 1.15)\n", p / b);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
