/*
 * Keeps secrets as keyring items found by their service and account attributes, using libsecret's
 * blocking calls. Read, replace and remove each hand a job to the one shared queue, and the job
 * opens its own service connection, builds the attribute table and makes the request. Failures
 * reported by libsecret go through one function that sorts them into unavailable, locked or
 * failed. An item that stays locked after the search tried to unlock it is reported as locked, not
 * as absent.
 */
#include "platform/linux/SecretServiceStore.h"

#include <libsecret/secret.h>

#include <memory>

#include "base/Offload.h"

namespace platform::linux_impl {

namespace {

constexpr const char* lockedText = "The keyring is locked. Unlock it and try again.";

// With SECRET_SCHEMA_NONE the schema's name takes part in matching, so changing the name or an
// attribute's name would leave items already stored out of reach. The entry with a null name ends
// the attribute list.
const SecretSchema* schema() {
    static const SecretSchema value = {
        "com.ternhollow.companion.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &value;
}

// One deleter for the GLib and libsecret types held here, with the overload picked by pointer
// type. unique_ptr skips it for null, so no overload has to check.
struct Unref {
    void operator()(GError* e) const { g_error_free(e); }
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
    void operator()(SecretService* s) const { g_object_unref(s); }
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
template <class T>
using Owned = std::unique_ptr<T, Unref>;

// Tells a keyring that can't be reached from one that answered with an error. Codes have meaning
// only within their domain, so the domain is compared before the code.
bool busIsMissing(const GError* error) {
    if (error->domain == G_IO_ERROR) return true;  // no bus to connect to, or it went away
    if (error->domain != G_DBUS_ERROR) return false;
    switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            return true;
        default:
            return false;
    }
}

// Takes ownership of the error, which must not be null, and frees it as the exception leaves. The
// general message is joined into a new string first, so it doesn't point into the freed error.
[[noreturn]] void fail(Owned<GError> error) {
    if (busIsMissing(error.get())) {
        throw makeSecretStoreError(SecretStoreError::unavailable, secretStoreUnavailableText);
    }
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
        throw makeSecretStoreError(SecretStoreError::locked, lockedText);
    }
    throw makeSecretStoreError(SecretStoreError::failed,
                               std::string("The keyring could not complete the request: ") + error->message);
}


// The table frees its keys and values with g_free, so even the literal names have to be
// duplicated. Callers pass the result as a temporary, which lives until the end of the full call
// expression and so outlasts the synchronous request.
Owned<GHashTable> attributes(const std::string& service, const std::string& account) {
    Owned<GHashTable> table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(table.get(), g_strdup("service"), g_strdup(service.c_str()));
    g_hash_table_insert(table.get(), g_strdup("account"), g_strdup(account.c_str()));
    return table;
}

// A service object of its own rather than libsecret's cached one, which would keep talking to a
// keyring that has since gone away.
Owned<SecretService> open() {
    GError* error = nullptr;
    Owned<SecretService> service(
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &error));
    if (!service) fail(Owned<GError>(error));
    return service;
}

}  // namespace

base::Task<std::optional<std::string>> SecretServiceStore::read(std::string service, std::string account) {
    return base::offload(
        [service = std::move(service), account = std::move(account)]() -> std::optional<std::string> {
            auto secrets = open();
            GError* error = nullptr;
            // Searching with unlocking, since a plain lookup passes over a locked item in silence;
            // on a desktop the keyring asks the user to unlock it.
            GList* items = secret_service_search_sync(
                secrets.get(), schema(), attributes(service, account).get(),
                SecretSearchFlags(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
            if (error) fail(Owned<GError>(error));
            // Without SECRET_SEARCH_ALL the search yields at most one item, so the head of the
            // list is enough. The secret comes with a reference of its own and stays valid after
            // the list is freed.
            Owned<SecretValue> value(items ? secret_item_get_secret(SECRET_ITEM(items->data)) : nullptr);
            // Has to be asked before the list is freed, since that may drop the last reference to
            // the item. Throwing waits until after the free, so the list doesn't leak.
            const bool locked = items && secret_item_get_locked(SECRET_ITEM(items->data));
            g_list_free_full(items, g_object_unref);
            if (locked) throw makeSecretStoreError(SecretStoreError::locked, lockedText);
            // Reached when no item matched, or when an unlocked item came without a loaded secret;
            // both read as no value.
            if (!value) return std::nullopt;
            gsize length = 0;
            const gchar* bytes = secret_value_get(value.get(), &length);
            // The explicit length keeps zero bytes inside the secret, and the copy is made before
            // the value is released.
            return std::string(bytes, length);
        },
        queue_);
}

base::Task<void> SecretServiceStore::replace(std::string service, std::string account, std::string secret) {
    return base::offload(
        [service = std::move(service), account = std::move(account), secret = std::move(secret)] {
            auto secrets = open();
            // The size is passed along, so a secret may contain zero bytes. The service name also
            // serves as the item's visible label in the store call below.
            Owned<SecretValue> value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                                      "application/octet-stream"));
            GError* error = nullptr;
            // The Secret Service replaces an item with the same attributes in the collection.
            secret_service_store_sync(secrets.get(), schema(), attributes(service, account).get(),
                                      SECRET_COLLECTION_DEFAULT, service.c_str(), value.get(), nullptr, &error);
            if (error) fail(Owned<GError>(error));
        },
        queue_);
}

base::Task<void> SecretServiceStore::remove(std::string service, std::string account) {
    return base::offload(
        [service = std::move(service), account = std::move(account)] {
            auto secrets = open();
            GError* error = nullptr;
            // Not secret_service_clear: it leaves locked items alone and still reports success.
            GList* items = secret_service_search_sync(secrets.get(), schema(), attributes(service, account).get(),
                                                      SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                                      nullptr, &error);
            if (error) fail(Owned<GError>(error));
            // Noted rather than thrown at once, so the remaining items are still deleted. With
            // three matches and the second locked, the first and third go and the call then
            // reports locked.
            bool locked = false;
            // Stops at the first failed deletion, because a GError that is already set must not be
            // passed to another call. Items deleted before that stay deleted; an empty list ends
            // in success.
            for (GList* entry = items; entry && !error; entry = entry->next) {
                auto* item = SECRET_ITEM(entry->data);
                if (secret_item_get_locked(item)) {
                    locked = true;
                } else {
                    secret_item_delete_sync(item, nullptr, &error);
                }
            }
            // Both throws come after this, so the list is freed on each path. A failed deletion is
            // reported ahead of a locked item.
            g_list_free_full(items, g_object_unref);
            if (error) fail(Owned<GError>(error));
            if (locked) throw makeSecretStoreError(SecretStoreError::locked, lockedText);
        },
        queue_);
}

}  // namespace platform::linux_impl
