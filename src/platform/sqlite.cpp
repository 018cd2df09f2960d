/*
 * Wraps SQLite connections and statements in owning types that report failures as values. A
 * `Statement` either owns its handle or borrows it from the connection's `StatementCache`, and its
 * release finalises or hands back accordingly. Bind errors are held until `step`, so binds can be
 * chained without checks. A connection can also count row changes per table through SQLite's
 * hooks, or follow totals handed to it instead. `close` must drop the cached statements and unhook
 * the counters before the database handle goes.
 */
#include "platform/sqlite.h"

// The pre-update hook counts the rows written per table; the system library
// is built with it.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include <sqlite3.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qs::sqlite {

// One cached statement. The cache owns it and a borrowing `Statement` points to it, so it lives on
// the heap: its address stays put when the map grows.
struct CacheSlot {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
  std::uint64_t last_use = 0;
};

namespace {

// Hot statements are few; past this many the least recently used idle one goes.
constexpr std::size_t cache_capacity = 48;

// Together with `std::equal_to<>` this allows lookups by string_view without building a
// std::string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// `db` may be null when opening failed for lack of memory. Callers fetch the message before they
// finalise or close, because the text belongs to the connection and later calls may replace it.
Error error_from(sqlite3* db, int rc) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error{rc, message != nullptr ? message : sqlite3_errstr(rc)};
}

// Compiles the first statement of the text only; `exec` is the one that goes through a batch.
Result<sqlite3_stmt*> prepare_raw(sqlite3* db, std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(Error{SQLITE_TOOBIG, "statement too long"});
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    Error error = error_from(db, rc);
    sqlite3_finalize(stmt);
    return std::unexpected(std::move(error));
  }
  // Blank text or a lone comment compiles without error to a null statement. Making that an error
  // means a success here carries a usable handle.
  if (stmt == nullptr) return std::unexpected(Error{SQLITE_MISUSE, "statement is empty"});
  return stmt;
}

}  // namespace

// Prepared statements keyed by their exact text. The destructor finalises borrowed ones as well,
// so a `Statement` from the cache must not outlive the connection's cache.
class StatementCache {
 public:
  ~StatementCache() {
    for (auto& [sql, slot] : slots_) sqlite3_finalize(slot->stmt);
  }

  // A free cached statement for this text, or none when the text is cached but
  // already borrowed (a nested use) or the cache is full of borrowed ones.
  Result<std::optional<Statement>> take(sqlite3* db, std::string_view sql, auto make) {
    auto found = slots_.find(sql);
    if (found != slots_.end()) {
      CacheSlot& slot = *found->second;
      if (slot.in_use) return std::optional<Statement>();
      slot.in_use = true;
      slot.last_use = ++tick_;
      return std::optional<Statement>(make(slot.stmt, &slot));
    }
    // Making room comes before compiling, so a text that then fails to compile may still have cost
    // an idle entry.
    if (slots_.size() >= cache_capacity && !evict_one()) return std::optional<Statement>();
    auto stmt = prepare_raw(db, sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    // The slot starts out borrowed, and the raw pointer is taken before ownership moves into the
    // map.
    auto slot = std::make_unique<CacheSlot>(CacheSlot{*stmt, true, ++tick_});
    CacheSlot* raw = slot.get();
    slots_.emplace(std::string(sql), std::move(slot));
    return std::optional<Statement>(make(raw->stmt, raw));
  }

 private:
  // Scans all slots for the lowest `last_use` among the idle ones. With ticks 5 (borrowed), 7 and
  // 9, the one at 7 goes. A borrowed statement is skipped because its user still holds the handle.
  bool evict_one() {
    auto oldest = slots_.end();
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (it->second->in_use) continue;
      if (oldest == slots_.end() || it->second->last_use < oldest->second->last_use) oldest = it;
    }
    if (oldest == slots_.end()) return false;
    sqlite3_finalize(oldest->second->stmt);
    slots_.erase(oldest);
    return true;
  }

  std::unordered_map<std::string, std::unique_ptr<CacheSlot>, TextHash, std::equal_to<>> slots_;
  std::uint64_t tick_ = 0;
};

