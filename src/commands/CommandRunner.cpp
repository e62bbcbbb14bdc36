#include "commands/CommandRunner.h"

#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

struct th_command {
    std::atomic<uint32_t> cancelled;
    pthread_mutex_t lock;
    unsigned char output[TH_COMMAND_CAPACITY];
    uint64_t length;
};

namespace {

constexpr size_t chunkSize = 8192;
constexpr size_t discardSize = 1 << 20;
constexpr int pipeSize = 1 << 20;
constexpr int readsPerCheck = 16;
constexpr int drainReads = 32;
constexpr double pollInterval = 0.050;
constexpr double watchdogInterval = 0.100;
constexpr double longestTimeout = 1800.0;

// Seconds of the monotonic clock; async-signal-safe, so the forked watchdog may use it.
double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleepFor(double seconds) {
    if (seconds <= 0) return;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

bool isCancelled(const th_command* record) { return record->cancelled.load(std::memory_order_acquire) != 0; }

void append(th_command* record, const unsigned char* bytes, size_t count) {
    pthread_mutex_lock(&record->lock);
    size_t room = TH_COMMAND_CAPACITY - static_cast<size_t>(record->length);
    size_t taken = std::min(room, count);
    std::memcpy(record->output + record->length, bytes, taken);
    record->length += taken;
    pthread_mutex_unlock(&record->lock);
}

// The commands' locale; hosts without it installed get the C library's UTF-8 locale instead.
const char* languageEntry() {
    static const char* entry = [] {
        locale_t wanted = newlocale(LC_ALL_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
        if (wanted == static_cast<locale_t>(0)) return "LANG=C.UTF-8";
        freelocale(wanted);
        return "LANG=en_US.UTF-8";
    }();
    return entry;
}

void formatEntry(char* buffer, size_t size, const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    std::snprintf(buffer, size, "%s=%s", name, value ? value : fallback);
}

int32_t decode(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return info.si_status & 0xff;
    return (info.si_status & 0x7f) | 0x80;
}

// Kills the command's group and its shell by its own id: a shell that moved itself into another
// group is missed by the group kill. Safe only while the shell is unreaped, so its id is still its.
void killCommand(pid_t shell) {
    kill(-shell, SIGKILL);
    kill(shell, SIGKILL);
}

void waitForProcess(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
}

// Only async-signal-safe calls: the agent is multithreaded, and this runs in its forked copy. The
// agent reaps the shell only after it has killed and reaped the watchdog.
[[noreturn]] void watchdog(int readEnd, pid_t shell, pid_t agent, double deadline) {
    close(readEnd);
    // The watchdog needs none of the agent's descriptors; holding them would keep sockets alive.
    syscall(SYS_close_range, 3U, ~0U, 0U);
    if (getppid() != agent) {
        killCommand(shell);
        _exit(0);
    }
    while (now() < deadline) {
        sleepFor(watchdogInterval);
        if (getppid() != agent) break;
    }
    killCommand(shell);
    _exit(0);
}

bool isFull(th_command* record) {
    pthread_mutex_lock(&record->lock);
    bool full = record->length >= TH_COMMAND_CAPACITY;
    pthread_mutex_unlock(&record->lock);
    return full;
}

// Reads what is waiting in the pipe; returns bytes read, 0 at end of file, -1 when nothing is there.
// Once the capture is full, output is moved to /dev/null inside the kernel instead of copied out.
ssize_t readOnce(th_command* record, int fd, unsigned char* chunk, int sink) {
    if (sink >= 0 && isFull(record)) {
        ssize_t moved = splice(fd, nullptr, sink, nullptr, discardSize, SPLICE_F_NONBLOCK);
        if (moved >= 0 || errno == EAGAIN) return moved;
    }
    ssize_t n = read(fd, chunk, chunkSize);
    if (n > 0) append(record, chunk, static_cast<size_t>(n));
    return n;
}

}  // namespace

extern "C" {

th_command* th_command_create(void) {
    auto* record = static_cast<th_command*>(std::calloc(1, sizeof(th_command)));
    if (!record) return nullptr;
    new (&record->cancelled) std::atomic<uint32_t>(0);
    if (pthread_mutex_init(&record->lock, nullptr) != 0) {
        std::free(record);
        return nullptr;
    }
    return record;
}

void th_command_cancel(th_command* record) { record->cancelled.store(1, std::memory_order_release); }

void th_command_destroy(th_command* record) {
    if (!record) return;
    pthread_mutex_destroy(&record->lock);
    std::free(record);
}

size_t th_command_output(th_command* record, char* buffer, size_t capacity) {
    pthread_mutex_lock(&record->lock);
    size_t count = std::min(static_cast<size_t>(record->length), capacity);
    std::memcpy(buffer, record->output, count);
    pthread_mutex_unlock(&record->lock);
    return count;
}

int32_t th_command_run(th_command* record, const char* command, const char* folder, double timeout) {
    if (!command || !folder) return TH_COMMAND_ERROR;
    return th_command_run_n(record, command, std::strlen(command), folder, std::strlen(folder), timeout);
}

int32_t th_command_run_n(th_command* record, const char* commandBytes, size_t commandLength, const char* folderBytes,
                         size_t folderLength, double timeout) {
    // Written so that NaN fails too.
    if (!record || !commandBytes || !folderBytes || !(timeout <= longestTimeout)) return TH_COMMAND_ERROR;
    if (!(timeout > 0)) return TH_COMMAND_ERROR;
    if (std::memchr(commandBytes, 0, commandLength) || std::memchr(folderBytes, 0, folderLength)) {
        return TH_COMMAND_ERROR;
    }
    if (isCancelled(record)) return TH_COMMAND_CANCELLED;
    const std::string command(commandBytes, commandLength);
    const std::string folder(folderBytes, folderLength);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return TH_COMMAND_ERROR;
    const int readEnd = fds[0];
    const int writeEnd = fds[1];
    fcntl(readEnd, F_SETFL, O_NONBLOCK);
    // A larger pipe lets a fast writer run on between wake-ups; the system may refuse, which is fine.
    fcntl(readEnd, F_SETPIPE_SZ, pipeSize);

    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
    // The agent's signal mask and ignored signals (SIGPIPE) must not leak into the command.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);

    bool recorded = posix_spawn_file_actions_addchdir_np(&actions, folder.c_str()) == 0;
    if (!recorded) {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        close(readEnd);
        close(writeEnd);
        return TH_COMMAND_ERROR;
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd, 1);
    posix_spawn_file_actions_adddup2(&actions, writeEnd, 2);
    posix_spawn_file_actions_addclose(&actions, readEnd);
    posix_spawn_file_actions_addclose(&actions, writeEnd);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    char home[4096];
    char user[512];
    char tmpdir[4096];
    formatEntry(home, sizeof home, "HOME", "/");
    formatEntry(user, sizeof user, "USER", "");
    formatEntry(tmpdir, sizeof tmpdir, "TMPDIR", "/tmp");
    char path[] = "PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    char* environment[] = {path, const_cast<char*>(languageEntry()), home, user, tmpdir, nullptr};
    char shell[] = "/bin/sh";
    char dashC[] = "-c";
    char* arguments[] = {shell, dashC, const_cast<char*>(command.c_str()), nullptr};

    pid_t child = 0;
    int spawned = posix_spawn(&child, shell, &actions, &attributes, arguments, environment);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(writeEnd);
    if (spawned != 0) {
        close(readEnd);
        return TH_COMMAND_ERROR;
    }
    const double deadline = now() + timeout;

    const pid_t agent = getpid();
    const pid_t dog = fork();
    if (dog == 0) watchdog(readEnd, child, agent, deadline);
    if (dog < 0) {
        killCommand(child);
        waitForProcess(child);
        close(readEnd);
        return TH_COMMAND_ERROR;
    }

    unsigned char chunk[chunkSize];
    const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int32_t result = TH_COMMAND_ERROR;
    bool endOfFile = false;
    int reads = 0;
    for (;;) {
        ssize_t n = endOfFile ? 0 : readOnce(record, readEnd, chunk, sink);
        if (n > 0 && ++reads < readsPerCheck) continue;
        // End of file, or a read error that is not "nothing yet": waiting on the pipe would spin.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) endOfFile = true;

        // Look without reaping: while the shell is a zombie its group id cannot be given to anyone else.
        siginfo_t info{};
        int waited = waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT);
        if (waited == 0 && info.si_pid == child) {
            if (isCancelled(record)) {
                result = TH_COMMAND_CANCELLED;
            } else if (now() >= deadline) {
                result = TH_COMMAND_TIMED_OUT;
            } else {
                result = decode(info);
            }
            break;
        }
        if (waited == -1 && errno != EINTR) {
            result = TH_COMMAND_ERROR;
            break;
        }
        if (isCancelled(record)) {
            result = TH_COMMAND_CANCELLED;
            break;
        }
        double left = deadline - now();
        if (left <= 0) {
            result = TH_COMMAND_TIMED_OUT;
            break;
        }
        // Wake for new output at once, else after the poll interval or at the deadline.
        double wait = std::min(pollInterval, left);
        if (endOfFile) {
            sleepFor(wait);
        } else {
            pollfd readable{readEnd, POLLIN, 0};
            poll(&readable, 1, static_cast<int>(std::ceil(wait * 1000.0)));
        }
        reads = 0;
    }

    killCommand(child);
    kill(dog, SIGKILL);
    waitForProcess(dog);
    waitForProcess(child);
    for (int i = 0; i < drainReads; ++i) {
        if (readOnce(record, readEnd, chunk, sink) <= 0) break;
    }
    close(readEnd);
    if (sink >= 0) close(sink);
    return result;
}

}  // extern "C"
