// Generic secrets of the user's keyring, one item per (service, account).
#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace qs::platform {

class Keyring {
public:
    virtual ~Keyring() = default;

    // The item's secret; none only when no such item exists. A locked item,
    // or no keyring service at all, is an error: a caller that took it for
    // "missing" would sign the device out. Never asks the user to unlock, so
    // it never waits on a person.
    virtual std::expected<std::optional<std::string>, std::string> read(
        std::string_view service, std::string_view account) = 0;
    // The same, but a locked item may be unlocked by asking the user; the
    // question is withdrawn and the read fails as soon as `stop` is requested.
    virtual std::expected<std::optional<std::string>, std::string> read_unlocking(
        std::string_view service, std::string_view account, std::stop_token stop) = 0;
    // Creates the item or replaces its secret.
    virtual std::expected<void, std::string> write(
        std::string_view service, std::string_view account, std::string_view secret) = 0;
    // Deleting an item that does not exist succeeds.
    virtual std::expected<void, std::string> remove(std::string_view service, std::string_view account) = 0;
};

// The Secret Service (gnome-keyring, KWallet, KeePassXC …) through libsecret.
// Items carry the attributes "service" and "account" and go to the default collection.
class SecretServiceKeyring final : public Keyring {
public:
    std::expected<std::optional<std::string>, std::string> read(
        std::string_view service, std::string_view account) override;
    std::expected<std::optional<std::string>, std::string> read_unlocking(
        std::string_view service, std::string_view account, std::stop_token stop) override;
    std::expected<void, std::string> write(
        std::string_view service, std::string_view account, std::string_view secret) override;
    std::expected<void, std::string> remove(std::string_view service, std::string_view account) override;
};

// In memory, for tests; `set_failing` makes every call fail as a locked keyring does.
class MemoryKeyring final : public Keyring {
public:
    std::expected<std::optional<std::string>, std::string> read(
        std::string_view service, std::string_view account) override;
    // As `read`: a memory keyring has no prompt.
    std::expected<std::optional<std::string>, std::string> read_unlocking(
        std::string_view service, std::string_view account, std::stop_token stop) override;
    std::expected<void, std::string> write(
        std::string_view service, std::string_view account, std::string_view secret) override;
    std::expected<void, std::string> remove(std::string_view service, std::string_view account) override;

    // Which calls fail: none, writes only, every call, or every write and
    // removal after the next write (an item that cannot be put back).
    enum class Failing { none, writes, all, after_one_write };
    void set_failing(Failing failing);
    // Counts successful and failed calls of each kind, to show what was touched.
    struct Calls {
        int reads = 0;
        int writes = 0;
        int removes = 0;
    };
    Calls calls() const;
    // Looks without counting.
    std::optional<std::string> peek(std::string_view service, std::string_view account) const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
    Failing failing_ = Failing::none;
    bool one_write_done_ = false;
    Calls calls_;
};

}  // namespace qs::platform
