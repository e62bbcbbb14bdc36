/*
 * Plays the desktop's notification service on the bus that PrivateKeyring names, so a test can see
 * what a sender submitted and answer as the user would. A thread of its own connects, claims the
 * service name and runs a GLib main loop, which hands each method call to
 * `NotificationServerCalls::call`. That records every Notify in `received_`, where the test's
 * thread finds it through `received` or `waitFor`; `click` sends signals back. `mutex_` guards the
 * list, the id counter and `ready_`, and `changed_` announces both startup and new entries.
 */
#include "support/NotificationServer.h"

#include <gio/gio.h>

#include "support/PrivateKeyring.h"

namespace testing_support {

namespace {

constexpr const char* serviceName = "org.freedesktop.Notifications";
constexpr const char* objectPath = "/org/freedesktop/Notifications";

// GDBus checks incoming calls against this description before it dispatches them, so the Notify
// arguments here must stay in step with the format string that unpacks them in `call`.
constexpr const char* introspection = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)XML";

}  // namespace

// GDBus takes a plain function pointer, so the handler is static and gets its server through the
// user data given at registration. Each branch answers the invocation exactly once; a call left
// unanswered would keep its sender waiting until it times out.
struct NotificationServerCalls {
    static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<NotificationServer*>(data);
        const std::string name = method;
        if (name == "GetCapabilities") {
            // The `^as` format reads a plain C array up to its null entry, so the terminator must
            // stay last.
            const gchar* capabilities[] = {"actions", "body", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "quillon", "1", "1.2"));
        } else if (name == "CloseNotification") {
            // Only acknowledged: the recorded list stays as it is and no NotificationClosed signal
            // follows.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (name == "Notify") {
            NotificationServer::Received received;
            const gchar *appName = nullptr, *appIcon = nullptr, *summary = nullptr, *body = nullptr;
            GVariantIter* actions = nullptr;
            GVariantIter* hints = nullptr;
            // The `&s` strings point into `parameters` and are copied below. The two iterators are
            // allocated for the caller, hence the explicit frees.
            g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &appName, &received.replacesId, &appIcon, &summary, &body,
                          &actions, &hints, &received.timeout);
            received.appName = appName;
            received.appIcon = appIcon;
            received.summary = summary;
            received.body = body;
            // Actions arrive as one flat list of keys and labels in turn, such as "default",
            // "Open", and are kept in that form.
            const gchar* action = nullptr;
            while (g_variant_iter_next(actions, "&s", &action)) received.actions.emplace_back(action);
            g_variant_iter_free(actions);
            const gchar* key = nullptr;
            GVariant* value = nullptr;
            while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
                // Only string and byte hints are kept, a byte as its decimal text, so a byte of 2
                // is stored as "2". Hints of other types are left out.
                if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
                    received.hints[key] = g_variant_get_string(value, nullptr);
                } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTE)) {
                    received.hints[key] = std::to_string(g_variant_get_byte(value));
                }
                g_variant_unref(value);
            }
            g_variant_iter_free(hints);
            {
                std::lock_guard lock(self->mutex_);
                // A fresh id is given even when the sender asks to replace an earlier
                // notification; `replacesId` is just recorded.
                received.id = ++self->next_;
            }
            // Answered before the test can see it, so a click the test makes arrives after the
            // sender has learnt the id it refers to.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", received.id));
            {
                std::lock_guard lock(self->mutex_);
                self->received_.push_back(received);
            }
            self->changed_.notify_all();
        } else {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        }
    }
};

NotificationServer::NotificationServer() {
    // Started in the body, when the members that `run` uses have been constructed.
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    // `ready_` means that startup is over, not that it worked: it is also set when the connection
    // or the name could not be had, and `running_` tells the two apart.
    changed_.wait_for(lock, std::chrono::seconds(30), [this] { return ready_; });
}

NotificationServer::~NotificationServer() {
    {
        std::unique_lock lock(mutex_);
        // Waits without a limit, unlike the constructor, because `run` must have assigned `loop_`
        // and `context_` before they are read here.
        changed_.wait(lock, [this] { return ready_; });
    }
    if (loop_) g_main_loop_quit(loop_);
    if (context_) g_main_context_wakeup(context_);
    thread_.join();
}

void NotificationServer::run() {
    context_ = g_main_context_new();
    // GDBus dispatches an object's method calls in the context that was the thread's default at
    // registration, so this must come before the object is registered.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    // Opens a connection of its own instead of the process-wide shared one, so it can be closed at
    // the end without affecting other users of the bus.
    connection_ = g_dbus_connection_new_for_address_sync(
        PrivateKeyring::busAddress().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    guint registration = 0;
    if (connection_) {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
        static const GDBusInterfaceVTable vtable{NotificationServerCalls::call, nullptr, nullptr, {}};
        // The object is registered before the name is requested, so whoever sees the name owned
        // also finds the object behind it.
        registration = g_dbus_connection_register_object(connection_, objectPath, node->interfaces[0], &vtable, this,
                                                         nullptr, nullptr);
        g_dbus_node_info_unref(node);
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", serviceName, 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            -1, nullptr, nullptr);
        // Stays 0 when the call fails, which leaves `running_` false. With DO_NOT_QUEUE a name
        // that is already taken is refused at once, and the result is then not 1 either.
        guint32 result = 0;
        if (reply) {
            g_variant_get(reply, "(u)", &result);
            g_variant_unref(reply);
        }
        running_ = registration != 0 && result == 1 /* PRIMARY_OWNER */;
    }
    if (error) g_error_free(error);
    // Made without a connection too, so a failed startup goes through the same steps as a good
    // one.
    loop_ = g_main_loop_new(context_, FALSE);
    {
        // Setting the flag under the lock also makes the earlier writes to `connection_`,
        // `running_` and `loop_` visible to a thread that then reads it as true.
        std::lock_guard lock(mutex_);
        ready_ = true;
    }
    changed_.notify_all();
    g_main_loop_run(loop_);
    // Undone in reverse: the object goes while its connection still exists, and closing the
    // connection makes the bus release the name.
    if (registration) g_dbus_connection_unregister_object(connection_, registration);
    if (connection_) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
}

std::vector<NotificationServer::Received> NotificationServer::received() const {
    // Returns a copy, since the server's thread may append to the list at any moment.
    std::lock_guard lock(mutex_);
    return received_;
}

std::optional<NotificationServer::Received> NotificationServer::waitFor(std::size_t count,
                                                                        std::chrono::seconds limit) const {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return received_.size() >= count; })) return std::nullopt;
    // `count` starts at 1 and covers the server's whole life: `waitFor(2)` gives the second
    // notification even if five have arrived.
    return received_[count - 1];
}

// Neither the id nor the key is checked against what was received, so a test can also send a click
// that matches nothing.
void NotificationServer::click(std::uint32_t id, const std::string& key) {
    if (!connection_) return;
    // The connection may be used from any thread; the signals leave in this order.
    g_dbus_connection_emit_signal(connection_, nullptr, objectPath, serviceName, "ActionInvoked",
                                  g_variant_new("(us)", id, key.c_str()), nullptr);
    // A click also closes the notification; 2 is the specification's reason for one dismissed by
    // the user.
    g_dbus_connection_emit_signal(connection_, nullptr, objectPath, serviceName, "NotificationClosed",
                                  g_variant_new("(uu)", id, 2u), nullptr);
    // Emitting only queues a signal, so the flush blocks until both have been written to the bus.
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

}  // namespace testing_support
