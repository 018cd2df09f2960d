#include "store.h"

#include <sqlite3.h>

#include <optional>

#include "store_migrations.h"

namespace qs::store {

static_assert(generated::migration_scripts.size() == schema_target,
              "one migration script per schema version: src/store_migrations");

const std::array<std::string_view, schema_target> MIGRATIONS = generated::migration_scripts;

std::string text(const sqlite::Error& error) { return error.message; }

namespace {

using sqlite::Result;

Result<std::int64_t> read_user_version(Connection& conn) {
  auto stmt = conn.cached("PRAGMA user_version");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(sqlite::Error{SQLITE_ERROR, "Query returned no rows"});
  return stmt->column_int64(0);
}

Result<void> migrate(Connection& conn, std::size_t index) {
  return sqlite::transaction(conn, [&](Connection& c) -> Result<void> {
    if (auto ran = c.exec(MIGRATIONS[index]); !ran) return ran;
    return c.exec("PRAGMA user_version = " + std::to_string(index + 1));
  });
}

// Pages in the log past which a commit wakes the checkpointer (SQLite's own
// automatic checkpoint, which runs inside the commit, is turned off).
constexpr int long_log_pages = 1000;

int on_commit(void* inner, sqlite3* db, const char*, int pages) {
  auto& log = *static_cast<Store::Log*>(inner);
  if (pages >= long_log_pages) log.long_log.notify();
  // A log the checkpointer never gets to finish (writes without a pause) is
  // copied here as well, as SQLite itself would, rather than grow without
  // end: at 16 times the length, then at each doubling, so that a caller's
  // commit rarely waits for it.
  if (pages < 16 * long_log_pages) {
    log.copy_inline_at = 16 * long_log_pages;
  } else if (pages >= log.copy_inline_at) {
    log.copy_inline_at = 2 * pages;
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

// Runs until stopped: a passive checkpoint each time the log grew long. It
// never blocks the store's connection; frames written meanwhile wait for the
// next round.
void checkpoint_forever(const std::filesystem::path& file, platform::Signal& log_long, std::stop_token stop) {
  std::optional<Connection> conn;
  while (log_long.wait(stop)) {
    if (!conn) {
      auto opened = Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
      // A connection finds the log only once it has read the catalog.
      if (!opened || !opened->exec("SELECT count(*) FROM sqlite_master")) continue;  // again on the next wake-up
      conn.emplace(std::move(*opened));
    }
    sqlite3_wal_checkpoint_v2(conn->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
}

// Readers opened at most: the page's requests arrive a few at a time, and a
// caller beyond these waits for one to be given back.
constexpr std::size_t max_readers = 8;

std::string newer_schema_text(std::uint64_t found) {
  return "catalog schema " + std::to_string(found) + " is newer than this build supports (" +
         std::to_string(schema_target) + ")";
}

}  // namespace

std::expected<Store, std::string> Store::open(const std::filesystem::path& file) {
  // SQLite's own connection mutex is off: the store's mutex serialises every use.
  auto opened = Connection::open(
      file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!opened) return std::unexpected(text(opened.error()));
  Connection conn = std::move(*opened);
  conn.set_busy_timeout(5000);

  // Returning early drops `conn`, which closes the connection before the text goes out.
  if (auto wal = conn.exec("PRAGMA journal_mode = WAL"); !wal) return std::unexpected(text(wal.error()));
  if (auto full = set_durability(conn, Durability::users_work); !full) return std::unexpected(text(full.error()));
  // A page cache that holds the pages one batch of the mirror or one page of
  // the change feed touches (SQLite's default is 2 MiB): a smaller one spills
  // dirty pages into the log and reads them back within one transaction.
  if (auto cache = conn.exec("PRAGMA cache_size = -65536"); !cache) return std::unexpected(text(cache.error()));
  if (auto fk = conn.exec("PRAGMA foreign_keys = ON"); !fk) return std::unexpected(text(fk.error()));
  auto version = read_user_version(conn);
  if (!version) return std::unexpected(text(version.error()));

  // A negative stored version (never written by this program) reads as a huge
  // unsigned number and is refused like any newer schema.
  auto found = static_cast<std::uint64_t>(*version);
  if (found > static_cast<std::uint64_t>(schema_target)) return std::unexpected(newer_schema_text(found));

  for (auto index = static_cast<std::size_t>(found); index < MIGRATIONS.size(); ++index) {
    if (auto step = migrate(conn, index); !step) return std::unexpected(text(step.error()));
  }

  auto inner = std::make_unique<Inner>(std::move(conn), file);
  // Every write is counted, so that values kept for reads on the readers go
  // stale with it.
  inner->conn.count_writes();
  if (auto manual = inner->conn.exec("PRAGMA wal_autocheckpoint = 0"); !manual) {
    return std::unexpected(text(manual.error()));
  }
  sqlite3_wal_hook(inner->conn.handle(), on_commit, &inner->log);
  inner->checkpointer = std::jthread([file, signal = &inner->log.long_log](std::stop_token stop) {
    checkpoint_forever(file, *signal, stop);
  });
  return Store(std::move(inner));
}

Store::~Store() = default;

Store::Inner::~Inner() {
  checkpointer.request_stop();
  if (checkpointer.joinable()) checkpointer.join();
  sqlite3_wal_hook(conn.handle(), nullptr, nullptr);
}

sqlite::Result<void> set_durability(Connection& conn, Durability durability) {
  return conn.run(durability == Durability::refetchable ? "PRAGMA synchronous = NORMAL" : "PRAGMA synchronous = FULL");
}

void Store::abandon_locked() noexcept {
  inner_->conn.rollback_if_open();
  inner_->poisoned.store(true);
}

void Store::publish_writes_locked() {
  const std::uint64_t all = inner_->conn.all_writes();
  if (all == inner_->published) return;
  auto totals = std::make_shared<const Connection::WriteTotals>(inner_->conn.write_totals());
  inner_->published = all;
  std::lock_guard lock(inner_->readers.mutex);
  inner_->readers.written = std::move(totals);
}

std::expected<std::unique_ptr<Store::Lease>, std::string> Store::lease() {
  Readers& readers = inner_->readers;
  std::unique_ptr<Reader> taken;
  std::shared_ptr<const Connection::WriteTotals> written;
  {
    std::unique_lock lock(readers.mutex);
    readers.freed.wait(lock, [&] { return !readers.idle.empty() || readers.opened < max_readers; });
    if (!readers.idle.empty()) {
      taken = std::move(readers.idle.back());
      readers.idle.pop_back();
    } else {
      ++readers.opened;
    }
    // Taken before the read begins: the read sees at least these writes.
    written = readers.written;
  }
  if (!taken) {
    auto opened = Connection::open(inner_->file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    sqlite::Result<void> ready = opened ? opened->exec("PRAGMA query_only = ON") : std::unexpected(opened.error());
    if (!ready) {
      std::lock_guard lock(readers.mutex);
      --readers.opened;
      readers.freed.notify_one();
      return std::unexpected(text(ready.error()));
    }
    opened->set_busy_timeout(5000);
    taken = std::make_unique<Reader>(Reader{std::move(*opened)});
  }
  taken->conn.follow(written ? std::move(written) : std::make_shared<const Connection::WriteTotals>(),
                     readers.serial);
  Reader* reader = taken.release();
  auto lease = std::make_unique<Lease>(*this, reader);
  if (auto begun = reader->conn.run("BEGIN"); !begun) return std::unexpected(text(begun.error()));
  return lease;
}

void Store::give_back(Reader* reader) noexcept {
  Readers& readers = inner_->readers;
  {
    std::lock_guard lock(readers.mutex);
    readers.idle.emplace_back(reader);
  }
  readers.freed.notify_one();
}

sqlite::Result<void> Store::Lease::finish() {
  if (!reader_->conn.in_transaction()) return {};
  auto ended = reader_->conn.run("COMMIT");
  if (!ended) reader_->conn.rollback_if_open();
  return ended;
}

Store::Lease::~Lease() {
  reader_->conn.rollback_if_open();
  store_.give_back(reader_);
}

std::expected<std::optional<std::string>, std::string> Store::kv_get(std::string_view key) {
  return read([&](Connection& conn) { return setting(conn, key); });
}

sqlite::Result<std::optional<std::string>> setting(Connection& conn, std::string_view key) {
  auto stmt = conn.cached("SELECT value FROM settings WHERE key = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind(1, key);
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  return stmt->column_text(0);
}

sqlite::Result<std::optional<std::string>> kept_setting(Connection& conn, std::string_view key) {
  static sqlite::KeptRead<std::optional<std::string>> kept("settings");
  return kept.get(conn, key, [&](Connection& c) { return setting(c, key); });
}

sqlite::Result<void> upsert_setting(Connection& conn, std::string_view key, std::string_view value) {
  auto stmt = conn.cached(
      "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind(1, key).bind(2, value);
  return stmt->run();
}

std::expected<void, std::string> Store::kv_set(std::string_view key, std::string_view value) {
  return with([&](Connection& conn) { return upsert_setting(conn, key, value); });
}

std::expected<void, std::string> Store::kv_delete(std::string_view key) {
  return with([&](Connection& conn) -> Result<void> {
    auto stmt = conn.cached("DELETE FROM settings WHERE key = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, key);
    return stmt->run();
  });
}

void Store::let_waiting_in(std::chrono::milliseconds limit) {
  const std::uint64_t waiting = inner_->waiting.load();
  if (waiting == 0) return;
  const std::uint64_t target = inner_->entered.load() + waiting;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (inner_->entered.load() < target && inner_->waiting.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
}

std::expected<std::int64_t, std::string> Store::schema_version() {
  return read([](Connection& conn) { return read_user_version(conn); });
}

}  // namespace qs::store
