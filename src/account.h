// The device's sign-in through the browser (PKCE), its credential in the
// keyring, the stored account record, and the service's device calls: token
// exchange, session mint and device delete.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json.h"
#include "platform/signal.h"
#include "platform/url.h"

namespace qs::platform {
class Clock;
class Keyring;
}  // namespace qs::platform
namespace qs::store {
class Store;
}
namespace qs::http {
class Client;
}

namespace qs::account {

// ---------------------------------------------------------------------------
// Failure words.

enum class AccountError {
    not_available,
    rejected,
    upgrade_required,
    rate_limited,
    network,
    state_mismatch,
    keychain,
    unexpected,
};
std::string_view word(AccountError error);

// The word of a non-2xx status of the token exchange and the session mint.
AccountError post_status_error(int status);
// The outcome of a status of the device delete: none for 2xx and 401.
std::optional<AccountError> delete_status_outcome(int status);

// ---------------------------------------------------------------------------
// Records.

struct Studio {
    std::string tenantId;
    std::string studioName;
    std::string role;
    std::optional<std::string> slug;
    bool operator==(const Studio&) const = default;
};

struct Account {
    std::string email;
    std::string displayName;
    std::string deviceId;
    std::string deviceExpiresAt;
    std::vector<Studio> studios;
    bool operator==(const Account&) const = default;
};

struct Person {
    std::string email;
    std::string displayName;
};

struct IssuedDevice {
    std::string deviceCredential;
    std::string deviceId;
    std::string expiresAt;
    Person person;
    std::vector<Studio> studios;
};

struct MintedToken {
    std::string token;
    std::string expiresAt;
};

struct Minted {
    MintedToken session;
    std::vector<Studio> studios;
    std::string deviceExpiresAt;
};

// Readers: members by exact name, unlisted ones ignored, every listed one
// required with its type (a slug may be absent or null); none otherwise.
std::optional<Account> account_from_json(const json::Json& value);
std::optional<IssuedDevice> issued_device_from_json(const json::Json& value);
std::optional<Minted> minted_from_json(const json::Json& value);
// The text of the row "account" (strict: a repeated member or trailing text
// makes it unreadable).
std::optional<Account> parse_account(std::string_view text);

// Members in declared order, every one present, a missing slug as null.
json::Ordered to_json(const Studio& studio);
json::Ordered to_json(const Account& account);

// ---------------------------------------------------------------------------
// Runtime.

using RandomSource = std::function<std::expected<std::string, std::string>(std::size_t)>;

// What the account reaches outside the process; tests hand in fakes.
struct Edges {
    std::shared_ptr<platform::Keyring> keyring;
    const platform::Clock* clock = nullptr;
    // The service's base address, without a final "/".
    std::string service_base;
    // The keyring item's service attribute: the application identifier.
    std::string keyring_service;
    // The user's first preferred language tag; none when the system has none.
    std::function<std::optional<std::string>()> system_language;
    // The computer's name as the system shows it, before cleaning.
    std::function<std::string()> computer_name;
    RandomSource random;
    // Every device call as a whole, body included.
    std::chrono::milliseconds timeout{20000};
};

// The program's edges: the Secret Service keyring, the build's service base
// and application identifier, the system's computer name and random source.
Edges system_edges(const platform::Clock& clock, std::function<std::optional<std::string>()> system_language);

inline constexpr std::chrono::seconds pending_lifetime{600};
inline constexpr std::string_view keyring_account = "device-credential";

struct Pending {
    std::string verifier;
    std::string state;
    std::chrono::steady_clock::time_point started;
};

struct AccountState {
    std::optional<Account> account;
    bool pending = false;
    std::optional<AccountError> lastError;
};
// {"account": … or null, "pending": …, "lastError": word or null}, in that order.
json::Ordered to_json(const AccountState& state);

// The sign-in in progress and the last account error, each behind its own
// mutex; where both are needed, `pending` is taken first.
class AccountRuntime {
public:
    explicit AccountRuntime(Edges edges);

    AccountState snapshot(store::Store& store) const;
    // A word sets the last error; none clears it.
    void set_error(std::optional<AccountError> error);
    // The sign-out empties the sign-in in progress.
    void clear_pending();

    // Puts a new sign-in in place of any earlier one and clears the last error.
    void install_pending(Pending pending);
    // Takes the sign-in in progress out, leaving none.
    std::optional<Pending> take_pending();

    const Edges& edges() const { return edges_; }

    // Signalled by every sign-out, so that whatever holds a session of the
    // old device (the realtime sockets) lets go of it at once.
    platform::Signal signed_out;

private:
    bool valid(const Pending& pending) const;

