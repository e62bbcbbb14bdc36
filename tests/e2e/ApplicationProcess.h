#pragma once

// The application binary run as its user runs it, for the end-to-end tests: in a process of its
// own, with the test's home folders and private bus, and the display's windows as the window
// system lists them.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/AtomicFile.h"
#include "base/Json.h"
#include "support/PrivateKeyring.h"
#include "support/TempHome.h"
#include "support/TestAuthority.h"

namespace e2e {

using namespace std::chrono_literals;

// The web engine's helper processes outlive the application for a moment; as the subreaper of
// this test they become its children, and they are waited for so that none is left behind.
inline void reapOrphanedHelpers() {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
        bool any = false;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::ifstream stat(entry.path() / "stat");
            std::string pid, name, state, parent;
            if (!(stat >> pid >> name >> state >> parent) || parent != std::to_string(getpid())) continue;
            if (!name.starts_with("(WebKit")) continue;
            any = true;
            waitpid(std::stoi(pid), nullptr, WNOHANG);
        }
        if (!any) return;
        std::this_thread::sleep_for(20ms);
    }
}

// The environment of a program the test starts: the test's own (home folders, private bus,
// display) and what keeps the toolkit's desktop services out, trusting the test authority for
// loopback hosts.
inline std::vector<std::string> programEnvironment(const std::filesystem::path& authority) {
    std::vector<std::string> environment{"QUILLON_EXTRA_CA_FILE=" + authority.string(), "GTK_A11Y=none",
                                         "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory"};
    for (char** variable = environ; *variable; ++variable) environment.emplace_back(*variable);
    return environment;
}

// Starts `arguments` (the program first, an absolute path) in a process of its own, which ends
// with the test; `output` and `errors`, when given, become its standard output and error.
inline pid_t startProgram(std::vector<std::string> arguments, std::vector<std::string> environment, int output = -1,
                          int errors = -1) {
    // Everything the child needs is made before fork: the test runs threads (the stack server).
    std::vector<char*> argv, envp;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // A test that dies takes what it started with it, so nothing holds on to the display.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (output >= 0) dup2(output, 1);
        if (errors >= 0) dup2(errors, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// Waits for a child to exit by itself and gives its exit status; -1 when it was killed, -2 when it
// still runs at the limit, which only guards against a hung program.
inline int exitStatus(pid_t pid, std::chrono::seconds limit = 30s) {
    int status = 0;
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(20ms);
    }
    return -2;
}

// The application binary in a process of its own, with the test's home folders and private bus
// (inherited through the environment), trusting the test authority for loopback hosts; or an
// instance someone else started that became the test's child as its subreaper.
class Application {
public:
    Application(const std::filesystem::path& authority, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), QUILLON_APPLICATION);
        pid_ = startProgram(std::move(arguments), programEnvironment(authority));
    }
    explicit Application(pid_t adopted) : pid_(adopted) {}
    pid_t pid() const { return pid_; }

    ~Application() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            reapOrphanedHelpers();
        }
    }
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Asks the application to quit as the session ending does, and waits for it to exit.
    int quit() {
        kill(pid_, SIGTERM);
        return exit();
    }

    // Waits for the process to end by itself, as a launch that hands over to a running instance does.
    int exit() {
        const int status = exitStatus(pid_);
        if (status != -2) {
            pid_ = -1;
            reapOrphanedHelpers();
        }
        return status;
    }

private:
    pid_t pid_ = -1;
};

// The names of the display's top-level windows, as the window system lists them.
inline std::string windowNames() {
    std::string names;
    if (FILE* out = popen("xwininfo -root -tree 2>/dev/null", "r")) {
        char buffer[4096];
        while (size_t n = fread(buffer, 1, sizeof buffer, out)) names.append(buffer, n);
        pclose(out);
    }
    return names;
}

// Whether a top-level window of the display has this title; the window follows the page's title
// once the engine reports it, which may come after the page itself has run.
inline bool windowTitled(const std::string& title) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
        if (windowNames().find('"' + title + '"') != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// The pages of the window list the application saved at its last exit.
inline std::vector<std::string> savedWindowUrls(const testing_support::TempHome& home) {
    auto text = base::readFile(home.configHome() / "Quillon" / "defaults.json");
    auto defaults = text ? base::parseJson(*text) : std::nullopt;
    auto list = defaults ? base::stringAt(*defaults, "ternHollowWindows.v1") : std::nullopt;
    auto windows = list ? base::parseJson(*list) : std::nullopt;
    std::vector<std::string> urls;
    if (windows && windows->is_array()) {
        for (const auto& window : *windows) urls.push_back(base::stringAt(window, "url").value_or(""));
    }
    return urls;
}

// What every end-to-end test runs in: a display, a private session bus, a temporary home, the test
// authority's certificate, and this process as the subreaper of what the application leaves.
class SessionTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(getenv("DISPLAY"), nullptr) << "run the e2e tests under xvfb-run -a";
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }

    testing_support::PrivateKeyring bus{testing_support::PrivateKeyring::Peer::none};
    testing_support::TempHome home;
    const std::filesystem::path authority = testing_support::TestAuthority::caCertificate();
};

}  // namespace e2e
