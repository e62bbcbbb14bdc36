#include "platform/linux/UniqueInstance.h"

#include <gio/gio.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <thread>

namespace platform::linux_impl {

namespace {

using Clock = std::chrono::steady_clock;

// How soon a launch asks again after an owner did not take its command line.
constexpr std::chrono::milliseconds retryInterval{100};

// The bus's answers to RequestName that make the caller the owner.
constexpr guint32 replyPrimaryOwner = 1;
constexpr guint32 replyAlreadyOwner = 4;

// Where GApplication's launches say their output goes; this launch has nothing to print, and an
// instance's attempt to print there only fails.
constexpr const char* commandLinePath = "/org/gtk/Application/CommandLine";

int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 1, INT_MAX));
}

enum class Request { owned, taken, unanswered };

Request requestName(GDBusConnection* bus, const std::string& name, Clock::time_point deadline) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), guint32(G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE)), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, millisecondsUntil(deadline), nullptr, nullptr);
    if (!reply) return Request::unanswered;
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    return answer == replyPrimaryOwner || answer == replyAlreadyOwner ? Request::owned : Request::taken;
}

// What GApplication's launches send beside the arguments: the working folder, and the token with
// which the desktop lets the instance raise a window for this launch.
GVariant* platformData() {
    GVariantBuilder data;
    g_variant_builder_init(&data, G_VARIANT_TYPE_VARDICT);
    gchar* folder = g_get_current_dir();
    g_variant_builder_add(&data, "{sv}", "cwd", g_variant_new_bytestring(folder));
    g_free(folder);
    const char* token = g_getenv("XDG_ACTIVATION_TOKEN");
    if (!token) token = g_getenv("DESKTOP_STARTUP_ID");
    if (token && g_utf8_validate(token, -1, nullptr)) {
        g_variant_builder_add(&data, "{sv}", "activation-token", g_variant_new_string(token));
        g_variant_builder_add(&data, "{sv}", "desktop-startup-id", g_variant_new_string(token));
    }
    return g_variant_builder_end(&data);
}

// The owner's answer to this launch's command line; nothing when it serves no application there,
// has left the bus, or did not answer in time.
std::optional<int> handOver(GDBusConnection* bus, const std::string& name, const std::vector<std::string>& arguments,
                            Clock::time_point deadline) {
    std::vector<const char*> argv;
    for (const auto& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, name.c_str(), UniqueInstance::objectPath(name).c_str(), "org.gtk.Application", "CommandLine",
        g_variant_new("(o@aay@a{sv})", commandLinePath, g_variant_new_bytestring_array(argv.data(), -1),
                      platformData()),
        G_VARIANT_TYPE("(i)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, millisecondsUntil(deadline), nullptr, nullptr);
    if (!reply) return std::nullopt;
    int status = 0;
    g_variant_get(reply, "(i)", &status);
    g_variant_unref(reply);
    return status;
}

}  // namespace

std::string UniqueInstance::objectPath(const std::string& name) {
    std::string path = "/" + name;
    std::replace(path.begin(), path.end(), '.', '/');
    std::replace(path.begin(), path.end(), '-', '_');
    return path;
}

UniqueInstance::UniqueInstance(const std::string& name, const std::vector<std::string>& arguments,
                               std::chrono::milliseconds wait)
    // GApplication registers on this same shared connection, which lives while someone holds it.
    : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    if (!bus_) return;
    const auto deadline = Clock::now() + wait;
    for (;;) {
        const Request request = requestName(bus_, name, deadline);
        if (request == Request::owned) {
            outcome_ = Outcome::primary;
            return;
        }
        if (request == Request::taken) {
            if (auto answer = handOver(bus_, name, arguments, deadline); answer && *answer != endingStatus) {
                outcome_ = Outcome::handedOver;
                status_ = *answer;
                return;
            }
        }
        if (Clock::now() >= deadline) {
            outcome_ = Outcome::stillHeld;
            return;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(retryInterval, deadline - Clock::now()));
    }
}

UniqueInstance::~UniqueInstance() {
    if (bus_) g_object_unref(bus_);
}

}  // namespace platform::linux_impl
