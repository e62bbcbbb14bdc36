#include "support/PrivatePulseAudio.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/linux/Pidfd.h"

namespace testing_support {

namespace {

// The daemon says this once its modules are loaded and its socket listens.
constexpr std::string_view ready = "Daemon startup complete.";

std::filesystem::path makeTemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillon-pulse-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
    return pattern;
}

// Reads the daemon's log until it is ready; what follows is drained on a thread of its own, so
// the daemon never blocks on a full pipe, until the daemon's end closes it.
bool awaitReady(int log) {
    std::string line;
    char c;
    while (::read(log, &c, 1) == 1) {
        if (c != '\n') {
            line.push_back(c);
            continue;
        }
        if (line.find(ready) != std::string::npos) {
            std::thread([log] {
                char buffer[4096];
                while (::read(log, buffer, sizeof buffer) > 0) {
                }
                ::close(log);
            }).detach();
            return true;
        }
        line.clear();
    }
    ::close(log);
    return false;
}

}  // namespace

PrivatePulseAudio::PrivatePulseAudio() : root_(makeTemporaryFolder()) {
    server_ = "unix:" + (root_ / "native").string();
    launch();
    for (const char* name : {"PULSE_SERVER", "PULSE_SINK", "PULSE_SOURCE"}) {
        const char* value = std::getenv(name);
        saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    ::setenv("PULSE_SERVER", server_.c_str(), 1);
    ::unsetenv("PULSE_SINK");
    ::unsetenv("PULSE_SOURCE");
}

void PrivatePulseAudio::launch() {
    namespace fs = std::filesystem;
    const auto home = root_ / "home", runtime = root_ / "run", state = root_ / "state";
    fs::create_directories(home / ".config");
    fs::create_directories(runtime);
    fs::create_directories(state);
    fs::permissions(runtime, fs::perms::owner_all);
    const auto socket = root_ / "native";

    // The keeper plays a silent source into the sink at 100 ms latency; suspending and resuming the
    // sink once it plays starts its clock afresh, so even the first block after start-up is short.
    const auto script = root_ / "server.pa";
    std::ofstream(script) << "load-module module-null-sink sink_name=" << sink << " rate=" << rate
                          << " channels=1\n"
                          << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket.string() << "\n"
                          << "set-default-sink " << sink << "\n"
                          << "set-default-source " << sink << ".monitor\n"
                          << "load-module module-null-source source_name=keeper rate=" << rate << " channels=1\n"
                          << "load-module module-loopback source=keeper sink=" << sink
                          << " latency_msec=100 source_dont_move=true sink_dont_move=true\n"
                          << "suspend-sink " << sink << " 1\n"
                          << "suspend-sink " << sink << " 0\n";

    // The daemon sees only this environment, so it never meets the desktop's server or its files.
    // As root it warns that it is not meant for root and carries on as a per-user server.
    const std::vector<std::string> environment = {
        "PATH=/usr/bin:/bin",
        "HOME=" + home.string(),
        "XDG_CONFIG_HOME=" + (home / ".config").string(),
        "XDG_RUNTIME_DIR=" + runtime.string(),
        "PULSE_RUNTIME_PATH=" + (runtime / "pulse").string(),
        "PULSE_STATE_PATH=" + state.string(),
    };
    const std::vector<std::string> arguments = {
        "/usr/bin/pulseaudio", "--daemonize=no", "--system=false", "-n", "--file=" + script.string(),
        "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no", "--realtime=no", "--high-priority=no",
        "--log-target=stderr", "--log-level=info",
    };
    std::vector<const char*> argv, envp;
    for (const auto& a : arguments) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(e.c_str());
    envp.push_back(nullptr);

    int log[2];
    if (::pipe2(log, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls from here on.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(nothing, 0);
        ::dup2(nothing, 1);
        ::dup2(log[1], 2);
        ::close_range(3, ~0U, 0);
        ::execve(argv[0], const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp.data()));
        ::_exit(127);
    }
    ::close(nothing);
    ::close(log[1]);
    if (pid_ < 0) {
        ::close(log[0]);
        throw std::runtime_error("cannot start pulseaudio");
    }
    pidfd_ = ::pidfd_open(pid_, 0);
    if (pidfd_ < 0 || !awaitReady(log[0])) {
        stop();
        throw std::runtime_error("the private PulseAudio did not start (pulseaudio is in scripts/install-deps)");
    }
}

PrivatePulseAudio::~PrivatePulseAudio() { stop(); }

void PrivatePulseAudio::reap() {
    if (pidfd_ >= 0) {
        ::pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0);
        siginfo_t info{};
        while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED) != 0 && errno == EINTR) {
        }
        ::close(pidfd_);
        pidfd_ = -1;
    } else if (pid_ > 0) {
        ::kill(pid_, SIGKILL);  // still unreaped, so the id is still the child's
        ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

void PrivatePulseAudio::kill() { reap(); }

void PrivatePulseAudio::restart() {
    reap();
    launch();
}

void PrivatePulseAudio::stop() {
    for (const auto& [name, value] : saved_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    saved_.clear();
    reap();
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    root_.clear();
}

std::string PrivatePulseAudio::environment() const { return "PULSE_SERVER='" + server_ + "' "; }

int PrivatePulseAudio::play(const std::filesystem::path& rawFile) const {
    const std::string command = environment() + "pacat --playback --raw --device=" + sink +
                                " --format=float32le --channels=1 --rate=" + std::to_string(rate) + " '" +
                                rawFile.string() + "'";
    return std::system(command.c_str());
}

}  // namespace testing_support
