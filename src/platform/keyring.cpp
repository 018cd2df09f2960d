#include "platform/keyring.h"

#include <memory>

#include <libsecret/secret.h>

namespace qs::platform {
namespace {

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

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct TableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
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
    std::string text = "keyring: ";
    text += error != nullptr && error->message != nullptr ? error->message : fallback;
    if (error != nullptr) g_error_free(error);
    return text;
}

std::expected<Service, std::string> connect() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr) return std::unexpected(take(error, "no Secret Service"));
    if (error != nullptr) g_error_free(error);
    return Service(service);
}

// The strings must outlive the table.
Table attributes(const std::string& service, const std::string& account) {
    Table table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    return table;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> SecretServiceKeyring::read(
    std::string_view service_name, std::string_view account_name) {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    const std::string service_text(service_name);
    const std::string account_text(account_name);
    Table attrs = attributes(service_text, account_text);

    // Not secret_password_lookup_sync: it answers "nothing" both for a
    // missing item and for a locked keyring whose unlock prompt failed.
    GError* error = nullptr;
    List items(secret_service_search_sync(service->get(), schema(), attrs.get(), SECRET_SEARCH_ALL,
                                          nullptr, &error));
    if (error != nullptr) return std::unexpected(take(error, "search failed"));
    if (!items) return std::optional<std::string>{};

    SecretItem* item = nullptr;
    for (GList* at = items.get(); at != nullptr; at = at->next) {
        if (!secret_item_get_locked(SECRET_ITEM(at->data))) {
            item = SECRET_ITEM(at->data);
            break;
        }
    }
    List unlocked;
    if (item == nullptr) {
        GList* first = g_list_append(nullptr, items.get()->data);
        GList* out = nullptr;
        const gint count = secret_service_unlock_sync(service->get(), first, nullptr, &out, &error);
        g_list_free(first);
        unlocked.reset(out);
        if (error != nullptr) return std::unexpected(take(error, "unlock failed"));
        if (count <= 0 || !unlocked) return std::unexpected(std::string("keyring: the keyring is locked"));
        item = SECRET_ITEM(items.get()->data);
    }

    if (!secret_item_load_secret_sync(item, nullptr, &error)) {
        return std::unexpected(take(error, "the secret could not be loaded"));
    }
    Value value(secret_item_get_secret(item));
    if (!value) return std::unexpected(std::string("keyring: the secret could not be loaded"));
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(bytes, length));
}

std::expected<void, std::string> SecretServiceKeyring::write(
    std::string_view service_name, std::string_view account_name, std::string_view secret) {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    const std::string service_text(service_name);
    const std::string account_text(account_name);
    Table attrs = attributes(service_text, account_text);
    const std::string label = service_text + " (" + account_text + ")";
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

std::expected<std::optional<std::string>, std::string> MemoryKeyring::read(std::string_view service,
                                                                          std::string_view account) {
    std::lock_guard lock(mutex_);
    ++calls_.reads;
    if (failing_ == Failing::all) return std::unexpected(std::string("keyring: the keyring is locked"));
    auto found = items_.find({std::string(service), std::string(account)});
    if (found == items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>(found->second);
}

std::expected<void, std::string> MemoryKeyring::write(std::string_view service, std::string_view account,
                                                      std::string_view secret) {
    std::lock_guard lock(mutex_);
    ++calls_.writes;
    if (failing_ != Failing::none) return std::unexpected(std::string("keyring: the keyring is locked"));
    items_[{std::string(service), std::string(account)}] = std::string(secret);
    return {};
}

std::expected<void, std::string> MemoryKeyring::remove(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    ++calls_.removes;
    if (failing_ == Failing::all) return std::unexpected(std::string("keyring: the keyring is locked"));
    items_.erase({std::string(service), std::string(account)});
    return {};
}

void MemoryKeyring::set_failing(Failing failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
}

MemoryKeyring::Calls MemoryKeyring::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::optional<std::string> MemoryKeyring::peek(std::string_view service, std::string_view account) const {
    std::lock_guard lock(mutex_);
    auto found = items_.find({std::string(service), std::string(account)});
    if (found == items_.end()) return std::nullopt;
    return found->second;
}

}  // namespace qs::platform
