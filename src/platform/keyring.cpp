/*
 * Keeps text secrets under a (service, account) pair, either in the Secret Service through
 * libsecret and D-Bus or in a mutex-guarded map. Both reads of the Secret Service keyring run
 * through read_item, which connects, searches by the two attributes and takes the first item whose
 * secret loads. Only when none loads, and the caller passed a stop token, does it go on to
 * unlock_item, which drives the prompt on a private main context. Each Secret Service call
 * connects afresh and hands failures back as text beginning with "keyring: ". The map version
 * shares one lock, one failure mode and one set of counters among its calls.
 */
#include "platform/keyring.h"

#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>

#include <libsecret/secret.h>

namespace qs::platform {
namespace {

// Search, store and clear all pass this one schema, so they agree on which items a pair of names
// stands for. The static storage keeps the returned pointer valid for the whole run.
const SecretSchema* schema() {
    // Matched by attributes alone, so items written by other tools with the
    // same two attributes are found too.
    static const SecretSchema generic = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &generic;
}

// These deleters give each GLib or libsecret object the release call its type needs. A unique_ptr
// skips its deleter when it holds null, so a null result may be wrapped without a check.
struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct TableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
// Frees the list and also drops the reference held on each element, so an item taken from the list
// is borrowed and must not be used after the list is gone.
struct ListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using Service = std::unique_ptr<SecretService, ObjectUnref>;
using Table = std::unique_ptr<GHashTable, TableUnref>;
using List = std::unique_ptr<GList, ListFree>;
using Value = std::unique_ptr<SecretValue, ValueUnref>;

// Takes the error and frees it.
std::string take(GError* error, const char* fallback) {
    // A null error is accepted: with the fallback "search failed" the result is "keyring: search
    // failed". The message is copied before the error that owns it is freed.
    std::string text = "keyring: ";
    text += error != nullptr && error->message != nullptr ? error->message : fallback;
    if (error != nullptr) g_error_free(error);
    return text;
}

// The returned pointer owns one reference to the service. The session is opened here because
// secrets travel to and from the service within one.
std::expected<Service, std::string> connect() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr) return std::unexpected(take(error, "no Secret Service"));
    if (error != nullptr) g_error_free(error);
    return Service(service);
}

// The strings must outlive the table.
Table attributes(const std::string& service, const std::string& account) {
    // The table is created without destroy functions, so it frees neither keys nor values. That is
    // why literals and borrowed c_str() pointers can go in, and why the const_casts do no harm:
    // nothing writes through them.
    Table table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    return table;
}

}  // namespace

