/*
 * Runs a session bus shared by the whole process and, on request, a keyring daemon on it, each as
 * a child process held by a pidfd. The bus comes up first, because the keyring needs its address
 * in its environment. Construction returns only once the keyring's name has an owner on the bus,
 * and teardown waits until that name is free again, so keyrings can follow one another on the same
 * bus. Temporary folders hold the files of both and are removed after their daemon is dead.
 */
#include "support/PrivateKeyring.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "platform/linux/Pidfd.h"

namespace testing_support {

namespace {

const char* keyringName = "org.freedesktop.secrets";

// mkdtemp replaces the six X's in place, so the pattern must be a writable string; the finished
// name is what gets returned.
std::filesystem::path makeTemporaryFolder(const char* prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
    return pattern;
}

// A child process that the holder must pass to `stop`. A pidfd of -1 means there is none.
struct Daemon {
    pid_t pid = -1;
    int pidfd = -1;
};

// Starts `argv` with `input` and `output` as its standard input and output (the null device for -1).
Daemon spawn(const char* const* argv, const char* const* environment, int input, int output) {
    const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal will ever come; the changed
        // parent id shows that, and the child leaves by itself.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(input >= 0 ? input : nothing, 0);
        ::dup2(output >= 0 ? output : nothing, 1);
        ::dup2(nothing, 2);
        ::close_range(3, ~0U, 0);
        ::execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(environment));
        ::_exit(127);
    }
    ::close(nothing);
    if (pid < 0) throw std::runtime_error("cannot start a daemon");
    // The child cannot be reaped before this, so the id still names it; from here on the pidfd
    // does, even if the number is used again.
    Daemon daemon{pid, ::pidfd_open(pid, 0)};
    if (daemon.pidfd < 0) {
        ::kill(pid, SIGKILL);  // still unreaped, so the id is still the child's
        ::waitpid(pid, nullptr, 0);
        throw std::runtime_error("cannot watch a daemon");
    }
    return daemon;
}

// Kills and reaps the daemon, returning only when it is gone. Resetting the struct makes a second
// call do nothing.
void stop(Daemon& daemon) {
    if (daemon.pidfd < 0) return;
    ::pidfd_send_signal(daemon.pidfd, SIGKILL, nullptr, 0);
    siginfo_t info{};
    // A signal can interrupt the wait; giving up then would leave a zombie behind.
    while (::waitid(P_PIDFD, static_cast<id_t>(daemon.pidfd), &info, WEXITED) != 0 && errno == EINTR) {
    }
    ::close(daemon.pidfd);
    daemon = {};
}

