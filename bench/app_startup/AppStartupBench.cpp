// Prints the median time from exec to the load event of an HTTPS workspace page for the whole
// application (`--ternhollow-origin` the page's server) and for a minimal WebKitGTK program, and
// their ratio; also when each one's request for the page reached the server, which tells the
// start-up before the request from the load itself. The two start alternately, after one unmeasured
// start each, on the same private session bus and display, each start with a fresh home.
//
// The goal series serves the page with a certificate the system trusts, as a user's stack does: the
// driver runs in a mount namespace of its own and lays a copy of the system's trust store with the
// test authority added over the system's, so both programs and the engine's processes trust it and
// nothing is installed on the machine. The bare program then only loads the URL. The loopback series
// beside it is a development stack: the authority trusted only through QUILLON_EXTRA_CA_FILE and the
// baseline answering the refused certificate as the application does.
//
// The graphics driver's shader cache is the system's, not the application's: on a desktop it holds
// the shaders of every GTK program run before. The goal is measured with one such cache shared by
// both programs for the run (warmed by the unmeasured starts); a series with the cache empty at
// every start shows what the very first start on a machine costs.
//
// The memory figure is the proportional set size of the whole process tree (the program and the
// engine's processes) a moment after the page's load event, in the goal series.

#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mount.h>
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
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <sstream>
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
// Medians of ten pairs moved by several percent from run to run on a shared machine, as much as
// the differences looked for; twenty halve that.
constexpr int rounds = 20;
constexpr auto startLimit = 60s;  // only a guard against a hung program
// How long after the load event the memory is read: the start-up work the application does after
// its first frame has run by then.
constexpr auto memorySettle = 2s;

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

// Proportional set size of a process tree, in bytes, by role.
struct Memory {
    double program = 0, web = 0, network = 0, other = 0;
    double total() const { return program + web + network + other; }
};

double pssOf(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    double kilobytes = 0;
    while (rollup >> key) {
        if (key == "Pss:") {
            rollup >> kilobytes;
            return kilobytes * 1024;
        }
        rollup.ignore(1 << 20, '\n');
    }
    return 0;
}

Memory treeMemory(pid_t root) {
    std::map<pid_t, std::pair<pid_t, std::string>> processes;  // pid -> parent, name
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        processes[std::stoi(line.substr(0, open))] = {parent, line.substr(open + 1, close - open - 1)};
    }
    auto inTree = [&](pid_t pid) {
        for (int depth = 0; pid > 1 && depth < 64; ++depth) {
            if (pid == root) return true;
            const auto found = processes.find(pid);
            if (found == processes.end()) return false;
            pid = found->second.first;
        }
        return false;
    };
    Memory memory;
    for (const auto& [pid, process] : processes) {
        if (!inTree(pid)) continue;
        const double pss = pssOf(pid);
        const auto& name = process.second;
        if (pid == root) memory.program += pss;
        else if (name.starts_with("WebKitWebProces")) memory.web += pss;
        else if (name.starts_with("WebKitNetworkPr")) memory.network += pss;
        else memory.other += pss;
    }
    return memory;
}

struct Start {
    double request;  // seconds from exec to the page's request
    double load;     // seconds from exec to the page's load event
    Memory memory;   // read only when asked for
};

Start timeStart(Stack& stack, std::vector<std::string> arguments, bool withMemory = false) {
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
    Memory memory;
    if (withMemory) {
        std::this_thread::sleep_until(loaded + memorySettle);
        memory = treeMemory(pid);
    }
    return {seconds(requested), seconds(loaded), memory};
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
    Memory baselineMemory, applicationMemory;  // medians of each role, when measured
};

Memory medianMemory(const std::vector<Memory>& memories) {
    auto of = [&](double Memory::*role) {
        std::vector<double> values;
        for (const auto& memory : memories) values.push_back(memory.*role);
        return values.empty() ? 0 : median(values);
    };
    return {of(&Memory::program), of(&Memory::web), of(&Memory::network), of(&Memory::other)};
}

Series measure(Stack& stack, const std::vector<std::string>& baselineLaunch,
               const std::vector<std::string>& applicationLaunch, bool withMemory = false) {
    timeStart(stack, baselineLaunch);
    timeStart(stack, applicationLaunch);
    std::vector<double> baselineRequest, baselineLoad, applicationRequest, applicationLoad;
    std::vector<Memory> baselineMemory, applicationMemory;
    for (int i = 0; i < rounds; ++i) {
        const auto baseline = timeStart(stack, baselineLaunch, withMemory);
        const auto application = timeStart(stack, applicationLaunch, withMemory);
        baselineRequest.push_back(baseline.request);
        baselineLoad.push_back(baseline.load);
        applicationRequest.push_back(application.request);
        applicationLoad.push_back(application.load);
        if (withMemory) {
            baselineMemory.push_back(baseline.memory);
            applicationMemory.push_back(application.memory);
        }
    }
    return {median(baselineLoad),     median(baselineRequest),         median(applicationLoad),
            median(applicationRequest), medianMemory(baselineMemory), medianMemory(applicationMemory)};
}

