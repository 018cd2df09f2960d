/*
 * Signs this computer in to the service as a device, keeps the resulting account, and trades the
 * device credential for studio sessions. A sign-in starts in begin, which leaves a Pending in the
 * AccountRuntime and returns the address to open; the link that comes back goes through
 * finish_return and complete, which match it against that Pending and exchange its code. The
 * credential lives in the keyring and the account as JSON in the settings table, and the two are
 * meant to change together. mint_session uses the credential and refreshes the account row, and
 * disconnect ends both. The pending sign-in and the last error are shared state, each under its
 * own mutex.
 */
#include "account.h"

#include <algorithm>

#include <openssl/crypto.h>

#include "build_config.h"
#include "config.h"
#include "platform/clock.h"
#include "platform/computer_name.h"
#include "platform/crypto.h"
#include "platform/http.h"
#include "platform/keyring.h"
#include "platform/utf8.h"
#include "store.h"

namespace qs::account {
namespace {

// Names the settings row that holds the account. write_account, read_account_checked, forget and
// the SELECT in mint_session have to agree on it.
constexpr std::string_view account_key = "account";
constexpr std::string_view token_path = "/v1/studio/device/token";
constexpr std::string_view session_path = "/v1/studio/device/session";
constexpr std::string_view device_path = "/v1/studio/device";

// ---------------------------------------------------------------------------
// Record readers.

const json::Json* member(const json::Json& object, std::string_view name) {
    // The pointer leads into the object and is good only while that object lives and stays
    // unchanged. On a value that is no object, find gives end(), so the result is null.
    auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// Missing, null and non-text members all fail alike, and out is written only on success. The
// record readers fill a local struct and drop it on failure, so a half-filled record never leaves
// them.
bool text_member(const json::Json& object, std::string_view name, std::string& out) {
    const json::Json* value = member(object, name);
    if (value == nullptr || !value->is_string()) return false;
    out = value->get<std::string>();
    return true;
}

std::optional<Studio> studio_from_json(const json::Json& value) {
    if (!value.is_object()) return std::nullopt;
    Studio studio;
    if (!text_member(value, "tenantId", studio.tenantId) || !text_member(value, "studioName", studio.studioName) ||
        !text_member(value, "role", studio.role)) {
        return std::nullopt;
    }
    // The slug is the one optional member: absent and null both leave it empty, but a number or
    // any other type refuses the whole studio.
    if (const json::Json* slug = member(value, "slug"); slug != nullptr && !slug->is_null()) {
        if (!slug->is_string()) return std::nullopt;
        studio.slug = slug->get<std::string>();
    }
    return studio;
}

// One bad entry fails the whole list, while an empty array is a valid list. Entries before the bad
// one are already in out, so the caller must discard it when this returns false.
bool studios_member(const json::Json& object, std::string_view name, std::vector<Studio>& out) {
    const json::Json* list = member(object, name);
    if (list == nullptr || !list->is_array()) return false;
    for (const json::Json& entry : *list) {
        auto studio = studio_from_json(entry);
        if (!studio) return false;
        out.push_back(std::move(*studio));
    }
    return true;
}

// ---------------------------------------------------------------------------
// Text helpers of the device name.

std::vector<char32_t> code_points(std::string_view utf8) {
    // The loop below checks neither continuation bytes nor the end of the text, so it relies on
    // this step to turn whatever came in into valid UTF-8.
    const std::string valid = platform::utf8_lossy(utf8);
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < valid.size();) {
        const auto lead = static_cast<unsigned char>(valid[i]);
        // The lead byte gives the length and its low bits begin the code point; each further byte
        // adds six bits. For C5 82 the length is 2, 0xC5 & 0x1F is 5, and (5 << 6) | 2 is 322,
        // which is U+0142.
        const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t point = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (int k = 1; k < length; ++k) point = (point << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
        out.push_back(point);
        i += static_cast<std::size_t>(length);
    }
    return out;
}

// The reverse of code_points: U+0142 gives 0xC0 | 5 and 0x80 | 2, the bytes C5 82 again. It does
// not check the point, which is fine for points that code_points read from valid text.
void append_utf8(std::string& out, char32_t point) {
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (point >> 18));
        out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

// Unicode's White_Space property.
bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Works on code points, so a no-break space, two bytes in UTF-8, is cut like a plain one. A text
// of white space only is emptied by the erase, which is why the loop tests for empty before it
// calls back().
void trim(std::vector<char32_t>& points) {
    auto first = std::find_if_not(points.begin(), points.end(), white_space);
    points.erase(points.begin(), first);
    while (!points.empty() && white_space(points.back())) points.pop_back();
}

// ---------------------------------------------------------------------------
// HTTP.

http::Request device_request(const AccountRuntime& runtime, std::string method, std::string_view path) {
    // Common start of all requests to the service. The base and the path are simply joined:
    // api_url strips trailing slashes from the base, and the path constants begin with one.
    http::Request request;
    request.method = std::move(method);
    request.url = runtime.edges().service_base + std::string(path);
    request.timeout = runtime.edges().timeout;
    request.headers.push_back({"x-quillaron-client", "desktop", false});
    return request;
}

void add_bearer(http::Request& request, const std::optional<std::string>& bearer) {
    // No value means no header, which is how exchange_code posts before any credential exists.
    if (bearer) request.headers.push_back({"authorization", "Bearer " + *bearer, true});
}

// The device credential is replaced only together with the account row, so
// the two never disagree: the old secret comes back when the row cannot be written.
std::optional<AccountError> store_device(const AccountRuntime& runtime, store::Store& store,
                                         const IssuedDevice& issued, std::stop_token stop) {
    // Works in the order read, write, store the row. The old secret has to be read before it is
    // overwritten, since it is the only way back, and a keyring that cannot be read stops the
    // sign-in with nothing changed. An empty result means success.
    platform::Keyring& keyring = *runtime.edges().keyring;
    const std::string& service = runtime.edges().keyring_service;
    // Completing a sign-in is the user's own action: it may ask to unlock.
    auto previous = keyring.read_unlocking(service, keyring_account, stop);
    if (!previous) return AccountError::keychain;
    if (!keyring.write(service, keyring_account, issued.deviceCredential)) return AccountError::keychain;

    // The fields are filled by position, so this list must follow the order of the members of
    // Account.
    Account account{issued.person.email, issued.person.displayName, issued.deviceId, issued.expiresAt,
                    issued.studios};
    if (!write_account(store, account)) {
        // An empty previous means the keyring held no entry, so undoing the write means removing
        // the new one rather than putting an old one back.
        const bool restored = *previous ? keyring.write(service, keyring_account, **previous).has_value()
                                        : keyring.remove(service, keyring_account).has_value();
        // Left in place, the new secret and the old row disagree: that is the
        // keyring's failure to report, not the row's.
        return restored ? AccountError::unexpected : AccountError::keychain;
    }
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string_view word(AccountError error) {
    // The words go out as "lastError" in to_json. There is no default label, so a compiler with
    // switch warnings can point out a new enumerator; the return below covers a value outside the
    // enumeration.
    switch (error) {
        case AccountError::not_available: return "not_available";
        case AccountError::rejected: return "rejected";
        case AccountError::upgrade_required: return "upgrade_required";
        case AccountError::rate_limited: return "rate_limited";
        case AccountError::network: return "network";
        case AccountError::state_mismatch: return "state_mismatch";
        case AccountError::keychain: return "keychain";
        case AccountError::unexpected: return "unexpected";
    }
    return "unexpected";
}

// Meant for statuses outside 200..299, which both callers sort out first: a 200 given here would
// come back as unexpected.
AccountError post_status_error(int status) {
    switch (status) {
        case 401:
        case 403: return AccountError::rejected;
        case 404: return AccountError::not_available;
        case 426: return AccountError::upgrade_required;
        case 429: return AccountError::rate_limited;
        default: return AccountError::unexpected;
    }
}

std::optional<AccountError> delete_status_outcome(int status) {
    // A 401 also counts as done: the service no longer accepts the credential, so the user is not
    // shown an error for signing out. A 403 does not and becomes rejected.
    if ((status >= 200 && status <= 299) || status == 401) return std::nullopt;
    return post_status_error(status);
}

// Every member is required, and one that is missing or of the wrong type refuses the whole record.
// The names must match those that to_json(Account) writes, or a stored account no longer reads
// back.
std::optional<Account> account_from_json(const json::Json& value) {
    if (!value.is_object()) return std::nullopt;
    Account account;
    if (!text_member(value, "email", account.email) || !text_member(value, "displayName", account.displayName) ||
        !text_member(value, "deviceId", account.deviceId) ||
        !text_member(value, "deviceExpiresAt", account.deviceExpiresAt) ||
        !studios_member(value, "studios", account.studios)) {
        return std::nullopt;
    }
    return account;
}

std::optional<IssuedDevice> issued_device_from_json(const json::Json& value) {
    if (!value.is_object()) return std::nullopt;
    IssuedDevice issued;
    const json::Json* person = member(value, "person");
    // The order of the conditions matters: person is tested for null and for being an object
    // before its members are read.
    if (!text_member(value, "deviceCredential", issued.deviceCredential) ||
        !text_member(value, "deviceId", issued.deviceId) || !text_member(value, "expiresAt", issued.expiresAt) ||
        person == nullptr || !person->is_object() || !text_member(*person, "email", issued.person.email) ||
        !text_member(*person, "displayName", issued.person.displayName) ||
        !studios_member(value, "studios", issued.studios)) {
        return std::nullopt;
    }
    return issued;
}

// Reads the answer to a mint: the session itself plus the current studios and the device's expiry,
// which mint_session copies into the account row.
std::optional<Minted> minted_from_json(const json::Json& value) {
    if (!value.is_object()) return std::nullopt;
    Minted minted;
    const json::Json* session = member(value, "session");
    if (session == nullptr || !session->is_object() || !text_member(*session, "token", minted.session.token) ||
        !text_member(*session, "expiresAt", minted.session.expiresAt) ||
        !studios_member(value, "studios", minted.studios) ||
        !text_member(value, "deviceExpiresAt", minted.deviceExpiresAt)) {
        return std::nullopt;
    }
    return minted;
}

// Text that is no JSON and JSON that is no account give the same empty result, so callers see a
// damaged row as no account.
std::optional<Account> parse_account(std::string_view text) {
    auto value = json::parse_strict(text);
    if (!value) return std::nullopt;
    return account_from_json(*value);
}

json::Ordered to_json(const Studio& studio) {
    json::Ordered out = json::Ordered::object();
    out["tenantId"] = studio.tenantId;
    out["studioName"] = studio.studioName;
    out["role"] = studio.role;
    // Always written, as null when there is none; studio_from_json reads that null back as no
    // slug.
    out["slug"] = studio.slug ? json::Ordered(*studio.slug) : json::Ordered(nullptr);
    return out;
}

json::Ordered to_json(const Account& account) {
    json::Ordered studios = json::Ordered::array();
    for (const Studio& studio : account.studios) studios.push_back(to_json(studio));
    json::Ordered out = json::Ordered::object();
    out["email"] = account.email;
    out["displayName"] = account.displayName;
    out["deviceId"] = account.deviceId;
    out["deviceExpiresAt"] = account.deviceExpiresAt;
    out["studios"] = std::move(studios);
    return out;
}

// All three members are always present, with null for no account or no error, so a reader need not
// test for missing names.
json::Ordered to_json(const AccountState& state) {
    json::Ordered out = json::Ordered::object();
    out["account"] = state.account ? to_json(*state.account) : json::Ordered(nullptr);
    out["pending"] = state.pending;
    out["lastError"] = state.lastError ? json::Ordered(std::string(word(*state.lastError))) : json::Ordered(nullptr);
    return out;
}

// ---------------------------------------------------------------------------

Edges system_edges(const platform::Clock& clock, std::function<std::optional<std::string>()> system_language) {
    Edges edges;
    edges.keyring = std::make_shared<platform::SecretServiceKeyring>();
    // Only the address is kept, so the clock must outlive these edges and the runtime that takes
    // them over.
    edges.clock = &clock;
    edges.service_base = api_url();
    edges.keyring_service = std::string(config::app_id());
    edges.system_language = std::move(system_language);
    edges.computer_name = [] { return platform::computer_name(); };
    edges.random = [](std::size_t n) { return platform::random_bytes(n); };
    return edges;
}

AccountRuntime::AccountRuntime(Edges edges) : edges_(std::move(edges)) {}

// Measured on the monotonic clock, so setting the computer's time neither extends nor ends a
// sign-in. The age is cut to whole seconds: 59.9 s counts as 59, and at exactly pending_lifetime
// the sign-in is over.
bool AccountRuntime::valid(const Pending& pending) const {
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(edges_.clock->monotonic() - pending.started);
    return age < pending_lifetime;
}

AccountState AccountRuntime::snapshot(store::Store& store) const {
    AccountState state;
    {
        // The two locks are taken one after the other and neither is held while the store is read.
        // The parts of the state may therefore come from slightly different moments.
        std::lock_guard lock(pending_mutex_);
        // An expired sign-in is reported as not pending but stays where it is until it is taken,
        // cleared or replaced.
        state.pending = pending_ && valid(*pending_);
    }
    state.account = read_account(store);
    {
        std::lock_guard lock(error_mutex_);
        state.lastError = last_error_;
    }
    return state;
}

void AccountRuntime::set_error(std::optional<AccountError> error) {
    std::lock_guard lock(error_mutex_);
    last_error_ = error;
}

void AccountRuntime::clear_pending() {
    std::lock_guard lock(pending_mutex_);
    pending_.reset();
}

// Replaces any sign-in still waiting, so a link that belongs to an earlier begin will fail with
// state_mismatch. The last error goes too, since a new attempt has started.
void AccountRuntime::install_pending(Pending pending) {
    // The one place that holds both: `pending` first, always.
    std::lock_guard pending_lock(pending_mutex_);
    pending_ = std::move(pending);
    std::lock_guard error_lock(error_mutex_);
    last_error_.reset();
}

// Hands the sign-in out once. It is removed even when it has expired, so a second link with the
// same state finds nothing to match.
std::optional<Pending> AccountRuntime::take_pending() {
    std::lock_guard lock(pending_mutex_);
    std::optional<Pending> taken = std::move(pending_);
    // Needed after the move: a moved-from optional still holds a value, and the sign-in would go
    // on looking pending.
    pending_.reset();
    if (taken && !valid(*taken)) return std::nullopt;
    return taken;
}

// ---------------------------------------------------------------------------

std::optional<Account> read_account(store::Store& store) {
    // Treats a store that cannot be read as no account; callers that must tell the two apart use
    // read_account_checked.
    auto account = read_account_checked(store);
    if (!account) return std::nullopt;
    return *account;
}

// Has three outcomes: an error when the store cannot be read, an empty value when there is no row
// or it does not parse, and otherwise the account.
std::expected<std::optional<Account>, std::string> read_account_checked(store::Store& store) {
    // Read on every request of the page: kept, read, until the settings are written.
    static sqlite::KeptRead<std::optional<Account>> kept("settings");
    return store.read([](sqlite::Connection& conn) {
        return kept.get(conn, account_key, [](sqlite::Connection& c) -> sqlite::Result<std::optional<Account>> {
            auto row = store::setting(c, account_key);
            if (!row) return std::unexpected(std::move(row.error()));
            if (!*row) return std::optional<Account>{};
            return parse_account(**row);
        });
    });
}

// Replaces the whole row, and the store's own error is reduced to unexpected.
std::expected<void, AccountError> write_account(store::Store& store, const Account& account) {
    if (!store.kv_set(account_key, json::dump(to_json(account)))) return std::unexpected(AccountError::unexpected);
    return {};
}

void forget(AccountRuntime& runtime, store::Store& store) {
    (void)runtime.edges().keyring->remove(runtime.edges().keyring_service, keyring_account);
    (void)store.kv_delete(account_key);
    // Comes last, so whoever it wakes looks at the keyring and the catalog after both removals
    // were tried.
    runtime.signed_out.notify();
}

std::expected<std::optional<std::string>, AccountError> read_credential(const AccountRuntime& runtime, Asker asker,
                                                                        std::stop_token stop) {
    // An error means the keyring could not be read, while an empty value means it holds no
    // credential; callers treat the two differently. The stop token matters only to the unlocking
    // read made for the user.
    platform::Keyring& keyring = *runtime.edges().keyring;
    const std::string& service = runtime.edges().keyring_service;
    auto secret = asker == Asker::user ? keyring.read_unlocking(service, keyring_account, stop)
                                       : keyring.read(service, keyring_account);
    if (!secret) return std::unexpected(AccountError::keychain);
    return *secret;
}

http::Client client() { return http::Client(config::user_agent()); }

// Strips every trailing slash, so a base that ends in "//" loses both and the paths can be
// appended as they are.
std::string api_url() {
    std::string base = build::service_base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string_view language(const std::optional<std::string>& system_tag) {
    // Only the first two characters count, and | 0x20 lowers an ASCII capital: 'P' is 0x50 and
    // becomes 0x70, 'p'. So "pl", "PL" and "pl_PL.UTF-8" all give "pl", while a missing or
    // one-letter tag gives "en".
    if (system_tag && system_tag->size() >= 2 && (((*system_tag)[0] | 0x20) == 'p') &&
        (((*system_tag)[1] | 0x20) == 'l')) {
        return "pl";
    }
    return "en";
}

// ---------------------------------------------------------------------------

std::expected<json::Json, AccountError> post_json(const AccountRuntime& runtime, std::string_view path,
                                                  const json::Json& body, const std::optional<std::string>& bearer) {
    // Sends the body and returns the "data" member of the answer's envelope. Only a missing answer
    // counts as network; a refusal is mapped by its status, and a success whose body cannot be
    // used is unexpected.
    http::Request request = device_request(runtime, "POST", path);
    const auto system_tag = runtime.edges().system_language ? runtime.edges().system_language() : std::nullopt;
    request.headers.push_back({"accept-language", std::string(language(system_tag)), false});
    request.headers.push_back({"content-type", "application/json", false});
    add_bearer(request, bearer);
    request.body = json::dump(body);
    request.max_body = config::api_answer_limit;

    auto answer = client().send(request);
    if (!answer) {
        if (answer.error().kind == http::ErrorKind::no_answer) return std::unexpected(AccountError::network);
        // The client can report an error although a status arrived. A success status in such an
        // error still brings no usable answer, so it is sorted out before post_status_error, which
        // deals with refusals.
        const int status = answer.error().status;
        if (status >= 200 && status <= 299) return std::unexpected(AccountError::unexpected);
        return std::unexpected(post_status_error(status));
    }
    if (answer->status < 200 || answer->status > 299) return std::unexpected(post_status_error(answer->status));
    auto envelope = json::parse_strict(answer->body);
    if (!envelope || !envelope->is_object()) return std::unexpected(AccountError::unexpected);
    const json::Json* data = member(*envelope, "data");
    if (data == nullptr) return std::unexpected(AccountError::unexpected);
    // Returned as a copy, because data points into the envelope, which ends with this function. A
    // null "data" gets this far and is refused by the record reader of the caller.
    return *data;
}

// Posts without a bearer, as the device has no credential until this answer brings one. The
// verifier is sent only here; begin put just its hash into the address.
std::expected<IssuedDevice, AccountError> exchange_code(const AccountRuntime& runtime, std::string_view code,
                                                        std::string_view verifier) {
    json::Json body = json::Json::object();
    body["appVersion"] = std::string(config::version);
    body["code"] = std::string(code);
    body["verifier"] = std::string(verifier);
    auto data = post_json(runtime, token_path, body, std::nullopt);
    if (!data) return std::unexpected(data.error());
    auto issued = issued_device_from_json(*data);
    if (!issued) return std::unexpected(AccountError::unexpected);
    return std::move(*issued);
}

// Trades the stored credential for a session of one studio and, along the way, brings the studios
// and the device's expiry in the account row up to date.
std::expected<MintedToken, AccountError> mint_session(const AccountRuntime& runtime, store::Store& store,
                                                      std::string_view tenant_id) {
    auto credential = read_credential(runtime);
    if (!credential) return std::unexpected(credential.error());
    // Without a credential no request is made: the caller gets the same error as when the service
    // refuses one.
    if (!*credential) return std::unexpected(AccountError::rejected);

    // The device whose row this mint may refresh: a sign-out, or a sign-in
    // of another device, that lands while the request runs is never undone.
    const std::optional<Account> before = read_account(store);

    json::Json body = json::Json::object();
    body["appVersion"] = std::string(config::version);
    body["tenantId"] = std::string(tenant_id);
    auto data = post_json(runtime, session_path, body, *credential);
    if (!data) return std::unexpected(data.error());
    auto minted = minted_from_json(*data);
    if (!minted) return std::unexpected(AccountError::unexpected);
    // With no account row at the start there is nothing to refresh, and writing one now could undo
    // a sign-out.
    if (!before) return std::move(minted->session);

    // Compare and write under one hold of the store lock.
    auto refreshed = store.with([&](store::Connection& conn) -> sqlite::Result<void> {
        // Read on this connection because the lock is already held; read_account would enter the
        // store a second time from inside it.
        auto select = conn.prepare("SELECT value FROM settings WHERE key = ?1");
        if (!select) return std::unexpected(select.error());
        select->bind(1, account_key);
        auto row = select->step();
        if (!row) return std::unexpected(row.error());
        // The row was deleted while the request ran, so the user signed out and it stays deleted.
        if (!*row) return {};
        std::optional<Account> current = parse_account(select->column_view(0));
        // If the mint began for device "d-1" and the row now names "d-2", another sign-in has
        // taken its place, and these studios are not written into it.
        if (!current || current->deviceId != before->deviceId) return {};
        // Only these two fields are replaced; the email, name and device id stay as the row has
        // them now.
        current->studios = minted->studios;
        current->deviceExpiresAt = minted->deviceExpiresAt;
        return store::upsert_setting(conn, account_key, json::dump(to_json(*current)));
    });
    // The service has granted the session: it is used even when the catalog
    // cannot take the refreshed row, which the next mint writes again.
    // Dropping it would only make every later request mint once more.
    (void)refreshed;
    return std::move(minted->session);
}

// Signs out locally whatever the service answers. The outcome only tells whether the service was
// told, and it becomes the last error.
std::optional<AccountError> disconnect(AccountRuntime& runtime, store::Store& store, std::stop_token stop) {
    std::optional<AccountError> outcome;
    // Has to come before forget, which removes the credential that the DELETE needs. If it cannot
    // be read, no request is sent and that error is the outcome; if there is none, the request is
    // skipped without an error.
    auto credential = read_credential(runtime, Asker::user, stop);
    if (!credential) {
        outcome = credential.error();
    } else if (*credential) {
        http::Request request = device_request(runtime, "DELETE", device_path);
        add_bearer(request, *credential);
        auto answer = client().send(request);
        if (answer) {
            outcome = delete_status_outcome(answer->status);
        } else if (answer.error().kind == http::ErrorKind::no_answer) {
            outcome = AccountError::network;
        } else {
            outcome = delete_status_outcome(answer.error().status);
        }
    }
    forget(runtime, store);
    // Drops a sign-in still under way, so that its link cannot sign the computer in again after
    // this.
    runtime.clear_pending();
    runtime.set_error(outcome);
    return outcome;
}

// ---------------------------------------------------------------------------

std::expected<std::string, AccountError> random_base64url(std::size_t n, const RandomSource& random) {
    // Here n counts random bytes, not characters; the text that comes out is longer.
    std::string bytes;
    bytes.reserve(n);
    while (bytes.size() < n) {
        // The source is asked for at most 256 bytes at a time: 600 bytes come as 256, 256 and 88.
        const std::size_t chunk = std::min<std::size_t>(256, n - bytes.size());
        auto got = random(chunk);
        // A short chunk is a failure too, so an accepted chunk always has the size asked for and
        // the loop ends at exactly n bytes.
        if (!got || got->size() != chunk) return std::unexpected(AccountError::unexpected);
        bytes += *got;
    }
    return platform::base64url(bytes);
}

std::string device_name(std::string_view raw) {
    std::vector<char32_t> points = code_points(raw);
    // Control characters are removed, not replaced by spaces, so a tab between "a" and "b" leaves
    // "ab".
    std::erase_if(points, [](char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); });
    trim(points);
    // The limit counts code points, not bytes, so no character is cut in the middle of its UTF-8
    // form.
    if (points.size() > 80) points.resize(80);
    // Trimmed again because the cut can expose a space: after 79 letters, a space and more text,
    // the 80 points kept end in that space, and 79 remain.
    trim(points);
    if (points.empty()) return "Computer";
    std::string out;
    for (char32_t point : points) append_utf8(out, point);
    return out;
}

std::string authorize_url(const platform::Url& studio_url, std::string_view challenge, std::string_view state,
                          std::string_view name) {
    // Only the scheme, user info, host and port of the studio's address are used; its path and
    // query are dropped.
    std::string out = studio_url.scheme + "://";
    if (!studio_url.userinfo.empty()) out += studio_url.userinfo + "@";
    out += studio_url.host;
    if (studio_url.port) out += ":" + std::to_string(*studio_url.port);
    out += "/device/authorize?";
    // The name is free text, so it has to be encoded: a bare "&" in it would start a new
    // parameter.
    out += platform::form_encode({{"challenge", std::string(challenge)},
                                  {"state", std::string(state)},
                                  {"name", std::string(name)},
                                  {"platform", "linux"}});
    return out;
}

std::expected<std::string, AccountError> begin(AccountRuntime& runtime, const platform::Url& studio_url) {
    const Edges& edges = runtime.edges();
    // Each failure returns before install_pending, so a begin that fails leaves an earlier sign-in
    // still waiting.
    auto verifier = random_base64url(32, edges.random);
    if (!verifier) return std::unexpected(verifier.error());
    auto state = random_base64url(24, edges.random);
    if (!state) return std::unexpected(state.error());
    // The hash is taken over the verifier's base64url text, not over its 32 random bytes, because
    // that text is what exchange_code later sends.
    const std::string challenge = platform::base64url(platform::sha256(*verifier));
    const std::string name = device_name(edges.computer_name ? edges.computer_name() : std::string());
    std::string address = authorize_url(studio_url, challenge, *state, name);
    // The verifier and state are moved away here, so the challenge and the address must be made
    // before this line.
    runtime.install_pending(Pending{std::move(*verifier), std::move(*state), edges.clock->monotonic()});
    return address;
}

// An empty result means the link is no sign-in return at all, and complete then leaves the pending
// sign-in untouched.
std::optional<Callback> parse_callback(std::string_view url) {
    auto parsed = platform::parse_url(url);
    if (!parsed || parsed->scheme != "quillaron-studio" || parsed->host != "auth") return std::nullopt;
    std::optional<std::string> code;
    std::optional<std::string> state;
    if (parsed->query) {
        for (auto& [name, value] : platform::parse_query(*parsed->query)) {
            // The first of several equal names wins, so "code=a&code=b" gives "a". An empty first
            // value counts as well: "code=&code=b" is refused below.
            if (name == "code" && !code) code = std::move(value);
            if (name == "state" && !state) state = std::move(value);
        }
    }
    if (!code || !state || code->empty() || state->empty()) return std::nullopt;
    return Callback{std::move(*code), std::move(*state)};
}

// Compares without stopping at the first difference. The shorter text is padded with NULs so that
// CRYPTO_memcmp gets two buffers of one length.
bool same_text(std::string_view a, std::string_view b) {
    const std::size_t length = std::max(a.size(), b.size());
    std::string left(a);
    std::string right(b);
    left.resize(length, '\0');
    right.resize(length, '\0');
    const int bytes_differ = CRYPTO_memcmp(left.data(), right.data(), length);
    // Padding alone would make "ab" equal to "ab" followed by a NUL; their lengths 2 and 3 give 2
    // ^ 3 = 1, so they stay different.
    const std::size_t length_difference = a.size() ^ b.size();
    return (static_cast<std::size_t>(bytes_differ != 0) | length_difference) == 0;
}

Completion complete(AccountRuntime& runtime, store::Store& store, std::string_view link, std::stop_token stop) {
    auto callback = parse_callback(link);
    if (!callback) return {};
    Completion completion{true, std::nullopt};
    // Taken before the state is compared, so a link with the wrong state, or an exchange that
    // fails, also uses up the sign-in and the user has to begin again.
    const std::optional<Pending> pending = runtime.take_pending();
    if (!pending || !same_text(callback->state, pending->state)) {
        completion.error = AccountError::state_mismatch;
    } else if (auto issued = exchange_code(runtime, callback->code, pending->verifier); !issued) {
        completion.error = issued.error();
    } else {
        completion.error = store_device(runtime, store, *issued, stop);
    }
    // Also runs on success, when the empty error clears whatever an earlier attempt left behind.
    runtime.set_error(completion.error);
    return completion;
}

// Completes the sign-in and then updates the windows through host. A link that is no sign-in
// return touches no window.
Completion finish_return(AccountRuntime& runtime, store::Store& store, std::string_view link, ReturnHost& host,
                         std::stop_token stop) {
    Completion completion = complete(runtime, store, link, stop);
    if (!completion.sign_in_return) return completion;
    host.wake_sync();
    // A failure opens the settings even if they were closed, so the error can be seen; after a
    // success they are brought up only if already open.
    if (host.settings_open() || completion.error) {
        host.open_settings();
        host.state_changed();
    }
    host.show_main();
    return completion;
}

}  // namespace qs::account