    Edges edges_;
    mutable std::mutex pending_mutex_;
    std::optional<Pending> pending_;
    mutable std::mutex error_mutex_;
    std::optional<AccountError> last_error_;
};

// ---------------------------------------------------------------------------
// Stored account and credential.

// The row "account"; none on a store error, a missing row or text that is not
// one Account. For display only: nothing that deletes data may act on it.
std::optional<Account> read_account(store::Store& store);
// The same, telling a store error apart from "signed out": whatever deletes
// data when signed out uses this one.
std::expected<std::optional<Account>, std::string> read_account_checked(store::Store& store);
// Inserts or replaces the row; "unexpected" when the store refuses.
std::expected<void, AccountError> write_account(store::Store& store, const Account& account);
// Deletes the keyring item, then the row, every failure ignored; then
// signals `signed_out`.
void forget(AccountRuntime& runtime, store::Store& store);

// Who reads the credential. Background work never shows the keyring's unlock
// prompt: a locked keyring is "keychain" at once. A user's own action may ask
// to unlock, for as long as its stop token allows.
enum class Asker { background, user };
// The credential; none when there is no item; "keychain" on any keyring failure.
std::expected<std::optional<std::string>, AccountError> read_credential(const AccountRuntime& runtime,
                                                                        Asker asker = Asker::background,
                                                                        std::stop_token stop = {});

// The client of the device calls: the program's user agent.
http::Client client();
// The build's service base address, without a final "/".
std::string api_url();
// "pl" when the tag begins with "pl" in any case, else "en" (also for none).
std::string_view language(const std::optional<std::string>& system_tag);

// ---------------------------------------------------------------------------
// Device calls.

// POSTs `body` (written compactly, keys sorted) to the service base plus
// `path` and answers the `data` member of the answer's envelope.
std::expected<json::Json, AccountError> post_json(const AccountRuntime& runtime, std::string_view path,
                                                  const json::Json& body,
                                                  const std::optional<std::string>& bearer);

// The token exchange alone: stores nothing.
std::expected<IssuedDevice, AccountError> exchange_code(const AccountRuntime& runtime, std::string_view code,
                                                        std::string_view verifier);

// Mints a studio session from the stored credential and refreshes the stored
// account's studios and device expiry. Never touches the keyring beyond
// reading it. Its caller holds the minting lock and handles "rejected".
std::expected<MintedToken, AccountError> mint_session(const AccountRuntime& runtime, store::Store& store,
                                                      std::string_view tenant_id);

// Withdraws the device at the service, then signs it out locally whatever
// the service said, drops any sign-in in progress and records the outcome as
// the last error (none on success). Answers that outcome.
std::optional<AccountError> disconnect(AccountRuntime& runtime, store::Store& store, std::stop_token stop = {});

// ---------------------------------------------------------------------------
// Browser sign-in.

// n random bytes (asked for at most 256 at a time) in base64url without padding.
std::expected<std::string, AccountError> random_base64url(std::size_t n, const RandomSource& random);

// Control characters out, white space trimmed, at most 80 characters, trimmed
// again; "Computer" when nothing is left.
std::string device_name(std::string_view raw);

// The browser address: the studio web address with the path
// "/device/authorize", no fragment, and the query challenge, state, name,
// platform in that order.
std::string authorize_url(const platform::Url& studio_url, std::string_view challenge, std::string_view state,
                          std::string_view name);

// Starts a new sign-in and answers the address to open in the browser.
std::expected<std::string, AccountError> begin(AccountRuntime& runtime, const platform::Url& studio_url);

struct Callback {
    std::string code;
    std::string state;
};
// "quillaron-studio://auth?…" with non-empty `code` and `state` (the first of
// each); none for anything else.
std::optional<Callback> parse_callback(std::string_view url);

// The same time wherever two texts differ.
bool same_text(std::string_view a, std::string_view b);

struct Completion {
    bool sign_in_return = false;       // false: the link was something else; nothing happened
    std::optional<AccountError> error;  // none: signed in
};

// Checks a return link against the sign-in in progress (using it up),
// exchanges the code, stores the credential and the account, and records the
// outcome as the last error.
Completion complete(AccountRuntime& runtime, store::Store& store, std::string_view link, std::stop_token stop = {});

// What the completion asks of the desktop around it.
class ReturnHost {
public:
    virtual ~ReturnHost() = default;
    virtual void wake_sync() = 0;
    virtual bool settings_open() = 0;
    virtual void open_settings() = 0;
    // "desktop-state-changed" to the settings window.
    virtual void state_changed() = 0;
    virtual void show_main() = 0;
};

// The completion task of one return link: `complete`, then, for a sign-in
// return whatever its outcome, wakes the sync loop, opens the settings window
// when it is open or the outcome is a failure and tells it, and shows the main
// window.
Completion finish_return(AccountRuntime& runtime, store::Store& store, std::string_view link, ReturnHost& host,
                         std::stop_token stop = {});

}  // namespace qs::account