void print(const char* title, const Series& series, const char* goal) {
    std::printf("%s, median of %d\n", title, rounds);
    std::printf("  minimal WebKitGTK program: %.0f ms (page requested at %.0f ms)\n", series.baselineLoad * 1000,
                series.baselineRequest * 1000);
    std::printf("  application:               %.0f ms (page requested at %.0f ms)\n", series.applicationLoad * 1000,
                series.applicationRequest * 1000);
    std::printf("  ratio application / minimal: %.3f%s\n", series.applicationLoad / series.baselineLoad, goal);
}

void printMemory(const Series& series, const char* goal) {
    auto line = [](const char* who, const Memory& memory) {
        constexpr double mb = 1024 * 1024;
        std::printf("  %s %.1f MB (program %.1f, web %.1f, network %.1f, other %.1f)\n", who, memory.total() / mb,
                    memory.program / mb, memory.web / mb, memory.network / mb, memory.other / mb);
    };
    std::printf("PSS of the process tree, one loaded window, %s after the load event, medians of %d\n",
                "2 s", rounds);
    line("minimal WebKitGTK program:", series.baselineMemory);
    line("application:              ", series.applicationMemory);
    std::printf("  ratio application / minimal: %.3f%s\n",
                series.applicationMemory.total() / series.baselineMemory.total(), goal);
}

// The driver's own mount namespace, in which the system's trust store can be replaced for the
// programs it starts. Must be entered while the driver has one thread.
void enterOwnMountNamespace() {
    const auto uid = getuid();
    const auto gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) throw std::runtime_error("cannot make a mount namespace");
    auto write = [](const char* path, const std::string& text) {
        std::ofstream file(path);
        file << text;
        if (!file.flush()) throw std::runtime_error(std::string("cannot write ") + path);
    };
    // The same user and group inside, so that the session bus and files see the same owner.
    write("/proc/self/setgroups", "deny");
    write("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    write("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        throw std::runtime_error("cannot make the mounts private");
    }
}

// While it lives, the system's trust store (the file GnuTLS, and so GIO, libsoup and curl, read)
// holds its own authorities and the given one.
class SystemTrust {
public:
    static constexpr const char* store = "/etc/ssl/certs/ca-certificates.crt";

    explicit SystemTrust(const std::string& authority) {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillon-trust-XXXXXX").string();
        const int fd = mkstemp(pattern.data());
        if (fd < 0) throw std::runtime_error("cannot make a trust store");
        ::close(fd);
        path_ = pattern;
        {
            std::ofstream bundle(path_, std::ios::binary);
            bundle << std::ifstream(store, std::ios::binary).rdbuf() << "\n"
                   << std::ifstream(authority, std::ios::binary).rdbuf();
            if (!bundle.flush()) throw std::runtime_error("cannot write the trust store");
        }
        std::filesystem::permissions(path_, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                                std::filesystem::perms::others_read);
        if (mount(path_.c_str(), store, nullptr, MS_BIND, nullptr) != 0) {
            std::filesystem::remove(path_);
            throw std::runtime_error(std::string("cannot lay the trust store over ") + store);
        }
    }
    ~SystemTrust() {
        umount2(store, MNT_DETACH);
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    SystemTrust(const SystemTrust&) = delete;
    SystemTrust& operator=(const SystemTrust&) = delete;

private:
    std::filesystem::path path_;
};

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
        enterOwnMountNamespace();
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        testing_support::PrivateKeyring::busAddress();
        // Neither program may start accessibility or settings services of the session.
        setenv("GTK_A11Y", "none", 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        unsetenv("QUILLON_EXTRA_CA_FILE");
        Stack stack;
        const std::vector<std::string> bareLaunch{QUILLON_BENCH_BARE, stack.origin() + "/workspace/"};
        const std::vector<std::string> baselineLaunch{QUILLON_BENCH_BASELINE, stack.origin() + "/workspace/"};
        const std::vector<std::string> applicationLaunch{QUILLON_APPLICATION, "--ternhollow-origin", stack.origin()};

        Series trusted, trustedCold, loopback;
        {
            SystemTrust trust(testing_support::TestAuthority::caCertificate());
            {
                ShaderCache cache;
                trusted = measure(stack, bareLaunch, applicationLaunch, true);
            }
            trustedCold = measure(stack, bareLaunch, applicationLaunch);
        }
        {
            setenv("QUILLON_EXTRA_CA_FILE", testing_support::TestAuthority::caCertificate().c_str(), 1);
            ShaderCache cache;
            loopback = measure(stack, baselineLaunch, applicationLaunch);
            unsetenv("QUILLON_EXTRA_CA_FILE");
        }
        print("exec to the page's load event, HTTPS with a certificate the system trusts, fresh profile, "
              "the driver's shader cache shared",
              trusted, " (goal <= 1.05)");
        print("the same with the shader cache empty at every start (a machine's very first start)", trustedCold,
              " (goal <= 1.15)");
        print("a loopback development stack (authority from QUILLON_EXTRA_CA_FILE), shader cache shared", loopback,
              "");
        printMemory(trusted, " (goal <= 1.05)");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
