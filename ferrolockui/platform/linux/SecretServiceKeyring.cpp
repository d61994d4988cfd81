// The master key in the Secret Service of the session bus, through libsecret's synchronous calls. Each
// call runs under a deadline: a watchdog thread cancels it when it has not answered in time.
#include <libsecret/secret.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fl/fl_frame.h>

#include "platform/Keyring.h"

namespace tarvex::flvx::platform {
namespace {

fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

fl_logger* Logger() { return fl_module_logger_get(&g_log, "DataProtection"); }

// The schema name and the product attribute together select the item, on storing as on searching.
// If either changes, a key stored earlier is no longer matched and Lookup answers NotFound.
constexpr char kSchemaName[] = "com.tarvex.Ferrolock.VixReader.MasterKey";
constexpr char kProductAttribute[] = "product";
constexpr char kProductName[] = "Vix Reader";
constexpr char kItemLabel[] = "Vix Reader: key of the stored passwords";
constexpr char kContentType[] = "application/octet-stream";

// Built once, on first use, and kept for the whole run, so the pointer handed to libsecret stays
// valid. Value-initialising `made` leaves the attribute entries after the first with a null name,
// which is what ends the list.
const SecretSchema* Schema() {
    static const SecretSchema schema = [] {
        SecretSchema made{};
        made.name = kSchemaName;
        made.flags = SECRET_SCHEMA_NONE;
        made.attributes[0] = {kProductAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return made;
    }();
    return &schema;
}

// Gives back the one reference that the call handed over. A unique_ptr does not run its deleter on
// null, so the null result of a failed call can be wrapped as it is.
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Frees the list nodes and also drops the reference held on each item, so an item taken from the
// list must not be used after the list has gone.
struct ItemListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

AttributesPtr Attributes() {
    // Created without destroy functions: key and value are static constants, which the table must
    // not free. The const_casts only satisfy the signature.
    AttributesPtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>(kProductAttribute), const_cast<char*>(kProductName));
    return attributes;
}

// A cancellable that a watchdog thread cancels when the deadline passes before the object ends.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit)
        : cancellable_(g_cancellable_new()), watchdog_([this, limit](std::stop_token stop) { Watch(stop, limit); }) {}
    // Wakes the watchdog and waits for it, so an operation that ends early does not sit out the
    // rest of its limit, and no thread is left that could touch the cancellable.
    ~Deadline() {
        watchdog_.request_stop();
        watchdog_.join();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    GCancellable* get() const { return cancellable_.get(); }
    bool Passed() const { return g_cancellable_is_cancelled(cancellable_.get()) != 0; }

private:
    void Watch(const std::stop_token& stop, std::chrono::milliseconds limit) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        // The stop token itself wakes this wait, so nobody needs to notify and the mutex and
        // condition can be local. The result is the predicate's: true when the destructor asked
        // for a stop, false when the limit ran out first, and only then is the call cancelled.
        if (!wake.wait_for(lock, stop, limit, [&stop] { return stop.stop_requested(); })) {
            g_cancellable_cancel(cancellable_.get());
        }
    }

    // Must stay declared before the thread: members are built in this order, and the watchdog may
    // use the cancellable as soon as it starts.
    GObjectPtr<GCancellable> cancellable_;
    std::jthread watchdog_;
};

// The message of a failed call, for the log (libsecret's messages never carry the secret).
const char* MessageOf(const ErrorPtr& error) { return error ? error->message : "no reason given"; }

// Keeps nothing but the timeout between calls. Lookup and Store each start a Deadline and connect
// anew, and one Deadline spans all steps of an operation: with a limit of 5000 ms, a connection
// that took 4000 ms leaves 1000 ms for what follows.
class SecretServiceKeyring : public IKeyring {
public:
    explicit SecretServiceKeyring(std::chrono::milliseconds timeout) : timeout_(timeout) {}

