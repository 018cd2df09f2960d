// The catalog: the program's one writing SQLite connection to
// "catalog.sqlite", behind one mutex, with its schema migrations and the
// key-value rows of `settings`; and connections that only read, beside it.
//
// Every write, and every read that must see a write of its own caller not yet
// committed, goes through `Store::with` on the one writing connection under
// the store mutex: there is still a single writer. A read that needs only what
// is committed goes through `Store::read` on a reading connection of its own
// (WAL lets it read while the writer writes): it never waits for the store
// mutex, so the pages' reads do not queue behind a long write.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/signal.h"
#include "platform/sqlite.h"

namespace qs::store {

using sqlite::Connection;

// The schema version this build brings every catalog to: one per script.
inline constexpr std::int64_t schema_target = 9;

// The migration scripts, in order: script n takes a catalog from version n-1
// to n. Each is a batch of statements with comments.
extern const std::array<std::string_view, schema_target> MIGRATIONS;

inline constexpr std::string_view poisoned_text = "catalog lock poisoned";

// The message text of a database error, exactly as the database gave it.
std::string text(const sqlite::Error& error);

// A body's result with its error given as text.
template <class T>
std::expected<T, std::string> with_text(sqlite::Result<T>&& result) {
  if (!result) return std::unexpected(text(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::expected<T, std::string>(std::in_place, std::move(*result));
  }
}

// "BEGIN DEFERRED" … "COMMIT" around statements that must take effect
// together; on an error (or a throw) it rolls back and keeps nothing.
using sqlite::transaction;

// How a transaction's commit waits for the disk, by what it writes. The
// mirror's answers, its media index, the sync state and the cache index can be
// fetched again, and an upload worker's progress on a queued item is redone by
// its next attempt, so their commits skip the disk sync (WAL with synchronous
// NORMAL: a crash of the program loses nothing, a power cut can undo the last
// of them, which the next pass redoes, and never corrupts the file).
// Everything else, and every statement outside `transaction` below, is the
// user's own work (journal operations, the account, settings, the rows that
// queue uploads) and is synced at each commit (synchronous FULL, the
// connection's setting); such a commit also makes every earlier one durable.
enum class Durability { users_work, refetchable };

// `sqlite::transaction` committed as `durability` says; the connection is back
// to FULL afterwards, on every path.
template <class F>
  requires std::invocable<F&, Connection&>
auto transaction(Connection& conn, Durability durability, F&& body) -> std::invoke_result_t<F&, Connection&>;

// The upsert of one `settings` row on a connection already held (inside
// `Store::with`); `Store::kv_set` runs the same statement.
sqlite::Result<void> upsert_setting(Connection& conn, std::string_view key, std::string_view value);
// The value of a `settings` row on a connection already held; `Store::kv_get`
// runs the same read.
sqlite::Result<std::optional<std::string>> setting(Connection& conn, std::string_view key);
// `setting`, kept until the connection next writes to `settings`: for the
// rows that every request of the page reads.
sqlite::Result<std::optional<std::string>> kept_setting(Connection& conn, std::string_view key);

template <class R>
struct is_db_result : std::false_type {};
template <class T>
struct is_db_result<std::expected<T, sqlite::Error>> : std::true_type {};

class Store {
 public:
  // Opens (creating when missing) and migrates the catalog; refuses a catalog
  // written by a newer build.
  static std::expected<Store, std::string> open(const std::filesystem::path& file);

  Store(Store&&) noexcept = default;

  // What a commit tells the checkpointer (used under the store lock).
  struct Log {
    platform::Signal long_log;
    int copy_inline_at = 0;
  };
  Store& operator=(Store&&) noexcept = default;
  ~Store();

  // Runs `body(Connection&)` under the store mutex. The body returns
  // std::expected<T, sqlite::Error>; the result is its value or the error's
  // text. No transaction is opened here (use `transaction` inside the body).
  // Statements must not outlive the body, and the body must not call the
  // store again (the mutex is not re-entrant). A body that throws is never
  // rethrown: its open transaction is rolled back, the store is poisoned, and
  // this and every later call answers "catalog lock poisoned".
  template <class F>
    requires std::invocable<F&, Connection&> && is_db_result<std::invoke_result_t<F&, Connection&>>::value
  auto with(F&& body) -> std::expected<typename std::invoke_result_t<F&, Connection&>::value_type, std::string>;

  // Runs `body(Connection&)` on a reading connection, inside one read
  // transaction: the body sees the catalog as it was last committed (all of a
  // transaction or nothing of it, and everything committed before this call
  // began), never a writer's uncommitted work, and never waits for the store
  // mutex. The body must only read (the connection refuses writes), must not
  // call the store again, and its statements must not outlive it. The result,
  // errors and poisoning are those of `with`.
  template <class F>
    requires std::invocable<F&, Connection&> && is_db_result<std::invoke_result_t<F&, Connection&>>::value
  auto read(F&& body) -> std::expected<typename std::invoke_result_t<F&, Connection&>::value_type, std::string>;

  // The value of a `settings` row; none when the key has no row.
  std::expected<std::optional<std::string>, std::string> kv_get(std::string_view key);
  // Inserts the row or replaces its value.
  std::expected<void, std::string> kv_set(std::string_view key, std::string_view value);
  // Deleting a key without a row succeeds.
  std::expected<void, std::string> kv_delete(std::string_view key);
  // The catalog's `PRAGMA user_version`.
  std::expected<std::int64_t, std::string> schema_version();

  // For a caller that writes in many short holds of the lock: returns once
  // every caller that was waiting for the lock has had it (at most `limit`
  // later). The mutex is not fair, and a thread that takes it again at once
  // would otherwise keep the others waiting across all of its holds.
  void let_waiting_in(std::chrono::milliseconds limit = std::chrono::milliseconds(100));
  // How many callers are waiting for the lock now.
  std::uint64_t waiting() const { return inner_->waiting.load(); }

 private:
  // A reading connection lent to one `read` at a time.
  struct Reader {
    Connection conn;
  };
  struct Readers {
    std::mutex mutex;
    std::condition_variable freed;
    std::vector<std::unique_ptr<Reader>> idle;
    std::size_t opened = 0;
    // What the writer had written when it last let go of the store mutex:
    // kept reads on the readers go stale with it.
    std::shared_ptr<const sqlite::Connection::WriteTotals> written;
    const std::uint64_t serial = sqlite::Connection::fresh_serial();
  };
  // A reader taken for one `read`, given back (its transaction ended) when
  // this ends.
  class Lease {
   public:
    Lease(Store& store, Reader* reader) : store_(store), reader_(reader) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    Connection& conn() { return reader_->conn; }
    // Ends the read transaction; false when it could not be ended.
    sqlite::Result<void> finish();

   private:
    Store& store_;
    Reader* reader_;
  };
  std::expected<std::unique_ptr<Lease>, std::string> lease();
  void give_back(Reader* reader) noexcept;
  // Under the mutex, after a body: tells the readers what the writer wrote.
  void publish_writes_locked();

  struct Inner {
    Inner(Connection c, std::filesystem::path f) : conn(std::move(c)), file(std::move(f)) {}
    ~Inner();
    std::mutex mutex;
    std::atomic<std::uint64_t> waiting{0};  // callers asking for the mutex
    std::atomic<std::uint64_t> entered{0};  // times it was taken
    std::atomic<bool> poisoned{false};  // never cleared while the process runs
    Connection conn;
    std::uint64_t published = 0;  // the writer's `all_writes` when last published
    Readers readers;
    std::filesystem::path file;
    // Copies the log into the catalog file on a connection of its own, so
    // that no caller holding the store lock waits for that copy and its disk
    // sync. Woken by a commit that leaves the log long.
    Log log;
    std::jthread checkpointer;
  };
  explicit Store(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
  // Under the mutex, after a body threw: undo its transaction and poison.
  void abandon_locked() noexcept;

  std::unique_ptr<Inner> inner_;
};

template <class F>
  requires std::invocable<F&, Connection&> && is_db_result<std::invoke_result_t<F&, Connection&>>::value
auto Store::with(F&& body) -> std::expected<typename std::invoke_result_t<F&, Connection&>::value_type, std::string> {
  inner_->waiting.fetch_add(1);
  std::lock_guard lock(inner_->mutex);
  inner_->waiting.fetch_sub(1);
  inner_->entered.fetch_add(1);
  if (inner_->poisoned.load()) return std::unexpected(std::string(poisoned_text));
  try {
    auto result = std::invoke(body, inner_->conn);
    publish_writes_locked();
    // The message is taken here, while the lock is still held.
    return with_text(std::move(result));
  } catch (...) {
    abandon_locked();
    return std::unexpected(std::string(poisoned_text));
  }
}

template <class F>
  requires std::invocable<F&, Connection&> && is_db_result<std::invoke_result_t<F&, Connection&>>::value
auto Store::read(F&& body) -> std::expected<typename std::invoke_result_t<F&, Connection&>::value_type, std::string> {
  if (inner_->poisoned.load()) return std::unexpected(std::string(poisoned_text));
  auto lease = this->lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  try {
    auto result = std::invoke(body, (*lease)->conn());
    auto ended = (*lease)->finish();
    if (result && !ended) return std::unexpected(text(ended.error()));
    return with_text(std::move(result));
  } catch (...) {
    // As under the mutex: a body that throws leaves the store unusable.
    inner_->poisoned.store(true);
    return std::unexpected(std::string(poisoned_text));
  }
}

sqlite::Result<void> set_durability(Connection& conn, Durability durability);

template <class F>
  requires std::invocable<F&, Connection&>
auto transaction(Connection& conn, Durability durability, F&& body) -> std::invoke_result_t<F&, Connection&> {
  using R = std::invoke_result_t<F&, Connection&>;
  if (durability == Durability::users_work) return sqlite::transaction(conn, body);
  if (auto set = set_durability(conn, durability); !set) return R(std::unexpect, std::move(set.error()));
  struct Restore {
    Connection& conn;
    ~Restore() { (void)set_durability(conn, Durability::users_work); }
  } restore{conn};
  return sqlite::transaction(conn, body);
}

// `Store::with` around `transaction(conn, durability, body)`.
template <class F>
auto write(Store& store, Durability durability, F&& body) {
  return store.with([&](Connection& conn) { return transaction(conn, durability, body); });
}

}  // namespace qs::store
