// A thin RAII layer over SQLite: a connection, prepared statements bound by
// number and read by column, batches, deferred transactions and a small cache
// of prepared statements. It adds no locking: whoever owns the connection
// serialises its use.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace qs::sqlite {

// A database error: SQLite's result code and its message, taken when the
// failure happened (a later call on the connection would overwrite it).
struct Error {
  int code = 1;  // SQLITE_ERROR
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// Marks bytes to be bound as a BLOB rather than TEXT.
struct Blob {
  std::string_view bytes;
};

struct CacheSlot;

// One prepared statement. Parameters are numbered from 1 ("?1"), columns from 0.
// A statement taken from the connection's cache is reset and its bindings are
// cleared when this object ends, on every path; any other one is finalised.
// It must not outlive its connection.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binding never fails on the spot: the first failure is kept and returned by
  // the next step() or run(), so binds can be chained.
  template <std::integral I>
  Statement& bind(int index, I value) {
    return bind_int64(index, static_cast<std::int64_t>(value));
  }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, Blob blob);
  Statement& bind(int index, std::nullptr_t);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    if (value) return bind(index, *value);
    return bind(index, nullptr);
  }

  // true: a row is ready to be read; false: the statement has finished.
  Result<bool> step();
  // Steps until the statement finishes, passing over any rows.
  Result<void> run();
  // Rewinds the statement so it can be stepped again (bindings stay).
  void reset();

  int column_count() const;
  bool column_is_null(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  // Text (or the bytes of a BLOB); the view lasts until the next step or reset.
  std::string_view column_view(int column) const;
  std::string column_text(int column) const { return std::string(column_view(column)); }
  std::optional<std::string> column_optional_text(int column) const;
  std::optional<std::int64_t> column_optional_int64(int column) const;
  // SQLite's fundamental type of the value: 1 integer, 2 float, 3 text, 4 blob, 5 null.
  int column_type(int column) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, CacheSlot* slot) : stmt_(stmt), slot_(slot) {}
  Statement& bind_int64(int index, std::int64_t value);
  void keep_bind_result(int rc);
  Error error_of(int rc) const;
  void release() noexcept;

  sqlite3_stmt* stmt_ = nullptr;
  CacheSlot* slot_ = nullptr;  // set while borrowed from the cache
  int bind_error_ = 0;         // first failed bind, 0 when none
};

class StatementCache;
struct WriteCounts;

class Connection {
 public:
  // Opens with sqlite3_open_v2 and the given SQLITE_OPEN_* flags.
  static Result<Connection> open(const std::string& path, int flags);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs every statement of a batch in order (comments allowed), stopping at
  // the first failure.
  Result<void> exec(std::string_view batch);
  // Prepared for one use and finalised afterwards.
  Result<Statement> prepare(std::string_view sql);
  // Kept prepared between uses, keyed by its text: for the hot statements.
  Result<Statement> cached(std::string_view sql);
  // One statement kept prepared, run to its end: for the few statements run
  // around every transaction.
  Result<void> run(std::string_view sql);

  // Whether a transaction is open (the connection is not in autocommit mode).
  bool in_transaction() const;
  // Sends "ROLLBACK" when a transaction is open; a failure of it is ignored.
  void rollback_if_open() noexcept;
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  void set_busy_timeout(int ms);
  // The connection's current error as an Error.
  Error last_error() const;

  // Starts counting the rows written (inserted, updated or deleted) in the
  // tables of the main database, each from its first write; a table already
  // counted keeps its count. `writes` answers the count, 0 for a table not
  // written since. A rolled-back transaction adds one to every count, so a
  // value read inside it is never taken for the state it left. With `serial`
  // (unique among the connections of the process) the pair says whether
  // anything changed the table since a figure was taken from it.
  void count_writes();
  void count_writes(std::string_view table);
  std::uint64_t writes(std::string_view table) const;
  std::uint64_t serial() const { return followed_ ? followed_serial_ : serial_; }

