#include "platform/linux/ChildProcessTool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <utility>

#include "base/Error.h"
#include "base/Offload.h"
#include "platform/linux/Pidfd.h"

extern char** environ;

namespace platform::linux_impl {

namespace {

constexpr const char* errorDomain = "Process";

base::Error startError(const std::string& executable, int error) {
    return base::Error(errorDomain, error,
                       "Could not start " + executable + ": " + std::system_category().message(error));
}

class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Descriptor() { reset(); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

// One captured output stream: keeps the first `limit` bytes and drops the rest.
struct Capture {
    Descriptor pipe;
    std::string* kept;
    bool* truncated;
    std::size_t limit;

    // Reads what is there without blocking; false once the stream has ended. At most `budget`
    // bytes are read, so a writer that never stops cannot hold the caller here.
    bool drain(std::size_t budget = SIZE_MAX) {
        char buffer[65536];
        while (pipe.get() >= 0 && budget > 0) {
            const ssize_t n = ::read(pipe.get(), buffer, std::min(sizeof buffer, budget));
            if (n > 0) {
                budget -= static_cast<std::size_t>(n);
                const std::size_t room = limit - std::min(limit, kept->size());
                kept->append(buffer, std::min(room, static_cast<std::size_t>(n)));
                if (static_cast<std::size_t>(n) > room) *truncated = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            pipe.reset();  // end of stream, or an error that ends it just the same
        }
        return pipe.get() >= 0;
    }
};

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

}  // namespace

base::Task<ProcessResult> ChildProcessTool::run(ProcessRequest request) {
    return base::offload([request = std::move(request)] { return runBlocking(request); }, pool_);
}

ProcessResult ChildProcessTool::runBlocking(const ProcessRequest& request) {
    if (request.executable.empty() || request.executable.front() != '/') {
        throw base::Error(errorDomain, EINVAL, "Could not start " + request.executable + ": the path is not absolute");
    }
    // Converting a limit the clock cannot hold (NaN, infinite, centuries) into its ticks is undefined.
    const auto start = std::chrono::steady_clock::now();
    const double limit = request.timeLimit.count();
    const double longest =
        std::chrono::duration<double>(std::chrono::steady_clock::time_point::max() - start).count() / 2;
    if (!std::isfinite(limit) || limit > longest) {
        throw base::Error(errorDomain, EINVAL,
                          "Could not start " + request.executable + ": the time limit is out of range");
    }
    const auto deadline =
        start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(request.timeLimit);

    int outFds[2], errFds[2];
    if (::pipe2(outFds, O_CLOEXEC) != 0) throw startError(request.executable, errno);
    Descriptor outRead(outFds[0]), outWrite(outFds[1]);
    if (::pipe2(errFds, O_CLOEXEC) != 0) throw startError(request.executable, errno);
    Descriptor errRead(errFds[0]), errWrite(errFds[1]);

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, outWrite.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, errWrite.get(), 2);
    // Descriptors opened elsewhere without close-on-exec must not leak into the tool.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(request.executable.c_str()));
    for (const auto& argument : request.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (const int error = ::posix_spawn(&pid, request.executable.c_str(), &setup.actions, &setup.attributes,
                                        argv.data(), environ)) {
        throw startError(request.executable, error);
    }
    outWrite.reset();
    errWrite.reset();

    // The child stays unreaped until waitid below, so its id cannot be reused before pidfd_open.
    Descriptor pidfd(::pidfd_open(pid, 0));
    if (pidfd.get() < 0) {
        const int error = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        throw startError(request.executable, error);
    }

    ProcessResult result;
    Capture captures[2] = {{std::move(outRead), &result.output, &result.outputTruncated, request.outputLimit},
                           {std::move(errRead), &result.errorOutput, &result.errorOutputTruncated, request.outputLimit}};
    for (auto& c : captures) ::fcntl(c.pipe.get(), F_SETFL, ::fcntl(c.pipe.get(), F_GETFL) | O_NONBLOCK);

    bool killed = false;
    for (;;) {
        pollfd fds[3] = {{pidfd.get(), POLLIN, 0}, {captures[0].pipe.get(), POLLIN, 0}, {captures[1].pipe.get(), POLLIN, 0}};
        int timeout = -1;
        if (!killed) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT32_MAX));
        }
        const int ready = ::poll(fds, 3, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0 && !killed) {
            // The whole group goes, so helpers the tool started cannot keep its pipes open. The
            // group's id is the unreaped child's, which nothing else can hold meanwhile.
            ::pidfd_send_signal(pidfd.get(), SIGKILL, nullptr, 0);
            ::killpg(pid, SIGKILL);
            killed = true;
            continue;
        }
        if (fds[1].revents) captures[0].drain();
        if (fds[2].revents) captures[1].drain();
        if (fds[0].revents) break;
    }
    // What the child wrote before it ended is still in the pipes; a pipe holds at most 1 MiB.
    for (auto& c : captures) c.drain(1 << 20);

    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED) != 0) {
        if (errno != EINTR) throw base::Error(errorDomain, errno, "Could not wait for " + request.executable);
    }
    if (info.si_code == CLD_EXITED) {
        result.end = ProcessEnd::exited;
    } else {
        result.end = killed && info.si_status == SIGKILL ? ProcessEnd::timedOut : ProcessEnd::signaled;
    }
    result.status = info.si_status;
    return result;
}

}  // namespace platform::linux_impl