namespace {

// Asks the Secret Service to unlock the item, which shows its prompt, and
// waits for the user's answer or for `stop`; a wait that is stopped dismisses
// the prompt. (libsecret's own unlock, once cancelled in the middle of a
// prompt, never returns: the prompt is driven over the bus here instead.)
std::expected<bool, std::string> unlock_item(SecretService* service, SecretItem* item, std::stop_token stop) {
    // The item and the service are both D-Bus proxies, so the connection, the bus name and the
    // object path are borrowed from them and stay valid while the caller holds both.
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
    const gchar* name = g_dbus_proxy_get_name(G_DBUS_PROXY(service));
    // The "^ao" format reads a null-terminated array of paths, so the closing nullptr is required.
    const gchar* paths[] = {g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)), nullptr};
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, name, "/org/freedesktop/secrets",
                                                  "org.freedesktop.Secret.Service", "Unlock",
                                                  g_variant_new("(^ao)", paths), G_VARIANT_TYPE("(aoo)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) return std::unexpected(take(error, "unlock failed"));
    // The reply holds the objects unlocked without asking, then the path of a prompt, which is "/"
    // when there is none.
    GVariant* done_now = nullptr;
    const gchar* prompt_path = nullptr;
    g_variant_get(reply, "(@ao&o)", &done_now, &prompt_path);
    // The "&o" format lends a pointer into the reply, so the path is copied before the reply is
    // released below.
    const std::string prompt(prompt_path);
    // Only one path was sent, so a list that is not empty means this very item is now unlocked.
    const bool unlocked_at_once = g_variant_n_children(done_now) > 0;
    g_variant_unref(done_now);
    g_variant_unref(reply);
    if (unlocked_at_once) return true;
    // Nothing has been shown yet, so a stop at this point needs no dismissal.
    if (prompt == "/" || stop.stop_requested()) return false;

    // Filled in by the signal handler. It starts as dismissed, so only a well-formed answer that
    // says otherwise can count as consent.
    struct Answer {
        bool arrived = false;
        bool dismissed = true;
    } answer;
    // GDBus delivers a signal to the context that was the thread default when the subscription was
    // made. With a private one pushed first, the handler runs only while this function iterates
    // it, on this thread, so `answer` needs no lock, and the caller's own event sources do not run
    // during the wait.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    // Subscribed before the prompt is asked for: a prompt completed very quickly would otherwise
    // send its signal unheard, and the loop below would wait until stopped.
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus, name, "org.freedesktop.Secret.Prompt", "Completed", prompt.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
            auto& got = *static_cast<Answer*>(data);
            gboolean dismissed = TRUE;
            // Parameters of another shape leave `dismissed` at TRUE, so they end the wait as a
            // refusal.
            if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) {
                g_variant_get_child(parameters, 0, "b", &dismissed);
            }
            got.arrived = true;
            got.dismissed = dismissed;
        },
        &answer, nullptr);
    // This reply only tells whether the prompt was started; the user's decision comes later, in
    // the Completed signal.
    GVariant* shown = g_dbus_connection_call_sync(bus, name, prompt.c_str(), "org.freedesktop.Secret.Prompt",
                                                  "Prompt", g_variant_new("(s)", ""), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    std::string failure;
    if (shown == nullptr) {
        failure = take(error, "the unlock prompt could not be shown");
    } else {
        g_variant_unref(shown);
        // Atomic because the stop callback runs on whichever thread requests the stop, while this
        // thread reads the flag.
        std::atomic<bool> stopped{false};
        // The flag is set before the wakeup, so the loop sees it once the blocking iteration
        // returns. If the stop came earlier, the callback runs right here in the constructor and
        // the loop is never entered. Its destructor waits for a callback running on another
        // thread, so the callback cannot touch the context after it is released below.
        std::stop_callback wake(stop, [&] {
            stopped = true;
            g_main_context_wakeup(context);
        });
        while (!answer.arrived && !stopped) g_main_context_iteration(context, TRUE);
    }
    // `answer` lives on this stack frame, so the subscription must end before the function
    // returns.
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    if (!answer.arrived) {
        // Nobody waits for the answer any more: the prompt goes away.
        g_dbus_connection_call(bus, name, prompt.c_str(), "org.freedesktop.Secret.Prompt", "Dismiss", nullptr,
                               nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
    // Whatever the subscription still had queued goes with the context.
    while (g_main_context_iteration(context, FALSE)) {
    }
    // Undone in reverse order: the context leaves the thread's default stack before its last
    // reference here is dropped.
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (!failure.empty()) return std::unexpected(failure);
    // A stop without an answer gives false, as a dismissal does, and read_item reports both as a
    // locked keyring. An answer that arrived together with the stop still counts.
    return answer.arrived && !answer.dismissed;
}

// Background reads never unlock: the Secret Service would show its unlock
// dialog and the read would wait on a person with no way to stop it.
std::expected<std::optional<std::string>, std::string> read_item(std::string_view service_name,
                                                                 std::string_view account_name,
                                                                 std::optional<std::stop_token> unlock) {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    // A string_view need not end in a zero byte, but the table needs C strings. These copies are
    // declared before the table, so they are destroyed after it.
    const std::string service_text(service_name);
    const std::string account_text(account_name);
    Table attrs = attributes(service_text, account_text);

    // Not secret_password_lookup_sync: it answers "nothing" both for a
    // missing item and for a locked keyring whose unlock prompt failed.
    GError* error = nullptr;
    // Without the unlock or load flags the search only lists matches, locked ones included, and
    // brings no secrets and no prompt.
    List items(secret_service_search_sync(service->get(), schema(), attrs.get(), SECRET_SEARCH_ALL,
                                          nullptr, &error));
    if (error != nullptr) return std::unexpected(take(error, "search failed"));
    // An empty result is the one case reported as "no such item"; from here on the list has at
    // least one element.
    if (!items) return std::optional<std::string>{};

    // The first item whose secret loads. An item's own "locked" flag can be
    // out of date, so loading is the test; loading a locked item never asks.
    const auto load = [](SecretItem* item) -> Value {
        GError* failed = nullptr;
        if (!secret_item_load_secret_sync(item, nullptr, &failed)) {
            // A failed load is not reported by itself: the empty value sends the loop on to the
            // next item.
            g_clear_error(&failed);
            return Value();
        }
        return Value(secret_item_get_secret(item));
    };
    Value value;
    for (GList* at = items.get(); at != nullptr && !value; at = at->next) value = load(SECRET_ITEM(at->data));
    if (!value) {
        // Without a token the caller has not allowed a prompt, so the read ends here as an error
        // rather than as a missing item.
        if (!unlock || unlock->stop_requested()) return std::unexpected(std::string("keyring: the keyring is locked"));
        // When several items match, only the first is unlocked and loaded again.
        auto unlocked = unlock_item(service->get(), SECRET_ITEM(items.get()->data), *unlock);
        if (!unlocked) return std::unexpected(unlocked.error());
        if (!*unlocked) return std::unexpected(std::string("keyring: the keyring is locked"));
        value = load(SECRET_ITEM(items.get()->data));
        if (!value) return std::unexpected(std::string("keyring: the secret could not be loaded"));
    }
    // The length is taken from the value, so a secret containing zero bytes comes back whole. The
    // string copies the bytes before `value` releases them.
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(bytes, length));
}

}  // namespace

