#include "store.h"

#include <sqlite3.h>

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

  return Store(std::make_unique<Inner>(std::move(conn)));
}

Store::~Store() = default;

sqlite::Result<void> set_durability(Connection& conn, Durability durability) {
  return conn.exec(durability == Durability::refetchable ? "PRAGMA synchronous = NORMAL" : "PRAGMA synchronous = FULL");
}

void Store::abandon_locked() noexcept {
  inner_->conn.rollback_if_open();
  inner_->poisoned = true;
}

std::expected<std::optional<std::string>, std::string> Store::kv_get(std::string_view key) {
  return with([&](Connection& conn) -> Result<std::optional<std::string>> {
    auto stmt = conn.cached("SELECT value FROM settings WHERE key = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, key);
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::nullopt;
    return stmt->column_text(0);
  });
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

std::expected<std::int64_t, std::string> Store::schema_version() {
  return with([](Connection& conn) { return read_user_version(conn); });
}

}  // namespace qs::store
