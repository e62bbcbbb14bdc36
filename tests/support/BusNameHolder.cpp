/*
 * Opens a separate client connection to the test's bus and manages one well-known name on it
 * through blocking calls to the bus daemon. The constructor connects and installs a filter that
 * counts incoming method calls; requests, queries and release then go through one shared call
 * helper. Failing to connect or to get the name throws, while a failed query reads as "not held"
 * or "no process".
 */
#include "support/BusNameHolder.h"

#include <gio/gio.h>

#include <stdexcept>

#include "support/PrivateKeyring.h"

namespace testing_support {

namespace {

constexpr guint32 replyPrimaryOwner = 1;
constexpr guint32 replyInQueue = 2;

// Consumes the floating `parameters`. The caller must unref a non-null reply; a null one means
// failure, with `error` filled in if it was given. A reply of another type than `replyType` also
// counts as failure.
GVariant* callBus(GDBusConnection* connection, const char* method, GVariant* parameters, const char* replyType,
                  GError** error) {
    return g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, parameters, G_VARIANT_TYPE(replyType),
                                       G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
}

}  // namespace

BusNameHolder::BusNameHolder(std::string name) : name_(std::move(name)) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        PrivateKeyring::busAddress().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) {
        const std::string reason = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot connect to the test's bus: " + reason);
    }
    filter_ = g_dbus_connection_add_filter(
        connection_,
        +[](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) -> GDBusMessage* {
            if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
                ++**static_cast<std::shared_ptr<std::atomic<int>>*>(data);
            }
            // Handing the message back lets it continue to normal dispatch; returning null would
            // drop it and leave the caller without the error answer.
            return message;
        },
        new std::shared_ptr<std::atomic<int>>(calls_),
        +[](gpointer data) { delete static_cast<std::shared_ptr<std::atomic<int>>*>(data); });
}

void BusNameHolder::take() { request(false); }

void BusNameHolder::queue() { request(true); }

void BusNameHolder::request(bool queued) {
    const guint32 flags = queued ? 0 : G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE;
    GError* error = nullptr;
    GVariant* reply = callBus(connection_, "RequestName", g_variant_new("(su)", name_.c_str(), flags), "(u)", &error);
    guint32 answer = 0;
    if (reply) {
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
    } else {
        g_error_free(error);
    }
    // A failed call leaves `answer` at 0, which matches neither code and so throws. Answer 2 (in
    // line) passes for `queue` but not for `take`.
    if (answer != replyPrimaryOwner && !(queued && answer == replyInQueue)) {
        throw std::runtime_error("cannot take the bus name " + name_);
    }
}

BusNameHolder::~BusNameHolder() {
    g_dbus_connection_remove_filter(connection_, filter_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
}

bool BusNameHolder::holds() const {
    GVariant* reply = callBus(connection_, "GetNameOwner", g_variant_new("(s)", name_.c_str()), "(s)", nullptr);
    // The bus answers with an error when nobody owns the name, so that case ends here too.
    if (!reply) return false;
    const char* owner = nullptr;
    // `&s` borrows the string from `reply`, so the comparison must come before the unref.
    g_variant_get(reply, "(&s)", &owner);
    const bool own = g_strcmp0(owner, g_dbus_connection_get_unique_name(connection_)) == 0;
    g_variant_unref(reply);
    return own;
}

void BusNameHolder::release() {
    if (GVariant* reply = callBus(connection_, "ReleaseName", g_variant_new("(s)", name_.c_str()), "(u)", nullptr)) {
        g_variant_unref(reply);
    }
}

// Asks by name, not by connection: while this holder waits in line, the result is the current
// owner's process.
std::optional<pid_t> BusNameHolder::ownerProcess() const {
    GVariant* reply = callBus(connection_, "GetConnectionUnixProcessID", g_variant_new("(s)", name_.c_str()), "(u)",
                              nullptr);
    if (!reply) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
}

}  // namespace testing_support