std::expected<std::optional<std::string>, std::string> SecretServiceKeyring::read(std::string_view service,
                                                                                 std::string_view account) {
    return read_item(service, account, std::nullopt);
}

// Passing the token is what permits the prompt, even if that token can never be stopped.
std::expected<std::optional<std::string>, std::string> SecretServiceKeyring::read_unlocking(
    std::string_view service, std::string_view account, std::stop_token stop) {
    return read_item(service, account, std::move(stop));
}

std::expected<void, std::string> SecretServiceKeyring::write(
    std::string_view service_name, std::string_view account_name, std::string_view secret) {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    const std::string service_text(service_name);
    const std::string account_text(account_name);
    Table attrs = attributes(service_text, account_text);
    // The label is for display and takes no part in matching: service "mail" and account "ann"
    // give "mail (ann)".
    const std::string label = service_text + " (" + account_text + ")";
    // The size is passed explicitly, so the secret needs no closing zero byte and may contain
    // some.
    Value value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));

    GError* error = nullptr;
    // Replaces an item with the same attributes in the default collection.
    if (!secret_service_store_sync(service->get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                   label.c_str(), value.get(), nullptr, &error)) {
        return std::unexpected(take(error, "the secret could not be stored"));
    }
    return {};
}

std::expected<void, std::string> SecretServiceKeyring::remove(std::string_view service_name,
                                                             std::string_view account_name) {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    const std::string service_text(service_name);
    const std::string account_text(account_name);
    Table attrs = attributes(service_text, account_text);
    GError* error = nullptr;
    // FALSE without an error means there was nothing to delete.
    if (!secret_service_clear_sync(service->get(), schema(), attrs.get(), nullptr, &error) &&
        error != nullptr) {
        return std::unexpected(take(error, "the item could not be deleted"));
    }
    return {};
}

// ---------------------------------------------------------------------------

std::expected<std::optional<std::string>, std::string> MemoryKeyring::read_unlocking(std::string_view service,
                                                                                   std::string_view account,
                                                                                   std::stop_token) {
    // Takes no lock itself, because `read` locks the same non-recursive mutex. The call counts as
    // one read.
    return read(service, account);
}

std::expected<std::optional<std::string>, std::string> MemoryKeyring::read(std::string_view service,
                                                                          std::string_view account) {
    std::lock_guard lock(mutex_);
    // Counted before the failure check, so refused calls show up in the counters too.
    ++calls_.reads;
    // Only `all` stops reads; in the two write-failing modes stored secrets stay readable.
    if (failing_ == Failing::all) return std::unexpected(std::string("keyring: the keyring is locked"));
    auto found = items_.find({std::string(service), std::string(account)});
    if (found == items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>(found->second);
}

std::expected<void, std::string> MemoryKeyring::write(std::string_view service, std::string_view account,
                                                      std::string_view secret) {
    std::lock_guard lock(mutex_);
    ++calls_.writes;
    // With after_one_write the first write takes this branch and is stored; the second finds the
    // flag set, falls to the next branch and fails.
    if (failing_ == Failing::after_one_write && !one_write_done_) {
        one_write_done_ = true;
    } else if (failing_ != Failing::none) {
        return std::unexpected(std::string("keyring: the keyring is locked"));
    }
    items_[{std::string(service), std::string(account)}] = std::string(secret);
    return {};
}

std::expected<void, std::string> MemoryKeyring::remove(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    ++calls_.removes;
    // Mode `writes` lets removals through, and after_one_write refuses them only once its one
    // write has been made.
    if (failing_ == Failing::all || (failing_ == Failing::after_one_write && one_write_done_)) return std::unexpected(std::string("keyring: the keyring is locked"));
    items_.erase({std::string(service), std::string(account)});
    return {};
}

// Clearing the flag grants after_one_write a fresh successful write each time it is set. Items and
// counters are kept.
void MemoryKeyring::set_failing(Failing failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
    one_write_done_ = false;
}

MemoryKeyring::Calls MemoryKeyring::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// Ignores the failure mode as well, so the stored state can be inspected while reads are failing.
std::optional<std::string> MemoryKeyring::peek(std::string_view service, std::string_view account) const {
    std::lock_guard lock(mutex_);
    auto found = items_.find({std::string(service), std::string(account)});
    if (found == items_.end()) return std::nullopt;
    return found->second;
}

}  // namespace qs::platform