// A bus configuration without service folders, so nothing can be started on demand.
std::string busConfiguration(const std::filesystem::path& socketFolder) {
    // With unix:dir the daemon picks the socket's name inside the folder, so the full address is
    // known only once it prints it. The policy lets any client own any name, which the keyring
    // needs to claim its own.
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" + socketFolder.string() +
           R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

// Owns the bus daemon and the folder with its configuration and socket. The constructor returns
// once the daemon has printed its address, and that address then goes into this process's
// environment.
class SharedBus {
public:
    SharedBus() : root_(makeTemporaryFolder("quillon-bus")) {
        const auto config = root_ / "bus.conf";
        std::ofstream(config) << busConfiguration(root_);
        int addressPipe[2];
        if (::pipe2(addressPipe, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
        const std::string configArgument = "--config-file=" + config.string();
        // Without forking, the child we started stays the daemon itself, so its pidfd watches the
        // right process. The address goes to descriptor 1, which is the pipe.
        const char* argv[] = {"/usr/bin/dbus-daemon", configArgument.c_str(), "--nofork", "--print-address=1", nullptr};
        daemon_ = spawn(argv, environ, -1, addressPipe[1]);
        ::close(addressPipe[1]);
        // The address ends at the newline. Our copy of the write end is closed by now, so a daemon
        // that dies early gives end-of-file, and an empty address, instead of a hang.
        char c;
        while (::read(addressPipe[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
        ::close(addressPipe[0]);
        if (address_.empty()) throw std::runtime_error("the session bus did not start");
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }

    ~SharedBus() {
        // The shared connection would end the process when its bus goes, even on the way out.
        if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(shared, FALSE);
            g_object_unref(shared);
        }
        // The daemon goes before its folder, so it is not using the socket or configuration when
        // they are removed.
        stop(daemon_);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    const std::string& address() const { return address_; }

private:
    std::filesystem::path root_;
    Daemon daemon_;
    std::string address_;
};

// Waits, on a main context of its own, until `name` has an owner on the bus at `address` (or, with
// `owned` false, has none).
bool waitForName(const std::string& address, const char* name, bool owned) {
    // GLib delivers the watch's callbacks to the context that is the thread's default when the
    // watch is made, so the push must come before the connection and the watch. The test's own
    // main loop is not involved.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // Filled in by the watch's callbacks. GLib reports the current state soon after the watch
    // starts, so a state that already holds also ends the wait. Waiting for an owner, "appeared"
    // sets `reached` to true and "vanished" to false; waiting for none, it is the other way round.
    struct Wait {
        bool owned;
        bool reached = false;
    } wait{owned};
    if (connection) {
        const guint watch = g_bus_watch_name_on_connection(
            connection, name, G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
                auto* w = static_cast<Wait*>(data);
                w->reached = w->owned;
            },
            [](GDBusConnection*, const gchar*, gpointer data) {
                auto* w = static_cast<Wait*>(data);
                w->reached = !w->owned;
            },
            &wait, nullptr);
        // Only a guard against a daemon that never comes up; the wait ends with the awaited state.
        bool gaveUp = false;
        GSource* guard = g_timeout_source_new_seconds(20);
        g_source_set_callback(
            guard,
            [](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &gaveUp, nullptr);
        g_source_attach(guard, context);
        while (!wait.reached && !gaveUp) g_main_context_iteration(context, TRUE);
        // The guard and the watch point at locals of this function, so both must be gone before it
        // returns. After a timeout the source has already removed itself, and destroying it again
        // is harmless.
        g_source_destroy(guard);
        g_source_unref(guard);
        g_bus_unwatch_name(watch);
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    } else {
        g_error_free(error);
    }
    // Runs what closing the connection and the watch still left queued, while the context is alive
    // to run it.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return wait.reached;
}

}  // namespace

const std::string& PrivateKeyring::busAddress() {
    // Started by the first call and destroyed at process exit. If the constructor throws, the next
    // call tries again.
    static SharedBus bus;
    return bus.address();
}

PrivateKeyring::PrivateKeyring(Peer peer) {
    const std::string& address = busAddress();
    // The bus is up and the members keep their defaults, so the destructor has nothing to stop or
    // remove.
    if (peer == Peer::none) return;

    root_ = makeTemporaryFolder("quillon-keyring");
    const auto home = root_ / "home", runtime = root_ / "run";
    std::filesystem::create_directories(home / ".local/share");
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);

    int passwordPipe[2];
    if (::pipe2(passwordPipe, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    // The daemon sees only this environment, so it never touches the user's own keyrings.
    const std::string homeVariable = "HOME=" + home.string(),
                      dataVariable = "XDG_DATA_HOME=" + (home / ".local/share").string(),
                      runtimeVariable = "XDG_RUNTIME_DIR=" + runtime.string(),
                      busVariable = "DBUS_SESSION_BUS_ADDRESS=" + address;
    const char* environment[] = {homeVariable.c_str(), dataVariable.c_str(), runtimeVariable.c_str(),
                                 busVariable.c_str(), "PATH=/usr/bin:/bin", nullptr};
    // In the foreground the child stays the daemon itself, as with the bus. It reads the password
    // for unlocking from its standard input.
    const char* argv[] = {"/usr/bin/gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock", nullptr};
    Daemon keyring = spawn(argv, environment, passwordPipe[0], -1);
    // Stored before anything below can fail, so `stopKeyring` can find the daemon.
    keyringPid_ = keyring.pid;
    keyringPidfd_ = keyring.pidfd;
    ::close(passwordPipe[0]);
    const std::string_view password = "throw-away";
    // The password has no newline; closing the write end afterwards marks where it ends.
    const bool written = ::write(passwordPipe[1], password.data(), password.size()) == ssize_t(password.size());
    ::close(passwordPipe[1]);
    if (!written || !waitForName(address, keyringName, true)) {
        // The destructor does not run for an object whose constructor throws, so the daemon and
        // its files must go here.
        stopKeyring();
        throw std::runtime_error("the keyring did not start");
    }
}

PrivateKeyring::~PrivateKeyring() { stopKeyring(); }

void PrivateKeyring::stopKeyring() {
    Daemon keyring{keyringPid_, keyringPidfd_};
    if (keyring.pidfd >= 0) {
        stop(keyring);
        // The bus notices the hang-up on its own time; the next keyring must not find the name taken.
        waitForName(busAddress(), keyringName, false);
    }
    // `stop` reset only the local copy. Clearing the members, and the folder below, lets this run
    // twice without harm.
    keyringPid_ = keyringPidfd_ = -1;
    if (!root_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
        root_.clear();
    }
}

}  // namespace testing_support