// ---------------------------------------------------------------------------
// Statement

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      slot_(std::exchange(other.slot_, nullptr)),
      bind_error_(std::exchange(other.bind_error_, 0)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far must be finalised or returned first, or its handle would leak or
    // its slot stay borrowed.
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    slot_ = std::exchange(other.slot_, nullptr);
    bind_error_ = std::exchange(other.bind_error_, 0);
  }
  return *this;
}

Statement::~Statement() { release(); }

// A cached statement is reset, which ends a half-read query and the locks it holds, and loses its
// bindings, so that the next borrower does not inherit old values. One without a slot is owned and
// finalised. Calling this again does nothing.
void Statement::release() noexcept {
  if (stmt_ == nullptr) return;
  if (slot_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    slot_->in_use = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  slot_ = nullptr;
  bind_error_ = 0;
}

// The first failure is kept, as later ones would hide it; `step` then refuses to run with a
// parameter missing.
void Statement::keep_bind_result(int rc) {
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
}

Error Statement::error_of(int rc) const { return error_from(sqlite3_db_handle(stmt_), rc); }

Statement& Statement::bind_int64(int index, std::int64_t value) {
  keep_bind_result(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  keep_bind_result(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go away before the step.
// A view whose data pointer is null binds NULL, not an empty text.
Statement& Statement::bind(int index, std::string_view text) {
  keep_bind_result(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, Blob blob) {
  keep_bind_result(sqlite3_bind_blob64(stmt_, index, blob.bytes.data(), blob.bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
  keep_bind_result(sqlite3_bind_null(stmt_, index));
  return *this;
}

Result<bool> Statement::step() {
  // The text comes from the code alone, because the connection's own message may by now tell of
  // another call.
  if (bind_error_ != 0) return std::unexpected(Error{bind_error_, sqlite3_errstr(bind_error_)});
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(rc));
}

// Steps to the end and discards any rows, so statements that return rows can be run for their
// effect.
Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

// Makes the statement ready to step again. Bindings stay, and so does a kept bind error.
void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::column_is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

int Statement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

// The view points into SQLite's memory and holds until the next step, reset or release, or until
// the column is converted to another type. The length is asked for after the text, since fetching
// a number as text converts it first. NULL gives an empty view; use the optional getters to tell
// the two apart.
std::string_view Statement::column_view(int column) const {
  const void* data = sqlite3_column_type(stmt_, column) == SQLITE_BLOB
                         ? sqlite3_column_blob(stmt_, column)
                         : static_cast<const void*>(sqlite3_column_text(stmt_, column));
  if (data == nullptr) return {};
  return {static_cast<const char*>(data), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_text(column);
}

std::optional<std::int64_t> Statement::column_optional_int64(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_int64(column);
}

// ---------------------------------------------------------------------------
// Connection

struct WriteCounts {
  // The count of one table and, when a column is watched, the distinct texts written to it since
  // they were last taken.
  struct Table {
    std::string name;
    std::uint64_t count = 0;
    int column = -1;  // the watched column, -1 when none
    std::size_t limit = 0;
    std::unordered_set<std::string, TextHash, std::equal_to<>> values;
    bool overflowed = false;

    // Keeps at most `limit` distinct texts. With a limit of 2, "a", "b", "a" are kept as two; "c"
    // then empties the set and marks it overflowed, and nothing more is gathered until
    // `take_touched`. Values that are not text are passed over.
    void keep(sqlite3_value* value) {
      if (overflowed || value == nullptr || sqlite3_value_type(value) != SQLITE_TEXT) return;
      const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
      const std::string_view view(text, static_cast<std::size_t>(sqlite3_value_bytes(value)));
      if (values.contains(view)) return;
      if (values.size() >= limit) {
        overflowed = true;
        values.clear();
        return;
      }
      values.emplace(view);
    }
  };
  // Few tables: a list compared by name is the quickest lookup, and rows
  // mostly come in runs of one table.
  std::vector<Table> tables;
  // The table of the latest row. An index, because growing the vector would leave a pointer
  // dangling.
  std::size_t last = 0;
  std::uint64_t all = 0;

  Table* find(std::string_view name) {
    for (auto& table : tables) {
      if (table.name == name) return &table;
    }
    return nullptr;
  }

  // Finds or adds the entry for a table, trying the latest one first. The reference holds only
  // until another table is added.
  Table& counted(const char* name) {
    if (last < tables.size() && tables[last].name == name) return tables[last];
    for (std::size_t i = 0; i < tables.size(); ++i) {
      if (tables[i].name == name) {
        last = i;
        return tables[i];
      }
    }
    tables.emplace_back();
    tables.back().name = name;
    last = tables.size() - 1;
    return tables.back();
  }

  // Counts never go down. A rollback changes rows back without telling which, so every known table
  // goes up by one, and a reader comparing with an earlier count sees that something changed.
  static void rolled_back(void* self) {
    auto& counts = *static_cast<WriteCounts*>(self);
    for (auto& table : counts.tables) ++table.count;
    ++counts.all;
  }

  static void hook(void* self, sqlite3* db, int op, const char* database, const char* name, sqlite3_int64,
                   sqlite3_int64) {
    // Writes to temporary or attached databases are not counted.
    if (std::strcmp(database, "main") != 0) return;
    auto& counts = *static_cast<WriteCounts*>(self);
    Table* table = &counts.counted(name);
    ++table->count;
    ++counts.all;
    if (table->column < 0) return;
    sqlite3_value* value = nullptr;
    // An insert has no old row and a delete no new one, so each value is asked for only where it
    // exists. An update that turns "x" into "y" keeps both.
    if (op != SQLITE_INSERT && sqlite3_preupdate_old(db, table->column, &value) == SQLITE_OK) table->keep(value);
    value = nullptr;
    if (op != SQLITE_DELETE && sqlite3_preupdate_new(db, table->column, &value) == SQLITE_OK) table->keep(value);
  }
};

namespace {
// Shared by all connections and starting at 1, so a live serial differs from the 0 left in a
// moved-from connection.
std::atomic<std::uint64_t> next_serial{1};
}

Connection::Connection(sqlite3* db)
    : db_(db), cache_(std::make_unique<StatementCache>()), serial_(next_serial.fetch_add(1)) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      writes_(std::move(other.writes_)),
      serial_(std::exchange(other.serial_, 0)),
      followed_(std::move(other.followed_)),
      followed_serial_(std::exchange(other.followed_serial_, 0)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Unhooks and closes the old database while its counters still exist; the assignment to
    // `writes_` below frees them. The hooks of the incoming connection stay valid, since their
    // counters are on the heap and do not move.
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    writes_ = std::move(other.writes_);
    serial_ = std::exchange(other.serial_, 0);
    followed_ = std::move(other.followed_);
    followed_serial_ = std::exchange(other.followed_serial_, 0);
  }
  return *this;
}

// Repeated calls keep the counters already there. SQLite holds a raw pointer to them, so they must
// live until `close` removes the hooks.
void Connection::count_writes() {
  if (followed_ || writes_) return;  // a follower's writer counts
  writes_ = std::make_unique<WriteCounts>();
  sqlite3_preupdate_hook(db_, &WriteCounts::hook, writes_.get());
  sqlite3_rollback_hook(db_, &WriteCounts::rolled_back, writes_.get());
}

void Connection::count_writes(std::string_view table) {
  count_writes();
  if (followed_) return;
  // Enters the table with a count of 0 before its first write, so that it can be found at once, as
  // `watch_values` needs.
  if (writes_->find(table) == nullptr) {
    writes_->tables.emplace_back();
    writes_->tables.back().name = std::string(table);
  }
}

// A table never seen gives 0, the same as one without writes.
std::uint64_t Connection::writes(std::string_view table) const {
  if (followed_) return followed_->of(table);
  const WriteCounts::Table* counted = writes_ ? writes_->find(table) : nullptr;
  return counted ? counted->count : 0;
}

std::uint64_t Connection::WriteTotals::of(std::string_view table) const {
  for (const auto& [name, count] : tables) {
    if (name == table) return count;
  }
  return 0;
}

// A copy taken at this moment: later writes do not change it, and another connection can be given
// it through `follow`.
Connection::WriteTotals Connection::write_totals() const {
  WriteTotals totals;
  if (!writes_) return totals;
  totals.all = writes_->all;
  totals.tables.reserve(writes_->tables.size());
  for (const auto& table : writes_->tables) totals.tables.emplace_back(table.name, table.count);
  return totals;
}

std::uint64_t Connection::all_writes() const { return writes_ ? writes_->all : 0; }

// From here on `writes` answers from these totals, and `count_writes` sets up no hooks. The totals
// are read-only here, so newer numbers need another call.
void Connection::follow(std::shared_ptr<const WriteTotals> totals, std::uint64_t serial) {
  followed_ = std::move(totals);
  followed_serial_ = serial;
}

std::uint64_t Connection::fresh_serial() { return next_serial.fetch_add(1); }

void Connection::watch_values(std::string_view table, int column, std::size_t limit) {
  count_writes(table);
  WriteCounts::Table& watched = *writes_->find(table);
  // The first watch of a table wins; a later call changes neither its column nor its limit.
  if (watched.column >= 0) return;
  watched.column = column;
  watched.limit = limit;
}

// Hands over the gathered values and starts afresh, leaving the counts alone. When the overflow
// flag is set the list does not hold all that was touched, so the caller must take any value as
// changed.
Connection::Touched Connection::take_touched(std::string_view table) {
  WriteCounts::Table* watched = writes_ ? writes_->find(table) : nullptr;
  if (watched == nullptr) return {};
  Touched touched{{}, watched->overflowed};
  touched.values.reserve(watched->values.size());
  while (!watched->values.empty()) {
    // Elements of a set are const; taking the node out is what lets the string be moved instead of
    // copied.
    touched.values.push_back(std::move(watched->values.extract(watched->values.begin()).value()));
  }
  watched->overflowed = false;
  return touched;
}

Connection::~Connection() { close(); }

// The hooks go before the counters can be freed. The v2 close lets the database linger until
// statements made by `prepare` are finalised. A second call does nothing, which the destructor
// relies on after an explicit close or a move.
void Connection::close() noexcept {
  cache_.reset();  // finalises the cached statements first
  if (db_ != nullptr && writes_) {
    sqlite3_preupdate_hook(db_, nullptr, nullptr);
    sqlite3_rollback_hook(db_, nullptr, nullptr);
  }
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<Connection> Connection::open(const std::string& path, int flags) {
  // SQLite's memory statistics take a global mutex on every allocation; the
  // program never reads them. Only possible before SQLite starts, so once.
  static const bool quiet_memory = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)quiet_memory;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error error = error_from(db, rc);
    // A failed open usually still yields a handle, which must be closed, and only after its
    // message was read.
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

// Compiles and runs one statement at a time, so a later one can use a table an earlier one
// created. The first error stops the batch; what ran before is not undone here.
Result<void> Connection::exec(std::string_view batch) {
  const char* at = batch.data();
  const char* end = at + batch.size();
  while (at < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, at, static_cast<int>(end - at), &stmt, &tail);
    if (rc != SQLITE_OK) {
      Error error = error_from(db_, rc);
      sqlite3_finalize(stmt);
      return std::unexpected(std::move(error));
    }
    if (stmt != nullptr) {
      // Without a slot the `Statement` owns the handle and finalises it on every way out.
      Statement statement(stmt, nullptr);
      if (auto ran = statement.run(); !ran) return ran;
    }
    if (tail == nullptr || tail <= at) break;  // only white space or comments were left
    at = tail;
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  auto stmt = prepare_raw(db_, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return Statement(*stmt, nullptr);
}

Result<Statement> Connection::cached(std::string_view sql) {
  auto taken = cache_->take(db_, sql, [](sqlite3_stmt* stmt, CacheSlot* slot) { return Statement(stmt, slot); });
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (*taken) return std::move(**taken);
  // The text is already borrowed or the cache has no room, so the caller gets a statement of its
  // own and need not know the difference.
  return prepare(sql);
}

Result<void> Connection::run(std::string_view sql) {
  auto stmt = cached(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return stmt->run();
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Connection::rollback_if_open() noexcept {
  // Some errors make SQLite roll back by itself, and a second ROLLBACK would then fail; hence the
  // check.
  if (db_ == nullptr || !in_transaction()) return;
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

void Connection::set_busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }

// Tells of the latest call on this connection, so ask before making another.
Error Connection::last_error() const { return error_from(db_, sqlite3_extended_errcode(db_)); }

}  // namespace qs::sqlite
