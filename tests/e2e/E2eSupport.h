#pragma once

// What the tests of the whole application share: a loopback stack whose page reports its title,
// the application binary in a process of its own, and views of the display and the saved defaults.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/AtomicFile.h"
#include "base/Json.h"
#include "support/BusNameHolder.h"
#include "support/LoopbackHttpsServer.h"
#include "support/PrivateKeyring.h"
#include "support/TempHome.h"
#include "support/TestAuthority.h"

namespace e2e {

using namespace std::chrono_literals;

constexpr const char* pageTitle = "Launch test workspace";

// How long a test waits for the state it checks. Only a hung application reaches it, however busy
// the machine is; a slow one only takes longer.
constexpr std::chrono::seconds patience = 60s;

// Polls `done` until it holds; failing at the limit, it names what it waited for.
inline testing::AssertionResult eventually(const std::function<bool()>& done, const std::string& what,
                                           std::chrono::seconds limit = patience) {
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
        if (done()) return testing::AssertionSuccess();
        std::this_thread::sleep_for(20ms);
    }
    if (done()) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "waited " << limit.count() << " s for " << what;
}

// A stack that redirects its workspace page to another page of its own, so that a window reopened
// from the saved list (which names the page it showed) is told apart from one opened on the stack's
// workspace page. The page reads its own title and reports it back.
class Stack {
public:
    Stack() {
        server_.get("/workspace/", [this](const httplib::Request& request, httplib::Response& response) {
            note(request.path);
            response.set_redirect("/workspace/elsewhere");
        });
        server_.get("/workspace/elsewhere", [this](const httplib::Request& request, httplib::Response& response) {
            note(request.path);
            response.set_content(std::string("<!doctype html><title>") + pageTitle +
                                     "</title><body>workspace<script>"
                                     "fetch('/seen', {method: 'POST', body: document.title});"
                                     "</script></body>",
                                 "text/html");
        });
        server_.post("/seen", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            titles_.push_back(request.body);
            changed_.notify_all();
            response.set_content("", "text/plain");
        });
        server_.start();
    }

    std::string origin() const { return server_.origin(); }

    // Waits for the next title report; the limit only guards against a hung application.
    std::optional<std::string> nextTitle() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, patience, [this] { return !titles_.empty(); })) return std::nullopt;
        auto title = titles_.front();
        titles_.erase(titles_.begin());
        return title;
    }

    std::vector<std::string> takePaths() {
        std::lock_guard lock(mutex_);
        return std::exchange(paths_, {});
    }

private:
    void note(const std::string& path) {
        std::lock_guard lock(mutex_);
        paths_.push_back(path);
    }

    testing_support::LoopbackHttpsServer server_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> titles_;
    std::vector<std::string> paths_;
};

// The web engine's helper processes outlive the application for a moment; as the subreaper of
// this test they become its children, and they are waited for so that none is left behind.
inline void reapOrphanedHelpers() {
    for (auto deadline = std::chrono::steady_clock::now() + patience; std::chrono::steady_clock::now() < deadline;) {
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
        // A test that dies takes what it started with it, so nothing holds on to its display.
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
inline int exitStatus(pid_t pid, std::chrono::seconds limit = patience) {
    int status = 0;
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(20ms);
    }
    return -2;
}

// The application binary in a process of its own, with the test's home folders and private bus
// (inherited through the environment), trusting the test authority for loopback hosts; `errors`,
// when given, becomes its standard error.
class Application {
public:
    Application(const std::filesystem::path& authority, std::vector<std::string> arguments,
                const std::filesystem::path& executable = QUILLON_APPLICATION, int errors = -1) {
        arguments.insert(arguments.begin(), executable.string());
        pid_ = startProgram(std::move(arguments), programEnvironment(authority), -1, errors);
    }

    ~Application() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            reapOrphanedHelpers();
        }
    }

    // Takes over a running instance of the application that this test reaps (a relaunched one).
    explicit Application(pid_t adopted) : pid_(adopted) {}

    pid_t pid() const { return pid_; }
    // Whether the application has exited by itself, reaping it when it has.
    bool exited() {
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return pid_ <= 0;
    }

    // Asks the application to quit as the session ending does, and waits for it to exit.
    int quit() {
        if (pid_ <= 0) return exitStatus_;  // already reaped; never signal -1
        kill(pid_, SIGTERM);
        return waitForExit();
    }

    // Waits for the application to exit by itself: its status, -1 for a signal, -2 when it still runs.
    int waitForExit() {
        if (pid_ <= 0) return exitStatus_;
        int status = 0;
        for (auto deadline = std::chrono::steady_clock::now() + patience;
             std::chrono::steady_clock::now() < deadline;) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                reapOrphanedHelpers();
                exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return exitStatus_;
            }
            std::this_thread::sleep_for(20ms);
        }
        return -2;
    }

private:
    pid_t pid_ = -1;
    int exitStatus_ = -2;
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
    for (auto deadline = std::chrono::steady_clock::now() + patience; std::chrono::steady_clock::now() < deadline;) {
        if (windowNames().find('"' + title + '"') != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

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

// A process handed to this test (its subreaper) that runs `executable`, waited for up to `limit`.
inline std::optional<pid_t> adoptedInstance(const std::filesystem::path& executable,
                                            std::chrono::seconds limit = patience) {
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::ifstream stat(entry.path() / "stat");
            std::string pid, name, state, parent;
            if (!(stat >> pid >> name >> state >> parent) || parent != std::to_string(getpid())) continue;
            std::error_code error;
            if (std::filesystem::read_symlink(entry.path() / "exe", error) == executable) return std::stoi(pid);
        }
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

// The bus lets go of an ending instance's name once it has seen the instance's connection close,
// which on a busy machine can come after the instance that replaces it has asked for the name.
// This stands in for that moment: waiting in line behind the running instance, it has the name as
// soon as that one ends, and keeps it until the next instance has tried it.
class NameHeldAtRelaunch {
public:
    // Gets in line once `running` owns the name.
    testing::AssertionResult queueBehind(pid_t running) {
        auto owned = eventually([&] { return holder_.ownerProcess() == running; }, "the instance to own its name");
        if (owned) holder_.queue();
        return owned;
    }

    // Lets go of the name once it was held as the instance ended and a new instance has tried it.
    testing::AssertionResult letGoOnceTried() {
        auto tried = eventually([&] { return holder_.holds() && holder_.callsReceived() > 0; },
                                "a new instance to try the name that the ended one held");
        holder_.release();
        return tried;
    }

private:
    testing_support::BusNameHolder holder_{"com.ternhollow.companion"};
};

// Presses Return in the visible window of process `pid`, as a user answering its alert would,
// until `answered` holds: another test's window may take the keyboard focus in between.
inline bool pressReturnInAlert(pid_t pid, const std::function<bool()>& answered) {
    const std::string press = "id=$(xdotool search --onlyvisible --pid " + std::to_string(pid) +
                              " 2>/dev/null | head -n 1) && [ -n \"$id\" ] && "
                              "xdotool windowfocus --sync \"$id\" key --clearmodifiers Return";
    for (auto deadline = std::chrono::steady_clock::now() + patience; std::chrono::steady_clock::now() < deadline;) {
        if (std::system(press.c_str()) == 0) {
            for (auto wait = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < wait;) {
                if (answered()) return true;
                std::this_thread::sleep_for(50ms);
            }
        }
        if (answered()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// What an end-to-end test runs in: a display, a private session bus, a temporary home, the test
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