  // The counts of every table written so far, and their sum, which grows with
  // every row written: what a connection that only reads is told of a
  // writer's work (see `follow`).
  struct WriteTotals {
    std::uint64_t all = 0;
    std::vector<std::pair<std::string, std::uint64_t>> tables;
    std::uint64_t of(std::string_view table) const;
  };
  WriteTotals write_totals() const;
  std::uint64_t all_writes() const;
  // For a connection that only reads the file another connection writes:
  // `writes` answers from `totals` (taken before this connection's read
  // began) and `serial` answers `serial`, so that values kept for reads (see
  // `KeptRead`) go stale with the writer's writes, not this connection's.
  void follow(std::shared_ptr<const WriteTotals> totals, std::uint64_t serial);
  // A serial of its own for a group of connections that follow one writer.
  static std::uint64_t fresh_serial();

  // Besides counting them, keeps the distinct text values that one column of
  // the table's written rows held before or after each write (rolled-back
  // writes included), at most `limit` of them; past that only that there were
  // more. `take_touched` hands them over and starts afresh. A table watched
  // already keeps its column and what it kept.
  struct Touched {
    std::vector<std::string> values;
    bool overflowed = false;
  };
  void watch_values(std::string_view table, int column, std::size_t limit);
  Touched take_touched(std::string_view table);

  sqlite3* handle() const { return db_; }

 private:
  Connection(sqlite3* db);
  void close() noexcept;

  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;
  std::unique_ptr<WriteCounts> writes_;
  std::uint64_t serial_ = 0;
  std::shared_ptr<const WriteTotals> followed_;
  std::uint64_t followed_serial_ = 0;
};

// A value read from the catalog and kept, per connection and key, until that
// connection next writes to `table`: for reads that status polls repeat while
// nothing changes. Only writes through the same connection are seen, or, on a
// connection that follows a writer, the writer's (a write rolled back counts
// too, which only makes the value read again).
template <class T>
class KeptRead {
 public:
  explicit KeptRead(std::string table) : table_(std::move(table)) {}

  template <class Read>
    requires std::invocable<Read&, Connection&>
  Result<T> get(Connection& conn, std::string_view key, Read&& read) {
    conn.count_writes(table_);
    const std::uint64_t writes = conn.writes(table_);
    std::lock_guard lock(mutex_);
    auto found = kept_.find(std::pair<std::uint64_t, std::string_view>(conn.serial(), key));
    if (found != kept_.end() && found->second.first == writes) return found->second.second;
    Result<T> value = read(conn);
    if (value) kept_.insert_or_assign(std::pair(conn.serial(), std::string(key)), std::pair(writes, *value));
    return value;
  }

 private:
  struct Less {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return a.first != b.first ? a.first < b.first : std::string_view(a.second) < std::string_view(b.second);
    }
  };
  std::string table_;
  std::mutex mutex_;
  std::map<std::pair<std::uint64_t, std::string>, std::pair<std::uint64_t, T>, Less> kept_;
};

// Runs `body` inside "BEGIN DEFERRED" … "COMMIT". When the body or the commit
// fails, or the body throws, the transaction is rolled back and nothing of it is
// kept; the body's error (or the commit's) is returned.
template <class F>
  requires std::invocable<F&, Connection&>
auto transaction(Connection& conn, F&& body) -> std::invoke_result_t<F&, Connection&> {
  using R = std::invoke_result_t<F&, Connection&>;
  if (auto begun = conn.run("BEGIN DEFERRED"); !begun) return R(std::unexpect, std::move(begun.error()));
  struct RollbackOnThrow {
    Connection& conn;
    bool armed = true;
    ~RollbackOnThrow() {
      if (armed) conn.rollback_if_open();
    }
  } guard{conn};
  R result = std::invoke(body, conn);
  guard.armed = false;
  if (!result) {
    conn.rollback_if_open();
    return result;
  }
  if (auto committed = conn.run("COMMIT"); !committed) {
    conn.rollback_if_open();
    return R(std::unexpect, std::move(committed.error()));
  }
  return result;
}

}  // namespace qs::sqlite