    // Writes `key` only when it returns Ok; with any other status the caller's key is as it was
    // before.
    KeyringStatus Lookup(MasterKey& key) override {
        Deadline deadline(timeout_);
        KeyringStatus status = KeyringStatus::Ok;
        GObjectPtr<SecretService> service = Connect(deadline, status);
        if (!service) return status;

        GError* raw_error = nullptr;
        // Without the ALL flag the search would stop at one match, which might be a locked one.
        // Without LOAD_SECRETS the items would arrive without their secret and count as damaged
        // below. Unlocking is not asked for, so locked items come back locked.
        const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
        ItemListPtr items(secret_service_search_sync(service.get(), Schema(), Attributes().get(), flags, deadline.get(),
                                                     &raw_error));
        ErrorPtr error(raw_error);
        if (error) return Failed("searching the keyring", deadline, error);

        // The first unlocked item of the right size wins, whatever came before it. Given a locked
        // item, one of the wrong size and a good one, the loop passes over two and returns the
        // third. The flags matter only when no item was usable.
        bool locked = false;
        bool damaged = false;
        for (GList* node = items.get(); node != nullptr; node = node->next) {
            auto* item = static_cast<SecretItem*>(node->data);
            if (secret_item_get_locked(item)) {
                locked = true;
                continue;
            }
            ValuePtr value(secret_item_get_secret(item));
            gsize length = 0;
            const gchar* bytes = value ? secret_value_get(value.get(), &length) : nullptr;
            if (bytes == nullptr || length != kMasterKeySize) {
                damaged = true;
                continue;
            }
            std::memcpy(key.bytes.data(), bytes, kMasterKeySize);
            return KeyringStatus::Ok;
        }
        // NotFound is kept for an empty search result. An item that exists but can't be read gives
        // Refused, so that a caller can tell it from a key that was never stored.
        if (locked) {
            fl_log(Logger(), FL_LOG_ERROR, "the keyring that holds the master key is locked");
            return KeyringStatus::Refused;
        }
        if (damaged) {  // never replaced silently: it may be the only key of the stored passwords
            fl_log(Logger(), FL_LOG_ERROR, "the keyring holds a master key of the wrong size");
            return KeyringStatus::Refused;
        }
        return KeyringStatus::NotFound;
    }

    KeyringStatus Store(const MasterKey& key) override {
        Deadline deadline(timeout_);
        KeyringStatus status = KeyringStatus::Ok;
        GObjectPtr<SecretService> service = Connect(deadline, status);
        if (!service) return status;

        // Storing into a locked or missing default keyring would make the service prompt the user.
        GError* raw_error = nullptr;
        GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
            service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.get(), &raw_error));
        ErrorPtr error(raw_error);
        if (error) return Failed("looking for the default keyring", deadline, error);
        // No error and no collection means that the lookup worked but the default alias points
        // nowhere.
        if (!collection) {
            fl_log(Logger(), FL_LOG_INFO, "the Secret Service has no default keyring");
            return KeyringStatus::Unavailable;
        }
        if (secret_collection_get_locked(collection.get())) {
            fl_log(Logger(), FL_LOG_ERROR, "the default keyring is locked");
            return KeyringStatus::Refused;
        }

        // The value holds its own copy of the bytes, and the length is passed explicitly because a
        // binary key may contain zero bytes.
        ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(key.bytes.data()),
                                        static_cast<gssize>(key.bytes.size()), kContentType));
        // An item with the same schema and attributes in this collection is updated, not doubled.
        // `raw_error` is still null here, as GLib requires, since an error from the step before
        // has already returned.
        const gboolean stored =
            secret_service_store_sync(service.get(), Schema(), Attributes().get(), SECRET_COLLECTION_DEFAULT,
                                      kItemLabel, value.get(), deadline.get(), &raw_error);
        error.reset(raw_error);
        if (!stored) return Failed("storing into the keyring", deadline, error);
        return KeyringStatus::Ok;
    }

private:
    // The service with an encrypted session; null with `status` set when none answers.
    static GObjectPtr<SecretService> Connect(const Deadline& deadline, KeyringStatus& status) {
        GError* raw_error = nullptr;
        GObjectPtr<SecretService> service(
            secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.get(), &raw_error));
        ErrorPtr error(raw_error);
        if (service && !error) return service;
        if (deadline.Passed()) {
            status = Failed("connecting to the Secret Service", deadline, error);
        } else {
            // The caller says it once at a higher level; this line comes with every use.
            fl_log(Logger(), FL_LOG_DEBUG, "no Secret Service answers: %s", MessageOf(error));
            status = KeyringStatus::Unavailable;
        }
        return nullptr;
    }

    // Asks the deadline first, because the error of a cancelled call would say only that it was
    // cancelled. It has to run while the operation's Deadline is still alive.
    static KeyringStatus Failed(const char* what, const Deadline& deadline, const ErrorPtr& error) {
        if (deadline.Passed()) {
            fl_log(Logger(), FL_LOG_ERROR, "%s did not end in time", what);
        } else {
            fl_log(Logger(), FL_LOG_ERROR, "%s failed: %s", what, MessageOf(error));
        }
        return KeyringStatus::Refused;
    }

    std::chrono::milliseconds timeout_;
};

}  // namespace

// Makes no contact with the service; the first connection is attempted by Lookup or Store.
std::shared_ptr<IKeyring> MakeSecretServiceKeyring(std::chrono::milliseconds timeout) {
    return std::make_shared<SecretServiceKeyring>(timeout);
}

}  // namespace tarvex::flvx::platform
