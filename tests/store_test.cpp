/*
 * Runs qs::store::Store against catalog files in temporary directories and checks the outcome
 * mostly through a second, plain SQLite connection, so that what is asserted is what reached the
 * file. The opening tests build catalogs of older versions from prefixes of MIGRATIONS plus seed
 * rows, let the store upgrade them, and compare schema and contents with a hand-written
 * description and with a freshly made catalog. The later tests work on the store itself: key/value
 * rows, transactions, constraints, the lock and its poisoning, reads beside a held writer, kept
 * reads, sync levels and background checkpoints. Helpers throw on an unexpected SQLite error,
 * while store errors under test are compared as text.
 */
#include "store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <fstream>
#include <map>
#include <regex.h>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qs::sqlite::Connection;
using qs::sqlite::Result;
using qs::store::Store;
using qs::test::TempDir;

// ---------------------------------------------------------------------------
// Helpers over a second, plain connection to the same file.

template <class T>
T must(std::expected<T, qs::sqlite::Error> result) {
  // Throwing lets the helpers return plain values instead of passing errors on. GoogleTest reports
  // an exception that leaves a test body as a failure of that test.
  if (!result) throw std::runtime_error("sqlite: " + result.error().message);
  // Expected<void> has no value to hand out, so the return is compiled in for other types only;
  // one template serves both exec and prepare. The move needs the value to be movable, not
  // copyable.
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Goes round Store, so opening a file here runs no migration. The CREATE flag lets build_catalog
// start from a path where no file exists yet.
Connection raw(const fs::path& file) {
  return must(Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
}

// For tests in which opening must succeed. Those that expect a refusal call Store::open
// themselves, because they compare the error text.
Store open_store(const fs::path& file) {
  auto store = Store::open(file);
  if (!store) throw std::runtime_error("open: " + store.error());
  return std::move(*store);
}

// Gives each storage class its own look, so that values of different types never compare equal:
// integer 1 is 1, text 1 is '1', real 1 is f1.000000, and NULL has no quotes.
std::string render(const qs::sqlite::Statement& stmt, int column) {
  switch (stmt.column_type(column)) {
    case SQLITE_NULL: return "NULL";
    case SQLITE_INTEGER: return std::to_string(stmt.column_int64(column));
    case SQLITE_FLOAT: return "f" + std::to_string(stmt.column_double(column));
    case SQLITE_BLOB: {
      std::string hex = "x'";
      // Unsigned bytes keep the shift from going negative for values of 0x80 and up. Byte 0x89
      // gives index 8 and then 9, so a blob of 89 50 is written x'8950'.
      for (unsigned char byte : stmt.column_view(column)) {
        static constexpr char digits[] = "0123456789abcdef";
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
      }
      return hex + "'";
    }
    // Text keeps its quotes in the result, which is why the expectations further down read "'wal'"
    // or "'delete'" while numbers such as "5" stand bare.
    default: return "'" + stmt.column_text(column) + "'";
  }
}

// Every row, its columns joined with "|".
std::vector<std::string> rows(Connection& conn, std::string_view sql) {
  // Steps until the statement reports no further row. A row holding 1 and the text a becomes
  // 1|'a', and a query without rows gives an empty vector.
  auto stmt = must(conn.prepare(sql));
  std::vector<std::string> out;
  while (must(stmt.step())) {
    std::string line;
    for (int i = 0; i < stmt.column_count(); ++i) line += (i ? "|" : "") + render(stmt, i);
    out.push_back(line);
  }
  return out;
}

std::string one(Connection& conn, std::string_view sql) {
  auto all = rows(conn, sql);
  // The marker for "no row" cannot be taken for a text value, because render puts text in quotes.
  return all.empty() ? "<none>" : all.front();
}

// Opens a fresh connection for a single query, so it sees committed rows only, and closes it again
// on return.
std::string one_in(const fs::path& file, std::string_view sql) {
  auto conn = raw(file);
  return one(conn, sql);
}

// The error text of a store call, "" on success.
template <class T>
std::string err(const std::expected<T, std::string>& result) {
  return result ? std::string() : result.error();
}

// What a catalog file holds, as far as these tests compare catalogs.
struct Snapshot {
  // Rendered as an integer, so without quotes.
  std::string version;
  std::string journal_mode;
  std::vector<std::string> schema;
  // One entry per row, led by its table's name and sorted within the table.
  std::vector<std::string> contents;
  // Equality covers the journal mode too. A test in which the mode is meant to change has to
  // compare the members one at a time.
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const fs::path& file) {
  auto conn = raw(file);
  // The stored CREATE text is part of the snapshot, so two catalogs with the same columns but
  // differently written statements count as different.
  Snapshot shot{one(conn, "PRAGMA user_version"), one(conn, "PRAGMA journal_mode"),
                rows(conn, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name"), {}};
  // The list from sqlite_master includes sqlite_sequence, so the AUTOINCREMENT counters are
  // compared along with the ordinary rows.
  for (const auto& table : rows(conn, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    // The name arrives rendered with quotes. 'settings' has 10 characters, and taking 8 from
    // position 1 leaves the bare name for the query below.
    std::string name = table.substr(1, table.size() - 2);
    auto content = rows(conn, "SELECT * FROM \"" + name + "\"");
    // SQL promises no row order without ORDER BY. Sorting makes equal sets of rows compare equal,
    // and duplicate rows still count.
    std::sort(content.begin(), content.end());
    for (auto& row : content) shot.contents.push_back(name + ": " + row);
  }
  return shot;
}

// ---------------------------------------------------------------------------
// The schema as the last migration leaves it, transcribed from the catalog's design.

struct Column {
  const char* name;
  const char* type;
  bool not_null;
  const char* fallback;  // the declared default as SQLite shows it; nullptr: none
  int pk;                // position in the primary key, 0: not part of it
};
struct Index {
  const char* name;  // nullptr: the index behind a UNIQUE column
  // In index order, which matters: the lists are compared joined, so (state, seq) and (seq, state)
  // differ.
  std::vector<std::string> columns;
};
struct Check {
  // Stands for one constraint of the form column IN (words), with the words in the order in which
  // the CREATE statement lists them.
  const char* column;
  std::vector<std::string> words;
};
struct TableShape {
  const char* name;
  // Also decides whether expected_indexes adds an entry for the primary key.
  bool without_rowid;
  // With it SQLite does not hand out the id of a deleted row again.
  bool autoincrement;
  std::vector<Column> columns;
  std::vector<Index> indexes;
  std::vector<Check> checks;
  std::vector<std::string> foreign_keys;  // "from -> table(to) ON DELETE action"
};

// Must follow each migration that changes the schema. The order of the tables is free, since their
// names are sorted before comparison, but columns must stand in the order SQLite reports them;
// ALTER TABLE ADD COLUMN puts a new column last.
const std::vector<TableShape>& schema_now() {
  static const std::vector<TableShape> tables = {
      {"settings", true, false, {{"key", "TEXT", true, nullptr, 1}, {"value", "TEXT", true, nullptr, 0}}, {}, {}, {}},
      {"cache_entries",
       true,
       false,
       {{"tier", "TEXT", true, nullptr, 1},
        {"key", "TEXT", true, nullptr, 2},
        {"size_bytes", "INTEGER", true, nullptr, 0},
        {"last_used_at", "TEXT", true, nullptr, 0}},
       {{"cache_entries_lru", {"tier", "last_used_at"}}},
       {{"tier", {"thumbs", "previews", "originals"}}},
       {}},
      {"sync_state",
       true,
       false,
       {{"studio_id", "TEXT", true, nullptr, 1},
        {"cursor", "INTEGER", false, nullptr, 0},
        {"last_ok_at", "TEXT", false, nullptr, 0},
        {"last_error", "TEXT", false, nullptr, 0},
        {"clock_offset_ms", "INTEGER", false, nullptr, 0},
        {"full_synced_at", "TEXT", false, nullptr, 0}},
       {},
       {},
       {}},
      {"mirror_responses",
       true,
       false,
       {{"studio_id", "TEXT", true, nullptr, 1},
        {"path", "TEXT", true, nullptr, 2},
        {"tier", "INTEGER", true, "0", 0},
        {"status", "INTEGER", false, nullptr, 0},
        {"body", "TEXT", false, nullptr, 0},
        {"fetched_at", "TEXT", false, nullptr, 0},
        {"stale", "INTEGER", true, "1", 0}},
       {{"mirror_responses_stale", {"studio_id", "stale", "tier"}}},
       {},
       {}},
      {"mirror_media",
       true,
       false,
       {{"studio_id", "TEXT", true, nullptr, 1},
        {"source", "TEXT", true, nullptr, 2},
        {"media_id", "TEXT", true, nullptr, 3},
        {"library_id", "TEXT", true, nullptr, 0},
        {"album_id", "TEXT", true, nullptr, 0},
        {"gallery_id", "TEXT", true, nullptr, 0},
        {"kind", "TEXT", true, nullptr, 0},
        {"status", "TEXT", true, nullptr, 0},
        {"cache_key", "TEXT", true, nullptr, 0},
        {"size_bytes", "INTEGER", false, nullptr, 0},
        {"misses", "INTEGER", true, "0", 0}},
       {{"mirror_media_gallery", {"studio_id", "gallery_id"}}, {"mirror_media_key", {"cache_key"}}},
       {{"source", {"media", "publication"}}},
       {}},
      {"mirror_blobs",
       true,
       false,
       {{"studio_id", "TEXT", true, nullptr, 1},
        {"path", "TEXT", true, nullptr, 2},
        {"content_type", "TEXT", true, nullptr, 0},
        {"bytes", "BLOB", true, nullptr, 0},
        {"fetched_at", "TEXT", true, nullptr, 0}},
       {},
       {},
       {}},
      {"operations",
       false,
       true,
       {{"seq", "INTEGER", true, nullptr, 1},
        {"studio_id", "TEXT", true, nullptr, 0},
        {"operation_key", "TEXT", true, nullptr, 0},
        {"method", "TEXT", true, nullptr, 0},
        {"path", "TEXT", true, nullptr, 0},
        {"body", "TEXT", false, nullptr, 0},
        {"touched_fields", "TEXT", false, nullptr, 0},
        {"edited_at", "TEXT", true, nullptr, 0},
        {"state", "TEXT", true, "'pending'", 0},
        {"attempts", "INTEGER", true, "0", 0},
        {"last_error", "TEXT", false, nullptr, 0},
        {"meta", "TEXT", false, nullptr, 0},
        {"held", "INTEGER", true, "0", 0},
        {"scope", "TEXT", true, "''", 0},
        {"patches", "TEXT", false, nullptr, 0}},
       {{nullptr, {"operation_key"}},
        {"operations_pending", {"state", "seq"}},
        {"operations_studio_pending", {"studio_id", "state", "seq"}},
        {"operations_scope", {"studio_id", "scope"}}},
       {{"state", {"pending", "sending", "done", "failed"}}},
       {}},
      {"field_history",
       false,
       true,
       {{"id", "INTEGER", true, nullptr, 1},
        {"entity", "TEXT", true, nullptr, 0},
        {"entity_id", "TEXT", true, nullptr, 0},
        {"field", "TEXT", true, nullptr, 0},
        {"lost_value", "TEXT", false, nullptr, 0},
        {"lost_side", "TEXT", true, nullptr, 0},
        {"resolved_at", "TEXT", true, nullptr, 0}},
       {{"field_history_entity", {"entity", "entity_id"}}},
       {{"lost_side", {"local", "server"}}},
       {}},
      {"upload_queue",
       false,
       true,
       {{"id", "INTEGER", true, nullptr, 1},
        {"studio_id", "TEXT", true, nullptr, 0},
        {"gallery_id", "TEXT", true, nullptr, 0},
        {"path", "TEXT", true, nullptr, 0},
        {"operation_key", "TEXT", true, nullptr, 0},
        {"size_bytes", "INTEGER", true, nullptr, 0},
        {"sha256", "TEXT", false, nullptr, 0},
        {"sent_bytes", "INTEGER", true, "0", 0},
        {"state", "TEXT", true, "'queued'", 0},
        {"last_error", "TEXT", false, nullptr, 0},
        {"created_at", "TEXT", true, nullptr, 0},
        {"library_id", "TEXT", true, "''", 0},
        {"album_id", "TEXT", true, "''", 0},
        {"media_id", "TEXT", true, "''", 0},
        {"file_name", "TEXT", true, "''", 0},
        {"content_type", "TEXT", true, "''", 0},
        {"mtime_ms", "INTEGER", true, "0", 0},
        {"attempts", "INTEGER", true, "0", 0},
        {"next_attempt_ms", "INTEGER", true, "0", 0},
        {"thumb", "INTEGER", true, "0", 0},
        {"created_remote", "INTEGER", true, "0", 0}},
       {{nullptr, {"operation_key"}},
        {"upload_queue_state", {"state", "id"}},
        {"upload_queue_gallery", {"studio_id", "gallery_id", "id"}}},
       {{"state", {"queued", "hashing", "uploading", "done", "failed", "paused"}}},
       {}},
      {"sync_folders",
       false,
       true,
       {{"id", "INTEGER", true, nullptr, 1},
        {"studio_id", "TEXT", true, nullptr, 0},
        {"library_id", "TEXT", true, nullptr, 0},
        {"album_id", "TEXT", true, nullptr, 0},
        {"gallery_id", "TEXT", true, nullptr, 0},
        {"path", "TEXT", true, nullptr, 0},
        {"name", "TEXT", true, nullptr, 0},
        {"recursive", "INTEGER", true, "0", 0},
        {"paused", "INTEGER", true, "0", 0},
        {"adopted", "INTEGER", true, "0", 0},
        {"problem", "TEXT", false, nullptr, 0},
        {"scanned_at", "TEXT", false, nullptr, 0},
        {"created_at", "TEXT", true, nullptr, 0},
        {"refused_names", "INTEGER", true, "0", 0}},
       {{nullptr, {"path"}}, {"sync_folders_gallery", {"studio_id", "gallery_id"}}},
       {},
       {}},
      {"folder_files",
       true,
       false,
       {{"folder_id", "INTEGER", true, nullptr, 1},
        {"rel_path", "TEXT", true, nullptr, 2},
        {"size_bytes", "INTEGER", true, nullptr, 0},
        {"mtime_ms", "INTEGER", true, nullptr, 0},
        {"state", "TEXT", true, nullptr, 0},
        {"upload_id", "INTEGER", false, nullptr, 0},
        {"media_id", "TEXT", false, nullptr, 0},
        {"sha256", "TEXT", false, nullptr, 0},
        {"reason", "TEXT", false, nullptr, 0},
        {"remove_requested", "INTEGER", true, "0", 0},
        {"dir_device", "INTEGER", false, nullptr, 0}},
       {{"folder_files_upload", {"upload_id"}}},
       {{"state", {"seen", "queued", "sent", "changed", "gone", "skipped", "refused"}}},
       {"folder_id -> sync_folders(id) ON DELETE CASCADE"}},
  };
  return tables;
}

// Parts a and b give "a,b", and an empty list gives an empty string.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : ",") + part;
  return out;
}

std::vector<std::string> expected_columns(const TableShape& want) {
  std::vector<std::string> out;
  for (const auto& c : want.columns) {
    // Must produce the very format of actual_columns. The tier column of mirror_responses, for
    // example, becomes "tier INTEGER NOT NULL DEFAULT 0 pk=0", and one with no default leaves the
    // DEFAULT part out.
    out.push_back(std::string(c.name) + " " + c.type + (c.not_null ? " NOT NULL" : "") +
                  (c.fallback ? std::string(" DEFAULT ") + c.fallback : "") + " pk=" + std::to_string(c.pk));
  }
  return out;
}

std::vector<std::string> actual_columns(Connection& conn, const std::string& table) {
  std::vector<std::string> out;
  auto stmt = must(conn.prepare("SELECT name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo(?1)"));
  stmt.bind(1, table);
  while (must(stmt.step())) {
    out.push_back(stmt.column_text(0) + " " + stmt.column_text(1) + (stmt.column_int64(2) ? " NOT NULL" : "") +
                  (stmt.column_is_null(3) ? "" : " DEFAULT " + stmt.column_text(3)) +
                  " pk=" + std::to_string(stmt.column_int64(4)) +
                  (stmt.column_int64(5) ? " hidden" : ""));
  }
  return out;
}

// "origin name unique (columns)"; constraint indexes carry no name of ours.
std::vector<std::string> expected_indexes(const TableShape& want) {
  std::vector<std::string> out;
  // SQLite reports the primary key of a WITHOUT ROWID table as an index of origin pk. The rowid
  // tables described here have a single INTEGER key, which is the rowid itself and has no index.
  if (want.without_rowid) {
    // Keyed by position, so the columns come out in key order whatever their order in the table.
    // For cache_entries the result is "pk - unique (tier,key)".
    std::map<int, std::string> key;
    for (const auto& c : want.columns) {
      if (c.pk) key[c.pk] = c.name;
    }
    std::vector<std::string> columns;
    for (const auto& [position, name] : key) columns.push_back(name);
    out.push_back("pk - unique (" + join(columns) + ")");
  }
  for (const auto& index : want.indexes) {
    // A named index is expected to be plain and a nameless one to be the unique index of a
    // constraint: "c cache_entries_lru plain (tier,last_used_at)" against "u - unique
    // (operation_key)".
    out.push_back(index.name ? std::string("c ") + index.name + " plain (" + join(index.columns) + ")"
                             : "u - unique (" + join(index.columns) + ")");
  }
  // Both index lists are sorted, so the order in which SQLite happens to list the indexes plays no
  // part.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> actual_indexes(Connection& conn, const std::string& table) {
  std::vector<std::string> out;
  // Origin is c for CREATE INDEX, u for a UNIQUE constraint and pk for a primary key. A partial
  // index gets a suffix that the expected side never writes, so it shows up as a difference.
  auto list = must(conn.prepare("SELECT name, \"unique\", origin, partial FROM pragma_index_list(?1)"));
  list.bind(1, table);
  while (must(list.step())) {
    std::string name = list.column_text(0), origin = list.column_text(2);
    // One lookup per index; seqno is the column's place within the index, so the order compared is
    // the declared one.
    auto info = must(conn.prepare("SELECT name FROM pragma_index_info(?1) ORDER BY seqno"));
    info.bind(1, name);
    std::vector<std::string> columns;
    while (must(info.step())) columns.push_back(info.column_text(0));
    // SQLite makes up the names of constraint indexes itself, so a dash stands in for them and
    // only the origin, uniqueness and columns count.
    out.push_back(origin + " " + (origin == "c" ? name : "-") + (list.column_int64(1) ? " unique" : " plain") +
                  (list.column_int64(3) ? " partial" : "") + " (" + join(columns) + ")");
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> actual_foreign_keys(Connection& conn, const std::string& table) {
  std::vector<std::string> out;
  auto stmt = must(conn.prepare("SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?1)"));
  stmt.bind(1, table);
  while (must(stmt.step())) {
    out.push_back(stmt.column_text(0) + " -> " + stmt.column_text(1) + "(" + stmt.column_text(2) + ") ON DELETE " +
                  stmt.column_text(3));
  }
  return out;
}

std::vector<std::string> expected_checks(const TableShape& want) {
  std::vector<std::string> out;
  // For cache_entries this gives "tier: thumbs,previews,originals", the same form that
  // actual_checks builds from the SQL text.
  for (const auto& check : want.checks) out.push_back(std::string(check.column) + ": " + join(check.words));
  return out;
}

// POSIX extended expressions: GCC 12's std::regex warns inside its own headers.
class Pattern {
 public:
  // A bad expression does not fail here; it is remembered and reported by all(), where a test is
  // running.
  explicit Pattern(const char* expression) { ok_ = regcomp(&re_, expression, REG_EXTENDED) == 0; }
  ~Pattern() {
    // Only a successful regcomp leaves memory to free.
    if (ok_) regfree(&re_);
  }
  // The regex_t owns its compiled form, and a copy would lead to freeing it twice.
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Every match in `text`, each as its groups (0 = the whole match).
  std::vector<std::vector<std::string>> all(const std::string& text) const {
    std::vector<std::vector<std::string>> found;
    // EXPECT does not leave the function, so the check below has to return before an uncompiled
    // expression is used.
    EXPECT_TRUE(ok_);
    if (!ok_) return found;
    // Room for the whole match and three groups. Groups that an expression does not have are
    // reported with offset -1 and become empty strings, so c[2] and w[1] below can be read without
    // a size check.
    regmatch_t groups[4];
    std::size_t at = 0;
    // Each search starts at `at`, and its offsets count from there. REG_NOTBOL stops ^ from
    // matching in the middle of the text. The bound lets a search run at the very end, where an
    // empty match is still possible, and then stops.
    while (at <= text.size() && regexec(&re_, text.c_str() + at, 4, groups, at == 0 ? 0 : REG_NOTBOL) == 0) {
      std::vector<std::string> match;
      for (const auto& g : groups) {
        match.push_back(g.rm_so < 0 ? std::string() : text.substr(at + g.rm_so, g.rm_eo - g.rm_so));
      }
      found.push_back(std::move(match));
      // Moves past the match, or by one character if the match was empty at the start, since the
      // loop would otherwise never end. In "'a', 'b'" the word pattern ends at 3, then 5 further
      // on at 8, where the last search finds nothing.
      at += groups[0].rm_eo > 0 ? groups[0].rm_eo : 1;
    }
    return found;
  }

 private:
  regex_t re_{};
  bool ok_ = false;
};

// The CHECK lists as the table's CREATE statement declares them.
std::vector<std::string> actual_checks(const std::string& create_sql) {
  std::vector<std::string> out;
  // Group 1 is the column and group 2 the raw list between the inner brackets. A CHECK written in
  // another form does not match and takes no part in the comparison. Static, so the expression is
  // compiled once.
  static const Pattern check(R"(CHECK[[:space:]]*\([[:space:]]*([A-Za-z0-9_]+)[[:space:]]+IN[[:space:]]*\(([^)]*)\)[[:space:]]*\))");
  static const Pattern word(R"('([^']*)')");
  for (const auto& c : check.all(create_sql)) {
    std::vector<std::string> words;
    // Takes the words out of their quotes. From "CHECK (source IN ('media', 'publication'))" come
    // c[1] = source and the words media and publication, joined to "source: media,publication".
    for (const auto& w : word.all(c[2])) words.push_back(w[1]);
    out.push_back(c[1] + ": " + join(words));
  }
  return out;
}

// Compares in two passes: first the names of everything in the file, so that an extra or absent
// object is noticed, then the details of each described table.
void expect_schema_now(const fs::path& file) {
  auto conn = raw(file);
  EXPECT_EQ(one(conn, "PRAGMA user_version"), std::to_string(qs::store::schema_target));
  // WAL mode is stored in the database file, so a plain connection sees what the store has set.
  EXPECT_EQ(one(conn, "PRAGMA journal_mode"), "'wal'");

  // SQLite creates sqlite_sequence by itself with the first AUTOINCREMENT table, so it is expected
  // although schema_now does not describe it.
  std::vector<std::string> want_tables = {"'sqlite_sequence'"}, want_indexes;
  for (const auto& want : schema_now()) {
    want_tables.push_back("'" + std::string(want.name) + "'");
    for (const auto& index : want.indexes) {
      if (index.name) want_indexes.push_back("'" + std::string(index.name) + "'");
    }
  }
  std::sort(want_tables.begin(), want_tables.end());
  std::sort(want_indexes.begin(), want_indexes.end());
  EXPECT_EQ(rows(conn, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"), want_tables);
  // Indexes that SQLite makes for constraints have no SQL text. They are left out here and
  // compared table by table below.
  EXPECT_EQ(rows(conn, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
            want_indexes);
  // No view and no trigger is expected.
  EXPECT_EQ(rows(conn, "SELECT name FROM sqlite_master WHERE type NOT IN ('table', 'index')"),
            std::vector<std::string>{});

  for (const auto& want : schema_now()) {
    SCOPED_TRACE(want.name);
    auto stmt = must(conn.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1"));
    stmt.bind(1, want.name);
    // The remaining checks need the CREATE text. The fatal assertion ends this helper only, and
    // the calling test goes on.
    ASSERT_TRUE(must(stmt.step()));
    std::string sql = stmt.column_text(0);

    EXPECT_EQ(actual_columns(conn, want.name), expected_columns(want));
    EXPECT_EQ(actual_indexes(conn, want.name), expected_indexes(want));
    EXPECT_EQ(actual_foreign_keys(conn, want.name), want.foreign_keys);
    EXPECT_EQ(actual_checks(sql), expected_checks(want));
    // Anchored to the end of the statement, where the table options stand, so the same words
    // elsewhere in the text do not count.
    static const Pattern without_rowid(R"(\)[[:space:]]*WITHOUT[[:space:]]+ROWID[[:space:]]*$)");
    EXPECT_EQ(!without_rowid.all(sql).empty(), want.without_rowid) << sql;
    EXPECT_EQ(sql.find("AUTOINCREMENT") != std::string::npos, want.autoincrement) << sql;
  }
}

// ---------------------------------------------------------------------------
// Catalogs of older versions, with rows in them.

struct Seed {
  int version;      // the first version whose tables and columns the row uses
  bool first_form;  // a row of the placeholder sync_folders, which is dropped
  const char* sql;
};

// Run in list order both when building an old catalog and when building its reference, so that
// generated ids agree. The folder_files row relies on it: it names folder 1, the id of the pinned
// folder. An older catalog's placeholder row also had id 1, but its counter goes when that table
// is dropped.
const std::vector<Seed> seeds = {
    {1, false, "INSERT INTO settings (key, value) VALUES ('account', '{\"email\":\"a@example.com\"}'), "
               "('cacheLimitGb', '40')"},
    {1, true, "INSERT INTO sync_folders (studio_id, gallery_id, path, created_at) "
              "VALUES ('s1', 'G1', '/photos/old', '2024-01-01T00:00:00.000Z')"},
    {1, false, "INSERT INTO cache_entries (tier, key, size_bytes, last_used_at) "
               "VALUES ('thumbs', 'k1', 10, '2024-01-02T00:00:00.000Z')"},
    {1, false, "INSERT INTO operations (studio_id, operation_key, method, path, body, edited_at) "
               "VALUES ('s1', 'op-1', 'PATCH', '/v1/studio/libraries/L1', '{\"name\":\"x\"}', "
               "'2024-01-03T00:00:00.000Z')"},
    {1, false, "INSERT INTO field_history (entity, entity_id, field, lost_value, lost_side, resolved_at) "
               "VALUES ('gallery', 'G1', 'name', '\"old\"', 'server', '2024-01-04T00:00:00.000Z')"},
    {1, false, "INSERT INTO upload_queue (studio_id, gallery_id, path, operation_key, size_bytes, state, "
               "created_at) VALUES ('s1', 'G1', '/photos/a.jpg', 'desktop-upload-01', 1234, 'queued', "
               "'2024-01-05T00:00:00.000Z')"},
    {2, false, "INSERT INTO sync_state (studio_id, cursor, last_ok_at) VALUES ('s1', 42, '2024-02-01T00:00:00.000Z')"},
    {2, false, "INSERT INTO mirror_responses (studio_id, path, tier) VALUES ('s1', '/v1/studio/libraries', 0)"},
    {2, false, "INSERT INTO mirror_media (studio_id, source, media_id, library_id, album_id, gallery_id, kind, "
               "status, cache_key) VALUES ('s1', 'media', 'M1', 'L1', 'A1', 'G1', 'photo', 'ready', 'ck1')"},
    {3, false, "INSERT INTO mirror_blobs (studio_id, path, content_type, bytes, fetched_at) "
               "VALUES ('s1', '/v1/studio/logo', 'image/png', X'89504E47', '2024-03-01T00:00:00.000Z')"},
    {4, false, "INSERT INTO operations (studio_id, operation_key, method, path, edited_at, meta) "
               "VALUES ('s1', 'op-4', 'DELETE', '/v1/studio/libraries/L2', '2024-04-01T00:00:00.000Z', '{}')"},
    {5, false, "INSERT INTO upload_queue (studio_id, library_id, album_id, gallery_id, path, operation_key, "
               "size_bytes, created_at, thumb) VALUES ('s1', 'L1', 'A1', 'G1', '/photos/b.jpg', "
               "'desktop-upload-05', 99, '2024-05-01T00:00:00.000Z', 1)"},
    {6, false, "INSERT INTO operations (studio_id, operation_key, method, path, edited_at, held, scope, patches) "
               "VALUES ('s1', 'op-6', 'POST', '/v1/studio/libraries', '2024-06-01T00:00:00.000Z', 1, "
               "'/libraries/L3', '[]')"},
    {7, false, "INSERT INTO sync_folders (studio_id, library_id, album_id, gallery_id, path, name, created_at) "
               "VALUES ('s1', 'L1', 'A1', 'G1', '/photos/pinned', 'pinned', '2024-07-01T00:00:00.000Z')"},
    {7, false, "INSERT INTO folder_files (folder_id, rel_path, size_bytes, mtime_ms, state) "
               "VALUES (1, 'a.jpg', 5, 6, 'seen')"},
    {8, false, "UPDATE folder_files SET remove_requested = 1 WHERE rel_path = 'a.jpg'"},
};

// Runs only the first `version` scripts, adding each version's seed rows.
void build_catalog(const fs::path& file, int version) {
  // Works without the store, so the file keeps SQLite's default journal mode and the upgrade has
  // to switch it. Version 0 runs nothing and leaves a database with no tables.
  auto conn = raw(file);
  for (int v = 1; v <= version; ++v) {
    // The array counts from 0 and versions from 1, so version 1 is script 0.
    must(conn.exec(qs::store::MIGRATIONS[v - 1]));
    must(conn.exec("PRAGMA user_version = " + std::to_string(v)));
    for (const auto& seed : seeds) {
      // Inserted before the next script runs, so the later migrations have real rows to carry
      // over.
      if (seed.version == v) must(conn.exec(seed.sql));
    }
  }
}

// A fresh catalog holding what a catalog built at `version` should keep.
void build_reference(const fs::path& file, int version) {
  (void)open_store(file);
  // By now the store that made the file is gone, having been a temporary, and the rows go straight
  // into the newest schema.
  auto conn = raw(file);
  for (const auto& seed : seeds) {
    // Rows of later versions stay out because the old catalog never held them. Columns a seed row
    // does not name take their defaults, so the comparison also checks that migrations fill old
    // rows with the same values.
    if (seed.version <= version && !seed.first_form) must(conn.exec(seed.sql));
  }
}

// ---------------------------------------------------------------------------

TEST(StoreOpen, NewCatalogHasTheWholeSchemaInWal) {
  TempDir dir;
  auto store = open_store(dir / "catalog.sqlite");
  // The literal pins the current version. A new migration needs it raised here, in the loop below
  // and in the expected error texts; expect_schema_now follows schema_target by itself.
  EXPECT_EQ(store.schema_version(), 9);
  expect_schema_now(dir / "catalog.sqlite");
}

TEST(StoreOpen, OlderCatalogsEndEqualToANewOneKeepingTheirRows) {
  // Covers every starting point below the current version, with 0 standing for a database that no
  // migration has touched.
  for (int version = 0; version <= 8; ++version) {
    SCOPED_TRACE("built at version " + std::to_string(version));
    TempDir dir;
    build_catalog(dir / "old.sqlite", version);
    {
      // The inner block closes the store before the plain connections compare the files.
      auto store = open_store(dir / "old.sqlite");
      EXPECT_EQ(store.schema_version(), 9);
    }
    // Given the same version, so it holds just the seed rows that the old catalog had when it was
    // opened.
    build_reference(dir / "new.sqlite", version);
    expect_schema_now(dir / "old.sqlite");
    EXPECT_EQ(snapshot(dir / "old.sqlite"), snapshot(dir / "new.sqlite"));

    auto conn = raw(dir / "old.sqlite");
    if (version >= 1) {
      // Uploads queued before the queue rows were made complete get the defaults.
      EXPECT_EQ(one(conn, "SELECT library_id, album_id, media_id, file_name, content_type, mtime_ms, attempts, "
                          "next_attempt_ms, thumb, created_remote FROM upload_queue "
                          "WHERE operation_key = 'desktop-upload-01'"),
                "''|''|''|''|''|0|0|0|0|0");
    }
    // Up to version 6 the catalog held the placeholder folder row, which goes with its table. From
    // 7 on the seeds include a folder in the new form, and that one has to stay.
    if (version >= 1 && version <= 6) {
      EXPECT_EQ(one(conn, "SELECT count(*) FROM sync_folders"), "0");
      EXPECT_EQ(one(conn, "SELECT count(*) FROM folder_files"), "0");
    }
  }
}

TEST(StoreOpen, CatalogAtTheCurrentVersionIsNotMigratedButGetsWalAgain) {
  TempDir dir;
  (void)open_store(dir / "catalog.sqlite");
  {
    auto conn = raw(dir / "catalog.sqlite");
    // Leaving WAL needs the file to itself, which holds here because the store opened above was
    // closed at once.
    must(conn.exec("PRAGMA journal_mode = DELETE"));
    // Gives the comparison a row that a needless rebuild could lose.
    must(conn.exec("INSERT INTO settings (key, value) VALUES ('active_studio', '\"s1\"')"));
  }
  auto before = snapshot(dir / "catalog.sqlite");
  EXPECT_EQ(before.journal_mode, "'delete'");
  (void)open_store(dir / "catalog.sqlite");
  auto after = snapshot(dir / "catalog.sqlite");
  EXPECT_EQ(after.journal_mode, "'wal'");
  // Schema and contents are compared on their own, because the journal mode is the one thing that
  // should differ.
  EXPECT_EQ(after.schema, before.schema);
  EXPECT_EQ(after.contents, before.contents);
}

TEST(StoreOpen, NewerSchemaIsRefusedAndLeftAsItWas) {
  struct Case {
    const char* stored;
    const char* text;
  };
  const Case cases[] = {
      {"10", "catalog schema 10 is newer than this build supports (9)"},
      {"1000", "catalog schema 1000 is newer than this build supports (9)"},
      // Never written by the program: a negative version reads as unsigned.
      {"-1", "catalog schema 18446744073709551615 is newer than this build supports (9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    TempDir dir;
    // A complete catalog of version 9, so the stored number is the only ground for refusing it.
    build_catalog(dir / "catalog.sqlite", 9);
    {
      auto conn = raw(dir / "catalog.sqlite");
      // Set by hand because build_catalog leaves the default journal mode.
      must(conn.exec("PRAGMA journal_mode = WAL"));
      must(conn.exec(std::string("PRAGMA user_version = ") + c.stored));
      // Stands for something a later program might have added. The snapshot shows whether the
      // refused open left it in place.
      must(conn.exec("CREATE TABLE from_the_future (x TEXT)"));
    }
    auto before = snapshot(dir / "catalog.sqlite");
    auto opened = Store::open(dir / "catalog.sqlite");
    // Has to be fatal: reading error() of an expected that holds a value is undefined.
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.text);
    EXPECT_EQ(snapshot(dir / "catalog.sqlite"), before);
  }
}

TEST(StoreOpen, FailedMigrationKeepsTheLastGoodVersionAndTheNextOpenContinues) {
  TempDir dir;
  auto file = dir / "catalog.sqlite";
  // Leaves migrations 5 to 9 to run, so that one can succeed before the next fails.
  build_catalog(file, 4);
  {
    // An object in the way of the index that migration 6 creates.
    auto conn = raw(file);
    // Index names are unique across the whole database, so an index on another table is enough to
    // block the one migration 6 wants to create.
    must(conn.exec("CREATE INDEX operations_scope ON upload_queue (path)"));
  }
  auto failed = Store::open(file);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "index operations_scope already exists");
  {
    auto conn = raw(file);
    // The number moves with each migration that commits, not once at the end, so it tells the next
    // open where to go on.
    EXPECT_EQ(one(conn, "PRAGMA user_version"), "5");
    // Migration 5 stays committed; migration 6 is undone whole, its added columns too.
    EXPECT_EQ(one(conn, "SELECT count(*) FROM pragma_table_xinfo('upload_queue') WHERE name = 'created_remote'"),
              "1");
    // Schema changes are transactional in SQLite. Had these columns stayed behind, the next open
    // would fail on adding them a second time.
    EXPECT_EQ(one(conn, "SELECT count(*) FROM pragma_table_xinfo('operations') WHERE name IN ('held', 'scope')"),
              "0");
    // With the obstacle gone, the open below starts again at migration 6.
    must(conn.exec("DROP INDEX operations_scope"));
  }
  {
    auto store = open_store(file);
    EXPECT_EQ(store.schema_version(), 9);
  }
  // Version 4, although the file had reached 5 in between: the seed rows stop where build_catalog
  // stopped.
  build_reference(dir / "new.sqlite", 4);
  EXPECT_EQ(snapshot(file), snapshot(dir / "new.sqlite"));
}

TEST(StoreOpen, FilesThatCannotServeAsACatalogGiveSqliteText) {
  TempDir dir;
  {
    // The block closes the stream, so the bytes are in the file before SQLite opens it.
    std::ofstream junk(dir / "junk.sqlite");
    // SQLite takes a file of zero length for a new database, so the junk has to have content, and
    // here it lacks the SQLite header.
    junk << std::string(4096, 'x');
  }
  struct Case {
    fs::path file;
    const char* text;
  };
  const Case cases[] = {
      {dir / "missing-folder" / "catalog.sqlite", "unable to open database file"},
      {dir / "junk.sqlite", "file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    auto opened = Store::open(c.file);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.text);
  }
}

// ---------------------------------------------------------------------------

TEST(StoreRows, KeyValueRows) {
  TempDir dir;
  auto store = open_store(dir / "catalog.sqlite");
  // Turns a store error into an exception, so the expectations tell only "no row" from a value.
  auto get = [&](std::string_view key) {
    auto value = store.kv_get(key);
    if (!value) throw std::runtime_error(value.error());
    return *value;
  };
  // An absent key is an empty optional, not an error, and deleting one succeeds as well.
  EXPECT_EQ(get("account"), std::optional<std::string>());
  EXPECT_TRUE(store.kv_delete("account"));
  ASSERT_TRUE(store.kv_set("account", "{\"email\":\"a\"}"));
  // The second set replaces the first value. The count further down shows that one row was
  // updated, not a second one added.
  ASSERT_TRUE(store.kv_set("account", "{\"email\":\"b\"}"));
  EXPECT_EQ(get("account"), std::optional<std::string>("{\"email\":\"b\"}"));
  // Values are stored exactly as given; the store does not read them.
  ASSERT_TRUE(store.kv_set("alerts.cursor.s1", "not json \xff"));
  EXPECT_EQ(get("alerts.cursor.s1"), std::optional<std::string>("not json \xff"));
  auto count = store.with([](Connection& conn) -> Result<std::int64_t> {
    auto stmt = conn.prepare("SELECT count(*) FROM settings WHERE key = 'account'");
    if (!stmt) return std::unexpected(stmt.error());
    // An aggregate gives a row even for an empty table, so only the error case needs handling.
    if (auto row = stmt->step(); !row) return std::unexpected(row.error());
    return stmt->column_int64(0);
  });
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(store.kv_delete("account"));
  EXPECT_EQ(get("account"), std::optional<std::string>());
}

TEST(StoreRows, TransactionKeepsNothingOfAFailedBodyAndTheStoreStaysUsable) {
  TempDir dir;
  auto store = open_store(dir / "catalog.sqlite");
  auto insert = [](Connection& conn, const char* key) {
    // The cached statement is run several times, also after a run that broke a constraint, so it
    // has to be ready for a new bind each time.
    auto stmt = conn.cached(
        "INSERT INTO operations (studio_id, operation_key, method, path, edited_at) "
        "VALUES ('s1', ?1, 'POST', '/v1/studio/libraries', '2024-01-01T00:00:00.000Z')");
    if (!stmt) return Result<void>(std::unexpect, stmt.error());
    stmt->bind(1, key);
    return stmt->run();
  };
  int ran = 0;
  auto failed = store.with([&](Connection& conn) {
    return qs::store::transaction(conn, [&](Connection& c) -> Result<void> {
      // The third key repeats the first and breaks the UNIQUE constraint. The body returns there,
      // so k3 is not tried and ran stops at 3.
      for (const char* key : {"k1", "k2", "k1", "k3"}) {
        ++ran;
        if (auto done = insert(c, key); !done) return done;
      }
      return {};
    });
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(failed.error(), "UNIQUE constraint failed: operations.operation_key");

  auto after = store.with([](Connection& conn) -> Result<std::string> {
    auto stmt = conn.prepare("SELECT count(*) FROM operations");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto row = stmt->step(); !row) return std::unexpected(row.error());
    // Reports the row count and the transaction state together. "0 closed" means that both
    // successful inserts were undone and no transaction was left open on the connection.
    return std::to_string(stmt->column_int64(0)) + (conn.in_transaction() ? " open" : " closed");
  });
  EXPECT_EQ(after, "0 closed");

  auto committed = store.with([&](Connection& conn) {
    return qs::store::transaction(conn, [&](Connection& c) -> Result<void> {
      // Uses k1 and k2 again, which would fail on the same constraint if the first attempt had
      // left either behind.
      if (auto done = insert(c, "k1"); !done) return done;
      return insert(c, "k2");
    });
  });
  EXPECT_TRUE(committed);
  // Counted from another connection, so the rows are committed and not merely visible to their
  // writer.
  EXPECT_EQ(one_in(dir / "catalog.sqlite", "SELECT count(*) FROM operations"), "2");
}

TEST(StoreRows, ConstraintsAreEnforcedOnTheStoreConnection) {
  TempDir dir;
  auto store = open_store(dir / "catalog.sqlite");
  auto run = [&](std::string sql) {
    return store.with([&](Connection& conn) { return conn.exec(sql); });
  };
  // The first row of a new table gets id 1, which the statements below rely on.
  ASSERT_TRUE(run("INSERT INTO sync_folders (studio_id, library_id, album_id, gallery_id, path, name, created_at) "
                  "VALUES ('s1', 'L1', 'A1', 'G1', '/p', 'p', '2024-01-01T00:00:00.000Z')"));
  ASSERT_TRUE(run("INSERT INTO folder_files (folder_id, rel_path, size_bytes, mtime_ms, state) "
                  "VALUES (1, 'a.jpg', 1, 1, 'sent')"));
  // SQLite leaves foreign keys unenforced by default and sets them per connection, so this checks
  // a setting of the store's own connection. Folder 99 does not exist.
  EXPECT_EQ(err(run("INSERT INTO folder_files (folder_id, rel_path, size_bytes, mtime_ms, state) "
                "VALUES (99, 'b.jpg', 1, 1, 'seen')")),
            "FOREIGN KEY constraint failed");
  // The file row belongs to folder 1 and goes with it through ON DELETE CASCADE.
  ASSERT_TRUE(run("DELETE FROM sync_folders WHERE id = 1"));
  EXPECT_EQ(one_in(dir / "catalog.sqlite", "SELECT count(*) FROM folder_files"),
            "0");

  EXPECT_TRUE(run("INSERT INTO upload_queue (studio_id, gallery_id, path, operation_key, size_bytes, state, "
                  "created_at) VALUES ('s1', 'G1', '/a', 'u1', 1, 'paused', 't'), ('s1', 'G1', '/b', 'u2', 1, "
                  "'queued', 't')"));
  // Deletes the row with the highest id, the case in which a table without AUTOINCREMENT would
  // give the number 2 out again. The next insert has to get 3.
  EXPECT_TRUE(run("DELETE FROM upload_queue WHERE id = 2"));
  EXPECT_TRUE(run("INSERT INTO upload_queue (studio_id, gallery_id, path, operation_key, size_bytes, created_at) "
                  "VALUES ('s1', 'G1', '/c', 'u3', 1, 't')"));
  EXPECT_EQ(one_in(dir / "catalog.sqlite",
                "SELECT id FROM upload_queue WHERE operation_key = 'u3'"),
            "3");
  // The word sending is a state of operations but not of uploads. Only the start of the message is
  // compared, as the rest describes the constraint.
  EXPECT_TRUE(err(run("INSERT INTO upload_queue (studio_id, gallery_id, path, operation_key, size_bytes, state, "
                  "created_at) VALUES ('s1', 'G1', '/d', 'u4', 1, 'sending', 't')"))
                  .starts_with("CHECK constraint failed"));
  // The column has a default, but that applies only when the column is left out; an explicit NULL
  // is refused.
  EXPECT_EQ(err(run("INSERT INTO operations (studio_id, operation_key, method, path, edited_at, state) "
                "VALUES ('s1', 'o1', 'POST', '/x', 't', NULL)")),
            "NOT NULL constraint failed: operations.state");
}

// ---------------------------------------------------------------------------

TEST(StoreLock, ThrowingBodyPoisonsTheStoreForTheRestOfItsLife) {
  TempDir dir;
  auto file = dir / "catalog.sqlite";
  auto store = open_store(file);
  ASSERT_TRUE(store.kv_set("account", "{}"));

  // Leaves by an exception with a transaction open and a row written, the worst state a body can
  // leave behind.
  auto thrown = store.with([](Connection& conn) -> Result<void> {
    must(conn.exec("BEGIN DEFERRED"));
    must(conn.exec("INSERT INTO settings (key, value) VALUES ('half', '1')"));
    throw std::runtime_error("a bug in the body");
  });
  ASSERT_FALSE(thrown);
  // The caller gets the fixed text, not the message of the exception.
  EXPECT_EQ(thrown.error(), "catalog lock poisoned");

  // The body's transaction was rolled back at once: another connection can
  // write without waiting and does not see the row.
  {
    auto other = raw(file);
    // With no waiting allowed, the insert below would fail at once if the abandoned transaction
    // still held the write lock.
    other.set_busy_timeout(0);
    EXPECT_TRUE(other.exec("INSERT INTO settings (key, value) VALUES ('other', '2')"));
    EXPECT_EQ(one(other, "SELECT count(*) FROM settings WHERE key = 'half'"), "0");
  }

  // Shows that a poisoned store refuses before calling the body, not after it.
  bool ran = false;
  auto skipped = store.with([&](Connection&) -> Result<void> {
    ran = true;
    return {};
  });
  EXPECT_EQ(err(skipped), "catalog lock poisoned");
  EXPECT_FALSE(ran);
  EXPECT_EQ(err(store.kv_get("account")), "catalog lock poisoned");
  EXPECT_EQ(err(store.kv_set("account", "{}")), "catalog lock poisoned");
  EXPECT_EQ(err(store.kv_delete("account")), "catalog lock poisoned");
  EXPECT_EQ(err(store.schema_version()), "catalog lock poisoned");
}

TEST(StoreLock, LettingTheWaitingInReturnsOnceEachOfThemHadTheLock) {
  TempDir dir;
  auto store = open_store(dir / "catalog.sqlite");
  store.let_waiting_in();  // nobody waits: returns at once

  std::atomic<int> had_it{0};
  // Declared after the store and the counter, so the threads are joined before either is
  // destroyed.
  std::vector<std::jthread> callers;
  // Holds the lock while the three callers start, so they have to queue up behind it.
  ASSERT_TRUE(store.with([&](Connection&) -> Result<void> {
    for (int i = 0; i < 3; ++i) {
      callers.emplace_back([&] {
        (void)store.with([&](Connection&) -> Result<void> {
          ++had_it;
          return {};
        });
      });
    }
    // Waits until all three are counted as waiting. Letting go earlier could allow this thread
    // back in before a late caller had even asked for the lock.
    EXPECT_TRUE(qs::test::eventually([&] { return store.waiting() == 3; }));
    return {};
  }));
  // The holder lets go and takes the lock again at once: the three were
  // let in first.
  store.let_waiting_in(std::chrono::seconds(60));
  // Without the handover this second call could overtake the queue and find fewer than 3.
  ASSERT_TRUE(store.with([&](Connection&) -> Result<void> {
    EXPECT_EQ(had_it.load(), 3);
    return {};
  }));
}

TEST(StoreLock, CachedStatementsAreResetOnEveryWayOut) {
  TempDir dir;
  auto store = open_store(dir / "catalog.sqlite");
  for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(store.kv_set(key, "1"));
  constexpr const char* list = "SELECT key FROM settings ORDER BY key";

  auto failed = store.with([&](Connection& conn) -> Result<void> {
    auto stmt = conn.cached(list);
    if (!stmt) return std::unexpected(stmt.error());
    // Has its own message, so the check below proves that the body got as far as the first row.
    if (auto row = stmt->step(); !row || !*row) return std::unexpected(qs::sqlite::Error{1, "no first row"});
    // Leaves with the statement standing on row a and two more to come.
    return std::unexpected(qs::sqlite::Error{1, "stopped after one row"});
  });
  EXPECT_EQ(err(failed), "stopped after one row");

  auto early = store.with([&](Connection& conn) -> Result<std::string> {
    auto stmt = conn.cached(list);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto row = stmt->step(); !row) return std::unexpected(row.error());
    // Leaves early again, this time with success, so both ways out are covered before the count
    // below.
    return stmt->column_text(0);
  });
  EXPECT_EQ(early, "a");  // from the first row again, not where the last use stopped

  auto busy = store.with([&](Connection& conn) -> Result<int> {
    int count = 0;
    // Walks over all prepared statements of the connection. One that was stepped but neither
    // finished nor reset is busy, and it would hold a read transaction open.
    for (sqlite3_stmt* s = sqlite3_next_stmt(conn.handle(), nullptr); s; s = sqlite3_next_stmt(conn.handle(), s)) {
      count += sqlite3_stmt_busy(s) ? 1 : 0;
    }
    return count;
  });
  EXPECT_EQ(busy, 0);
}


// ---------------------------------------------------------------------------
// Reads on connections of their own

// The value of one `settings` row as a read on a reading connection sees it.
std::optional<std::string> read_setting(Store& store, const std::string& key) {
  auto value = store.read([&](Connection& conn) -> Result<std::optional<std::string>> {
    auto stmt = conn.prepare("SELECT value FROM settings WHERE key = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, key);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // No row is a valid answer here, unlike an error, which the caller of this helper gets as an
    // exception.
    if (!*row) return std::nullopt;
    return stmt->column_text(0);
  });
  if (!value) throw std::runtime_error(value.error());
  return *value;
}

// A writer holds the store mutex inside an open transaction until released;
// reads meanwhile neither wait for it nor see its rows.
class HeldWriter {
 public:
  // The constructor returns once the writes are done and the transaction is open, so a test can
  // start its reads right away. The writes have to succeed, because holding_ is set only after
  // them.
  HeldWriter(Store& store, std::function<Result<void>(Connection&)> writes, bool commit)
      : thread_([this, &store, writes = std::move(writes), commit] {
          // Written by the thread and read only after the join in release(), so it needs no lock
          // of its own.
          result_ = store.with([&](Connection& conn) {
            return qs::sqlite::transaction(conn, [&](Connection& tx) -> Result<void> {
              if (auto done = writes(tx); !done) return done;
              {
                std::unique_lock lock(mutex_);
                holding_ = true;
                changed_.notify_all();
                // The wait gives up mutex_, so the constructor and release() can take it while the
                // transaction stays open.
                changed_.wait(lock, [&] { return released_; });
              }
              // Returning an error is what makes the transaction roll back. It also becomes the
              // result that release() hands out.
              if (!commit) return std::unexpected(qs::sqlite::Error{1, "given up"});
              return {};
            });
          });
        }) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return holding_; });
  }
  // Ends the thread when a test leaves early; destroying a joinable std::thread would terminate
  // the program.
  ~HeldWriter() { release(); }
  // Lets the writer end its transaction and waits until it has.
  std::expected<void, std::string> release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    // The check allows a second call, which happens whenever the destructor follows an explicit
    // release().
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool released_ = false;
  std::expected<void, std::string> result_;
  // Declared last, because members are initialised in order of declaration and the thread uses the
  // others as soon as it starts.
  std::thread thread_;
};

Result<void> put(Connection& conn, const char* key, const char* value) { return qs::store::upsert_setting(conn, key, value); }

TEST(StoreReaders, ReadsSeeOnlyCommittedRowsAndNeverWaitForTheWriter) {
  TempDir dir;
  auto store = open_store(dir / "catalog.sqlite");
  ASSERT_TRUE(store.kv_set("k", "\"before\""));
  struct Case {
    const char* name;
    bool commit;
    const char* after;
  };
  for (const Case& c : {Case{"committed", true, "\"after\""}, Case{"rolled back", false, "\"before\""}}) {
    SCOPED_TRACE(c.name);
    // Puts the old value back, since the committed round leaves the new one behind.
    ASSERT_TRUE(store.kv_set("k", "\"before\""));
    HeldWriter writer(
        store,
        [](Connection& tx) -> Result<void> {
          if (auto done = put(tx, "k", "\"after\""); !done) return done;
          return put(tx, "new", "1");
        },
        c.commit);
    // The writer holds the store mutex: these return anyway, with what was
    // committed before it began.
    auto during = std::async(std::launch::async, [&] {
      return std::tuple(read_setting(store, "k"), read_setting(store, "new"), store.kv_get("k").value());
    });
    const bool answered = during.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "a read waited for the writer";
    // Releases the writer before the results are fetched. A blocked read can then finish, and the
    // future's destructor, which waits for its task, does not get stuck.
    EXPECT_EQ(writer.release().has_value(), c.commit);
    if (answered) {
      EXPECT_EQ(during.get(), std::tuple(std::optional<std::string>("\"before\""), std::optional<std::string>(),
                                         std::optional<std::string>("\"before\"")));
    }
    // A read begun after the writer has ended sees the outcome: the new value after a commit, the
    // old one after a rollback.
    EXPECT_EQ(read_setting(store, "k"), c.after);
    EXPECT_EQ(store.kv_get("new").value(), c.commit ? std::optional<std::string>("1") : std::nullopt);
    ASSERT_TRUE(store.kv_delete("new"));
  }
}

TEST(StoreReaders, OneReadSeesOneStateEvenWhenAWriteCommitsHalfWayThrough) {
  TempDir dir;
  auto store = open_store(dir / "catalog.sqlite");
  ASSERT_TRUE(store.kv_set("a", "1"));
  ASSERT_TRUE(store.kv_set("b", "1"));
  // A write of both rows commits between the read's two statements.
  auto seen = store.read([&](Connection& conn) -> Result<std::string> {
    std::string both;
    {
      auto first = conn.prepare("SELECT value FROM settings WHERE key = 'a'");
      if (!first) return std::unexpected(first.error());
      if (auto row = first->step(); !row || !*row) return std::unexpected(qs::sqlite::Error{1, "no a"});
      both = first->column_text(0);
    }  // the first statement is done before the write
    // Joined on the spot, so the commit is complete before the second statement runs.
    std::thread([&] {
      EXPECT_TRUE(store.with([](Connection& c) {
        return qs::sqlite::transaction(c, [](Connection& tx) -> Result<void> {
          if (auto done = put(tx, "a", "2"); !done) return done;
          return put(tx, "b", "2");
        });
      }));
    }).join();
    auto second = conn.prepare("SELECT value FROM settings WHERE key = 'b'");
    if (!second) return std::unexpected(second.error());
    if (auto row = second->step(); !row || !*row) return std::unexpected(qs::sqlite::Error{1, "no b"});
    return both + second->column_text(0);
  });
  // The first digit is a and the second b. If each statement saw the newest commit, the result
  // would be "12".
  EXPECT_EQ(seen, "11");
  // Two new reads, after the first has ended, see both committed values.
  EXPECT_EQ(read_setting(store, "a").value() + read_setting(store, "b").value(), "22");
}

TEST(StoreReaders, ReadsWriteNothingAndShareTheStoreErrors) {
  TempDir dir;
  const fs::path file = dir / "catalog.sqlite";
  auto store = open_store(file);
  auto wrote = store.read([](Connection& conn) { return conn.exec("INSERT INTO settings (key, value) VALUES ('x', '1')"); });
  ASSERT_FALSE(wrote);
  // Looks for one word only, because the rest of SQLite's message is not what is being tested.
  EXPECT_NE(wrote.error().find("readonly"), std::string::npos) << wrote.error();
  EXPECT_EQ(one_in(file, "SELECT count(*) FROM settings WHERE key = 'x'"), "0");
  // An error of the body is its text; the reader stays usable.
  auto failed = store.read([](Connection& conn) { return conn.exec("SELECT * FROM no_such_table"); });
  EXPECT_EQ(err(failed), "no such table: no_such_table");
  EXPECT_EQ(read_setting(store, "x"), std::nullopt);

  // A read that throws poisons the store like a writer that throws.
  auto thrown = store.read([](Connection&) -> Result<void> { throw std::runtime_error("a bug in the body"); });
  EXPECT_EQ(err(thrown), "catalog lock poisoned");
  // The body would succeed, so the error comes from the poisoned state alone. The lines below show
  // that it reaches writers and key lookups too.
  EXPECT_EQ(err(store.read([](Connection&) -> Result<void> { return {}; })), "catalog lock poisoned");
  EXPECT_EQ(err(store.with([](Connection&) -> Result<void> { return {}; })), "catalog lock poisoned");
  EXPECT_EQ(err(store.kv_get("k")), "catalog lock poisoned");
}

TEST(StoreReaders, ManyReadsAtOnceAllFinish) {
  TempDir dir;
  auto store = open_store(dir / "catalog.sqlite");
  ASSERT_TRUE(store.kv_set("k", "1"));
  // More callers than reading connections, all inside a read at once for a
  // while: the later ones wait for a connection to be given back.
  std::atomic<int> inside{0}, most{0}, done{0};
  {
    // The inner block joins the callers, so the counters are final when they are checked.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 24; ++i) {
      callers.emplace_back([&] {
        for (int round = 0; round < 20; ++round) {
          auto value = store.read([&](Connection& conn) -> Result<std::string> {
            const int now = ++inside;
            int seen = most.load();
            // Keeps the highest number of simultaneous reads. A failed exchange loads the current
            // maximum into seen, and the loop ends once that is at least now: with now at 5 and
            // seen at 3 it stores 5, unless another caller has already put in 5 or more.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            auto stmt = conn.cached("SELECT value FROM settings WHERE key = 'k'");
            if (!stmt) return std::unexpected(stmt.error());
            auto row = stmt->step();
            // Counted out before the result is examined, so a failed step does not leave the
            // number too high.
            --inside;
            if (!row) return std::unexpected(row.error());
            return stmt->column_text(0);
          });
          if (value == "1") ++done;
        }
      });
    }
  }
  EXPECT_EQ(done.load(), 24 * 20);
  // Shows that reads really overlapped. The exact peak depends on thread scheduling, so it is not
  // tested.
  EXPECT_GT(most.load(), 1);
}

// A value kept for reads goes stale with the writer's writes to its table,
// whichever connection read it, and with nothing else.
TEST(StoreReaders, KeptReadsFollowTheWritersWrites) {
  TempDir dir;
  auto store = open_store(dir / "catalog.sqlite");
  // Tied to the operations table; writes to that table are the ones that should make the value
  // stale.
  qs::sqlite::KeptRead<std::int64_t> kept("operations");
  int reads = 0;
  const auto count = [&](Connection& conn) {
    return kept.get(conn, "all", [&](Connection& c) -> Result<std::int64_t> {
      // Counts how often the query really runs. A value served from what was kept leaves it
      // unchanged.
      ++reads;
      auto stmt = c.prepare("SELECT count(*) FROM operations");
      if (!stmt) return std::unexpected(stmt.error());
      if (auto row = stmt->step(); !row) return std::unexpected(row.error());
      return stmt->column_int64(0);
    });
  };
  const auto read_count = [&] { return store.read(count).value(); };
  const auto insert = [](Connection& conn, const std::string& key) {
    return conn.exec("INSERT INTO operations (studio_id, operation_key, method, path, edited_at) VALUES ('s1', '" +
                     key + "', 'POST', '/p', 't')");
  };
  EXPECT_EQ(read_count(), 0);
  EXPECT_EQ(read_count(), 0);
  EXPECT_EQ(reads, 1);  // kept: nothing was written

  struct Step {
    const char* name;
    std::function<std::expected<void, std::string>()> write;
    std::int64_t count;
    // Whether the first read after the write has to run the query again.
    bool read_again;
  };
  // The steps build on each other: o1 stays from the second one on, so the later counts are 1 and
  // not 0.
  const std::vector<Step> steps = {
      {"a write to another table", [&] { return store.kv_set("k", "1"); }, 0, false},
      {"a committed write", [&] { return store.with([&](Connection& c) { return insert(c, "o1"); }); }, 1, true},
      {"a rolled-back write",
       [&] {
         (void)store.with([&](Connection& c) {
           // Expects a fresh query even though the count is back at 1, as the rolled-back write
           // touched the table.
           return qs::sqlite::transaction(c, [&](Connection& tx) -> Result<void> {
             if (auto done = insert(tx, "o2"); !done) return done;
             return std::unexpected(qs::sqlite::Error{1, "given up"});
           });
         });
         // The failure of the transaction is intended, so the step itself reports success to the
         // assertion in the loop.
         return std::expected<void, std::string>();
       },
       1, true},
      // Read on the writing connection inside the transaction, after its
      // write: that value must not outlive the rollback.
      {"a value read inside a transaction that rolls back",
       [&] {
         (void)store.with([&](Connection& c) {
           return qs::sqlite::transaction(c, [&](Connection& tx) -> Result<void> {
             if (auto done = insert(tx, "o3"); !done) return done;
             // Inside its own transaction the writer sees o1 and the uncommitted o3.
             EXPECT_EQ(count(tx).value(), 2);
             return std::unexpected(qs::sqlite::Error{1, "given up"});
           });
         });
         return std::expected<void, std::string>();
       },
       1, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(step.write());
    // Taken after the write, because the last step runs the query once itself and that run must
    // not count as the read being tested.
    const int before = reads;
    EXPECT_EQ(read_count(), step.count);
    EXPECT_EQ(reads > before, step.read_again);
    // Asks on the writing connection and then once more on a reading one, so a value kept by
    // either is checked against the other.
    EXPECT_EQ(store.with(count).value(), step.count);
    EXPECT_EQ(read_count(), step.count);
  }
}

}  // namespace

namespace {

std::int64_t synchronous_of(Connection& conn) {
  auto stmt = conn.prepare("PRAGMA synchronous");
  // The value -1 matches none of the expected levels, so a failed query shows up as a failed
  // comparison.
  if (!stmt || !stmt->step()) return -1;
  return stmt->column_int64(0);
}

// Refetchable rows commit without a disk sync (1, NORMAL); the user's own work,
// and everything after any transaction however it ended, with one (2, FULL).
TEST(StoreDurability, OnlyRefetchableTransactionsSkipTheDiskSync) {
  using qs::store::Durability;
  TempDir dir;
  auto store = open_store(dir / "catalog.sqlite");
  struct Case {
    const char* name;
    Durability durability;
    bool body_fails;
    std::int64_t inside;
  };
  for (const Case& c : {Case{"refetchable", Durability::refetchable, false, 1},
                        Case{"refetchable, failed", Durability::refetchable, true, 1},
                        Case{"user's work", Durability::users_work, false, 2},
                        Case{"user's work, failed", Durability::users_work, true, 2}}) {
    SCOPED_TRACE(c.name);
    // Reset for each case, so a body that did not run cannot pass on the value of the case before.
    std::int64_t inside = -1;
    auto done = store.with([&](Connection& conn) {
      return qs::store::transaction(conn, c.durability, [&](Connection& tx) -> Result<void> {
        // Asked inside the transaction, since the level applies to the connection and is expected
        // back at 2 once the transaction ends.
        inside = synchronous_of(tx);
        // Writes before the possible failure, so the failing cases have something to roll back.
        if (auto put = qs::store::upsert_setting(tx, "k", "\"v\""); !put) return put;
        if (c.body_fails) return std::unexpected(qs::sqlite::Error{1, "refused"});
        return {};
      });
    });
    EXPECT_EQ(done.has_value(), !c.body_fails);
    EXPECT_EQ(inside, c.inside);
    EXPECT_EQ(store.with([](Connection& conn) -> Result<std::int64_t> { return synchronous_of(conn); }), 2);
  }
}

// The log is copied into the catalog file by the store's own checkpointer,
// not inside a caller's commit (SQLite's automatic checkpoint is off): the
// file grows while a caller holds the store lock.
TEST(StoreDurability, ALongLogIsCopiedIntoTheCatalogInTheBackground) {
  TempDir dir;
  const fs::path file = dir / "catalog.sqlite";
  auto store = open_store(file);
  // Size of the main file alone; the log is a file of its own beside it.
  const auto before = fs::file_size(file);
  // With 500 rows in each of 4 rounds this makes 6,000,000 bytes of values, well above the growth
  // of 4,000,000 waited for below, so a last part of the log may still be uncopied.
  const std::string value(3000, 'x');
  for (int round = 0; round < 4; ++round) {
    auto done = store.with([&](Connection& conn) {
      // One transaction per round, because a checkpoint can copy only what has been committed.
      return qs::store::transaction(conn, [&](Connection& tx) -> Result<void> {
        for (int i = 0; i < 500; ++i) {
          // Keys run from bulk.0.0 to bulk.3.499. No two are equal, so the upserts add 2000 rows
          // and replace none.
          const std::string key = "bulk." + std::to_string(round) + "." + std::to_string(i);
          if (auto put = qs::store::upsert_setting(tx, key, value); !put) return put;
        }
        return {};
      });
    });
    ASSERT_TRUE(done) << done.error();
  }
  // Waited for with the store lock held: the copy needs nothing of a caller.
  auto grown = store.with([&](Connection&) -> Result<bool> {
    return qs::test::eventually([&] { return fs::file_size(file) > before + 4'000'000; });
  });
  EXPECT_EQ(grown, true) << fs::file_size(file);
  // A plain connection reads the file together with its log, so the full count is expected even
  // where copying is not finished.
  EXPECT_EQ(one_in(file, "SELECT count(*) FROM settings WHERE key LIKE 'bulk.%'"), "2000");
}

}  // namespace
