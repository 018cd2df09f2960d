#include "journal.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace qs::journal {
namespace {

using DbError = std::unexpected<sqlite::Error>;

constexpr std::string_view studio_prefix = "/v1/studio/";

// Statements keep their whole text in one literal so the statement cache can
// key them by it.
constexpr std::string_view upsert_answer_sql =
    "INSERT INTO mirror_responses (studio_id, path, tier, status, body, fetched_at, stale) "
    "VALUES (?1, ?2, 1, 200, ?3, ?4, 0) "
    "ON CONFLICT (studio_id, path) DO UPDATE SET status = 200, body = excluded.body, "
    "fetched_at = excluded.fetched_at, stale = 0";

// The answer at the bare path and every answer at that path with a query.
// Text comparison is byte for byte here, so letter case counts, and the range
// is read from the primary key instead of scanning the studio's rows.
constexpr std::string_view candidates_sql =
    "SELECT path, body FROM mirror_responses WHERE studio_id = ?1 AND status = 200 AND body IS NOT NULL "
    "AND path = ?2 "
    "UNION ALL "
    "SELECT path, body FROM mirror_responses WHERE studio_id = ?1 AND status = 200 AND body IS NOT NULL "
    "AND path >= ?3 AND path < ?4";

constexpr std::string_view rewrite_body_sql =
    "UPDATE mirror_responses SET body = ?3 WHERE studio_id = ?1 AND path = ?2";

// Read in queue order straight from the table, which holds only queued and
// failed operations: no sort of the patch texts and no temporary table (a
// subquery or an IN list on an index builds one each time the statement runs).
constexpr std::string_view queued_patches_sql =
    "SELECT seq, patches FROM operations NOT INDEXED WHERE studio_id = ?1 "
    "AND state IN ('pending', 'sending') AND patches IS NOT NULL ORDER BY seq";

// Each queued operation of a studio with the text member "mark" of its meta,
// read by SQLite's JSON functions (none when the meta is not valid JSON, not
// an object, or its mark is not a text). Sent operations leave the table, so
// reading it in queue order costs less than the studio index with a sort.
constexpr std::string_view queued_lists_sql =
    "SELECT method, path, scope, held, CASE WHEN json_valid(meta) AND json_type(meta, '$.mark') = 'text' "
    "THEN json_extract(meta, '$.mark') END FROM operations NOT INDEXED "
    "WHERE studio_id = ?1 AND state IN ('pending', 'sending') ORDER BY seq";

constexpr std::string_view pending_sql =
    "SELECT COUNT(*) FROM operations WHERE studio_id = ?1 AND held = 0 AND state IN ('pending', 'sending')";

constexpr std::string_view insert_operation_sql =
    "INSERT OR IGNORE INTO operations (studio_id, operation_key, method, path, body, edited_at, state, meta, held, "
    "scope, patches) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending', ?7, ?8, ?9, ?10)";

// The end of the byte range of texts that begin with `prefix` ("…/" or "…?",
// so raising the last byte never wraps): [prefix, after_prefix(prefix)).
std::string after_prefix(std::string prefix) {
  prefix.back() = static_cast<char>(prefix.back() + 1);
  return prefix;
}

std::vector<std::string_view> split(std::string_view rest) {
  std::vector<std::string_view> out;
  while (true) {
    auto slash = rest.find('/');
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    rest.remove_prefix(slash + 1);
  }
}

std::string prefix_scope(std::string_view target) {
  const std::string_view path = path_part(target);
  if (!path.starts_with(studio_prefix)) return {};
  const auto s = split(path.substr(studio_prefix.size()));
  auto present = [&](std::size_t i) { return i < s.size() && !s[i].empty(); };
  std::size_t covered = 0;
  if (s[0] == "libraries" && present(1)) {
    covered = 2;
    if (s.size() > 2 && s[2] == "albums" && present(3)) {
      covered = 4;
      if (s.size() > 4 && s[4] == "galleries" && present(5)) covered = 6;
    }
  }
  if (covered == 0) return {};
  std::string scope(studio_prefix);
  for (std::size_t i = 0; i < covered; ++i) {
    if (i > 0) scope += '/';
    scope += s[i];
  }
  return scope;
}

bool any_root_holds(const std::vector<std::string>& roots, std::string_view path) {
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) { return is_under(root, path); });
}

// Appends the text to the list unless the list has it already.
void add_once(std::vector<std::string>& list, std::set<std::string, std::less<>>& seen, std::string_view text) {
  if (seen.contains(text)) return;
  seen.emplace(text);
  list.emplace_back(text);
}

sqlite::Result<void> apply_set(Connection& conn, std::string_view studio_id, const Patch::Set& set,
                               std::string_view edited_at) {
  auto stmt = conn.cached(upsert_answer_sql);
  if (!stmt) return DbError(std::move(stmt.error()));
  return stmt->bind(1, studio_id).bind(2, set.path).bind(3, json::dump(set.value)).bind(4, edited_at).run();
}

// Runs `sql` over the studio's answers at `path` and at `path` with a query
// ("path?…", ?3 to ?4), and with `below` also under it ("path/…", ?5 to ?6).
// Byte ranges, not LIKE: LIKE ignores letter case and reads "%" and "_" in the
// path as wildcards; the ranges are read from the primary key.
sqlite::Result<void> on_answers_at(Connection& conn, std::string_view sql, std::string_view studio_id,
                                   const std::string& path, bool below) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return DbError(std::move(stmt.error()));
  const std::string query = path + "?";
  stmt->bind(1, studio_id).bind(2, path).bind(3, query).bind(4, after_prefix(query));
  if (below) {
    const std::string under = path + "/";
    stmt->bind(5, under).bind(6, after_prefix(under));
  }
  return stmt->run();
}

sqlite::Result<void> delete_answers_under(Connection& conn, std::string_view studio_id, const std::string& root) {
  return on_answers_at(conn,
                       "DELETE FROM mirror_responses WHERE studio_id = ?1 AND (path = ?2 OR (path >= ?3 AND path < ?4) "
                       "OR (path >= ?5 AND path < ?6))",
                       studio_id, root, true);
}

// The seqs of the rows (seq, scope) that `select_sql` gives for the studio
// whose scope passes `keep`; all read before the caller changes any.
sqlite::Result<std::vector<std::int64_t>> seqs_by_scope(Connection& conn, std::string_view select_sql,
                                                        std::string_view studio_id, auto&& keep) {
  auto stmt = conn.prepare(select_sql);
  if (!stmt) return DbError(std::move(stmt.error()));
  stmt->bind(1, studio_id);
  std::vector<std::int64_t> seqs;
  while (true) {
    auto row = stmt->step();
    if (!row) return DbError(std::move(row.error()));
    if (!*row) return seqs;
    if (keep(stmt->column_view(1))) seqs.push_back(stmt->column_int64(0));
  }
}

// Runs `sql` (?1: the seq) once per seq; gives the number of rows it changed.
sqlite::Result<std::int64_t> run_each(Connection& conn, std::string_view sql, const std::vector<std::int64_t>& seqs) {
  std::int64_t changed = 0;
  for (std::int64_t seq : seqs) {
    auto stmt = conn.cached(sql);
    if (!stmt) return DbError(std::move(stmt.error()));
    if (auto done = stmt->bind(1, seq).run(); !done) return DbError(std::move(done.error()));
    changed += conn.changes();
  }
  return changed;
}

// The never-sent subtree of a local root goes: its operations (held or not,
// failed ones too) and its mirrored answers.
sqlite::Result<void> drop_subtree(Connection& conn, std::string_view studio_id, const std::string& root,
                                  const std::vector<Patch>& patches, std::string_view edited_at) {
  for (const Patch& patch : patches) {
    if (auto applied = apply_patch(conn, studio_id, patch, edited_at); !applied) return applied;
  }
  auto doomed = seqs_by_scope(conn, "SELECT seq, scope FROM operations WHERE studio_id = ?1 AND scope <> ''",
                             studio_id, [&](std::string_view scope) { return is_under(root, scope); });
  if (!doomed) return DbError(std::move(doomed.error()));
  if (auto deleted = run_each(conn, "DELETE FROM operations WHERE seq = ?1", *doomed); !deleted) {
    return DbError(std::move(deleted.error()));
  }
  return delete_answers_under(conn, studio_id, root);
}

// Parsed patch lists of queued operations, by studio and `seq`. A row's
// patches are written once and never rewritten, so a seq keeps its list; the
// stored text is compared as well, so that two catalogs open in one process
// (tests) never share an entry. Every reading of the queue lists the studio's
// queued seqs afresh and drops the others: sent, failed and dropped edits
// leave at once.
struct ParsedList {
  std::string text;
  std::optional<std::vector<Patch>> patches;  // none: the text does not read
};
using ParsedPtr = std::shared_ptr<const ParsedList>;

struct PatchCache {
  std::mutex mutex;
  std::map<std::string, std::map<std::int64_t, ParsedPtr>, std::less<>> studios;
};

PatchCache& patch_cache() {
  static PatchCache cache;
  return cache;
}

using PatchLists = std::shared_ptr<const std::vector<ParsedPtr>>;

sqlite::Result<std::vector<ParsedPtr>> read_patch_lists(Connection& conn, std::string_view studio_id) {
  auto stmt = conn.cached(queued_patches_sql);
  if (!stmt) return DbError(std::move(stmt.error()));
  stmt->bind(1, studio_id);
  PatchCache& cache = patch_cache();
  std::lock_guard lock(cache.mutex);
  auto known = cache.studios.find(studio_id);
  std::map<std::int64_t, ParsedPtr> listed;
  std::vector<ParsedPtr> lists;
  while (true) {
    auto row = stmt->step();
    if (!row) return DbError(std::move(row.error()));
    if (!*row) break;
    const std::int64_t seq = stmt->column_int64(0);
    const std::string_view text = stmt->column_view(1);
    ParsedPtr list;
    if (known != cache.studios.end()) {
      auto hit = known->second.find(seq);
      if (hit != known->second.end() && hit->second->text == text) list = hit->second;
    }
    if (!list) {
      auto parsed = read_patches(text);
      list = std::make_shared<const ParsedList>(
          ParsedList{std::string(text), parsed ? std::optional(std::move(*parsed)) : std::nullopt});
    }
    listed.emplace_hint(listed.end(), seq, list);
    lists.push_back(std::move(list));
  }
  if (listed.empty()) {
    if (known != cache.studios.end()) cache.studios.erase(known);
  } else if (known != cache.studios.end()) {
    known->second = std::move(listed);
  } else {
    cache.studios.emplace(std::string(studio_id), std::move(listed));
  }
  return lists;
}

// The studio's queued patch lists in queue order. The overlay runs for every
// answer the mirror records, while the queue mostly stands still (empty, as a
// rule), so the lists are kept until the operations table is written again.
sqlite::Result<PatchLists> queued_patch_lists(Connection& conn, std::string_view studio_id) {
  static sqlite::KeptRead<PatchLists> kept("operations");
  return kept.get(conn, studio_id, [&](Connection& c) -> sqlite::Result<PatchLists> {
    auto lists = read_patch_lists(c, studio_id);
    if (!lists) return DbError(std::move(lists.error()));
    return std::make_shared<const std::vector<ParsedPtr>>(std::move(*lists));
  });
}

// The library, album or gallery path a write concerns (the created thing's own
// path for a creation with a text `entityId`), or empty.
std::string scope_of(std::string_view method, std::string_view target, const Json& meta) {
  if (is_creation(method, target) && meta.is_object()) {
    auto id = meta.find("entityId");
    if (id != meta.end() && id->is_string()) return std::string(target) + "/" + id->get_ref<const std::string&>();
  }
  return prefix_scope(target);
}

// The sorted, repeat-free paths of the patches.
std::vector<std::string> touched_paths(const std::vector<Patch>& patches) {
  std::vector<std::string> paths;
  paths.reserve(patches.size());
  for (const Patch& patch : patches) paths.push_back(patch.path());
  std::sort(paths.begin(), paths.end());  // std::string compares bytes as unsigned
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

Json stored_meta(const Json& meta, const std::vector<Patch>& patches) {
  Json out = meta.is_object() ? meta : Json::object();
  out["touched"] = touched_paths(patches);  // replaces whatever the page sent
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

sqlite::Result<void> apply_patch(Connection& conn, std::string_view studio_id, const Patch& patch,
                                 std::string_view edited_at) {
  if (const auto* set = std::get_if<Patch::Set>(&patch.change)) return apply_set(conn, studio_id, *set, edited_at);

  const std::string& path = patch.path();
  struct Candidate {
    std::string path;
    std::string body;
  };
  std::vector<Candidate> candidates;  // all read before any is changed
  {
    auto stmt = conn.cached(candidates_sql);
    if (!stmt) return DbError(std::move(stmt.error()));
    const std::string with_query = path + "?";
    stmt->bind(1, studio_id).bind(2, path).bind(3, with_query).bind(4, after_prefix(with_query));
    while (true) {
      auto row = stmt->step();
      if (!row) return DbError(std::move(row.error()));
      if (!*row) break;
      candidates.push_back({stmt->column_text(0), stmt->column_text(1)});
    }
  }
  for (auto& candidate : candidates) {
    if (!concerns(patch, candidate.path)) continue;
    auto answer = json::parse_strict(candidate.body);
    if (!answer) continue;  // a body that is not JSON stays as it is
    if (!apply_to(candidate.path, *answer, patch)) continue;
    auto stmt = conn.cached(rewrite_body_sql);
    if (!stmt) return DbError(std::move(stmt.error()));
    if (auto written = stmt->bind(1, studio_id).bind(2, candidate.path).bind(3, json::dump(*answer)).run(); !written) {
      return written;
    }
  }
  return {};
}

sqlite::Result<bool> overlay(Connection& conn, std::string_view studio_id, std::string_view path, Json& answer) {
  auto lists = queued_patch_lists(conn, studio_id);  // all read before any is applied
  if (!lists) return DbError(std::move(lists.error()));
  bool any = false;
  ItemIds ids;  // the answer's items found by id once, not per patch
  for (const auto& list : **lists) {
    if (!list->patches) continue;  // never written so; the operation is still replayed
    for (const Patch& patch : *list->patches) {
      if (concerns(patch, path) && apply_to(path, answer, patch, ids)) any = true;
    }
  }
  return any;
}

sqlite::Result<bool> has_patches(Connection& conn, std::string_view studio_id) {
  auto lists = queued_patch_lists(conn, studio_id);
  if (!lists) return DbError(std::move(lists.error()));
  return std::any_of((*lists)->begin(), (*lists)->end(),
                     [](const ParsedPtr& list) { return list->patches && !list->patches->empty(); });
}

sqlite::Result<void> mark_stale_at(Connection& conn, std::string_view studio_id, const std::string& path) {
  return on_answers_at(
      conn, "UPDATE mirror_responses SET stale = 1 WHERE studio_id = ?1 AND (path = ?2 OR (path >= ?3 AND path < ?4))",
      studio_id, path, false);
}

// ---------------------------------------------------------------------------

bool is_creation(std::string_view method, std::string_view target) {
  if (method != "POST" || target.find('?') != std::string_view::npos || !target.starts_with(studio_prefix)) {
    return false;
  }
  const auto s = split(target.substr(studio_prefix.size()));
  switch (s.size()) {
    case 1:
      return s[0] == "libraries";
    case 3:
      return s[0] == "libraries" && s[2] == "albums";
    case 5:
      return s[0] == "libraries" && s[2] == "albums" && s[4] == "galleries";
    default:
      return false;
  }
}

bool is_under(std::string_view root, std::string_view path) {
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

std::optional<std::string> translated_root(const std::vector<std::string>& roots, std::string_view path) {
  constexpr std::string_view prefix = "/v1/studio/translations/";
  const std::string_view part = path_part(path);
  if (!part.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = part.substr(prefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view kind = rest.substr(0, slash);
  const std::string_view id = rest.substr(slash + 1);
  if (id.empty() || id.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view plural;
  if (kind == "library") {
    plural = "libraries";
  } else if (kind == "album") {
    plural = "albums";
  } else if (kind == "gallery") {
    plural = "galleries";
  } else {
    return std::nullopt;
  }
  const std::string suffix = "/" + std::string(plural) + "/" + std::string(id);
  for (const std::string& root : roots) {
    if (root.ends_with(suffix)) return root;
  }
  return std::nullopt;
}

namespace {

// The studio's queued lists as the connection sees them. The pages poll them
// every few seconds while the queue mostly stands still, so they are kept until
// the operations table is written again.
sqlite::Result<QueuedLists> queued_lists_in(Connection& conn, std::string_view studio_id) {
  static sqlite::KeptRead<QueuedLists> kept("operations");
  return kept.get(conn, studio_id, [&](Connection& c) -> sqlite::Result<QueuedLists> {
    auto stmt = c.cached(queued_lists_sql);
    if (!stmt) return DbError(std::move(stmt.error()));
    stmt->bind(1, studio_id);
    QueuedLists lists;
    std::set<std::string, std::less<>> waiting, sending, marks;
    while (true) {
      auto row = stmt->step();
      if (!row) return DbError(std::move(row.error()));
      if (!*row) return lists;
      const std::string_view method = stmt->column_view(0);
      const std::string_view scope = stmt->column_view(2);
      const bool held = stmt->column_int64(3) != 0;
      if (!scope.empty()) {
        if (held && method == "POST") {
          lists.local_roots.emplace_back(scope);
        } else if (!held && is_creation(method, stmt->column_view(1))) {
          add_once(lists.sending, sending, scope);
        } else if (!held) {
          add_once(lists.waiting, waiting, scope);
        }
      }
      if (!stmt->column_is_null(4)) add_once(lists.marks, marks, stmt->column_view(4));
    }
  });
}

}  // namespace

sqlite::Result<std::vector<std::string>> local_roots_in(Connection& conn, std::string_view studio_id) {
  auto lists = queued_lists_in(conn, studio_id);
  if (!lists) return DbError(std::move(lists.error()));
  return std::move(lists->local_roots);
}

std::expected<std::vector<std::string>, std::string> local_roots(Store& store, std::string_view studio_id) {
  return store.read([&](Connection& conn) { return local_roots_in(conn, studio_id); });
}

bool is_local_path(Store& store, std::string_view studio_id, std::string_view path) {
  return is_local_path(local_roots(store, studio_id).value_or(std::vector<std::string>{}), path);
}

bool is_local_path(const std::vector<std::string>& roots, std::string_view path) {
  return any_root_holds(roots, path_part(path)) || translated_root(roots, path).has_value();
}

std::expected<Written, std::string> enqueue(Store& store, std::string_view studio_id, const NewOperation& operation,
                                            const std::vector<Patch>& patches, std::string_view edited_at) {
  const bool creation = is_creation(operation.method, operation.target);
  const std::string computed_scope = scope_of(operation.method, operation.target, operation.meta);
  const std::string meta = json::dump(stored_meta(operation.meta, patches));
  const std::string patch_text = write_patches(patches);

  return store.with([&](Connection& conn) {
    return sqlite::transaction(conn, [&](Connection& c) -> sqlite::Result<Written> {
      auto roots = local_roots_in(c, studio_id);
      if (!roots) return DbError(std::move(roots.error()));
      std::string scope = computed_scope;
      if (scope.empty()) scope = translated_root(*roots, operation.target).value_or(std::string());

      if (operation.method == "DELETE" && !scope.empty() &&
          std::find(roots->begin(), roots->end(), scope) != roots->end()) {
        if (auto dropped = drop_subtree(c, studio_id, scope, patches, edited_at); !dropped) {
          return DbError(std::move(dropped.error()));
        }
        return Written{Written::Dropped{scope}};
      }

      const bool held = creation || (!scope.empty() && any_root_holds(*roots, scope));
      auto insert = c.cached(insert_operation_sql);
      if (!insert) return DbError(std::move(insert.error()));
      insert->bind(1, studio_id)
          .bind(2, operation.operation_key)
          .bind(3, operation.method)
          .bind(4, operation.target)
          .bind(5, operation.body)
          .bind(6, edited_at)
          .bind(7, meta)
          .bind(8, held ? 1 : 0)
          .bind(9, scope)
          .bind(10, patch_text);
      if (auto inserted = insert->run(); !inserted) return DbError(std::move(inserted.error()));
      if (c.changes() == 1) {  // a known key applies nothing a second time
        for (const Patch& patch : patches) {
          if (auto applied = apply_patch(c, studio_id, patch, edited_at); !applied) {
            return DbError(std::move(applied.error()));
          }
        }
      }
      return Written{Written::Queued{held}};
    });
  });
}

std::expected<QueuedLists, std::string> queued_lists(Store& store, std::string_view studio_id) {
  return store.read([&](Connection& conn) { return queued_lists_in(conn, studio_id); });
}

std::expected<std::vector<std::string>, std::string> marks(Store& store, std::string_view studio_id) {
  auto lists = queued_lists(store, studio_id);
  if (!lists) return std::unexpected(std::move(lists.error()));
  return std::move(lists->marks);
}

std::expected<std::vector<std::string>, std::string> leaving(Store& store, std::string_view studio_id,
                                                             bool creating) {
  auto lists = queued_lists(store, studio_id);
  if (!lists) return std::unexpected(std::move(lists.error()));
  return std::move(creating ? lists->sending : lists->waiting);
}

std::expected<std::int64_t, std::string> release(Store& store, std::string_view studio_id, std::string_view path) {
  return store.with([&](Connection& conn) {
    return sqlite::transaction(conn, [&](Connection& c) -> sqlite::Result<std::int64_t> {
      auto freed = seqs_by_scope(c, "SELECT seq, scope FROM operations WHERE studio_id = ?1 AND held = 1", studio_id,
                                 [&](std::string_view scope) {
                                   // Rows without a scope are freed only by release_all.
                                   return !scope.empty() && (is_under(path, scope) || is_under(scope, path));
                                 });
      if (!freed) return DbError(std::move(freed.error()));
      return run_each(c, "UPDATE operations SET held = 0 WHERE seq = ?1", *freed);
    });
  });
}

std::expected<std::int64_t, std::string> release_all(Store& store, std::string_view studio_id) {
  return store.with([&](Connection& conn) -> sqlite::Result<std::int64_t> {
    auto stmt = conn.prepare("UPDATE operations SET held = 0 WHERE studio_id = ?1 AND held = 1");
    if (!stmt) return DbError(std::move(stmt.error()));
    if (auto done = stmt->bind(1, studio_id).run(); !done) return DbError(std::move(done.error()));
    return conn.changes();
  });
}

// ---------------------------------------------------------------------------

namespace {

sqlite::Result<std::int64_t> count_of(sqlite::Result<sqlite::Statement> stmt) {
  if (!stmt) return DbError(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return DbError(std::move(row.error()));
  return *row ? stmt->column_int64(0) : 0;
}

}  // namespace

std::int64_t pending(Store& store, std::string_view studio_id) {
  // Asked before every live read: kept until the operations table is written.
  static sqlite::KeptRead<std::int64_t> kept("operations");
  return store
      .read([&](Connection& conn) {
        return kept.get(conn, studio_id, [&](Connection& c) {
          auto stmt = c.cached(pending_sql);
          if (stmt) stmt->bind(1, studio_id);
          return count_of(std::move(stmt));
        });
      })
      .value_or(0);
}

std::expected<std::int64_t, std::string> pending_everywhere(Store& store) {
  return store.read([](Connection& conn) {
    return count_of(
        conn.cached("SELECT COUNT(*) FROM operations WHERE held = 0 AND state IN ('pending', 'sending')"));
  });
}

std::expected<std::int64_t, std::string> failed_count(Store& store) {
  return store.read([](Connection& conn) {
    return count_of(conn.cached("SELECT COUNT(*) FROM operations WHERE state = 'failed'"));
  });
}

json::Ordered to_json(const FailedOperation& f) {
  json::Ordered out = json::Ordered::object();
  out["seq"] = f.seq;
  out["studioId"] = f.studio_id;
  out["method"] = f.method;
  out["target"] = f.target;
  out["editedAt"] = f.edited_at;
  out["error"] = f.error;
  return out;
}

std::expected<std::vector<FailedOperation>, std::string> failed(Store& store) {
  return store.read([](Connection& conn) -> sqlite::Result<std::vector<FailedOperation>> {
    auto stmt = conn.prepare(
        "SELECT seq, studio_id, method, path, edited_at, COALESCE(last_error, 'refused') FROM operations "
        "WHERE state = 'failed' ORDER BY seq");
    if (!stmt) return DbError(std::move(stmt.error()));
    std::vector<FailedOperation> out;
    while (true) {
      auto row = stmt->step();
      if (!row) return DbError(std::move(row.error()));
      if (!*row) return out;
      out.push_back({stmt->column_int64(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3),
                     stmt->column_text(4), stmt->column_text(5)});
    }
  });
}

std::expected<void, std::string> dismiss_failed(Store& store) {
  return store.with([](Connection& conn) { return conn.exec("DELETE FROM operations WHERE state = 'failed'"); });
}

std::expected<void, std::string> wipe(Store& store) {
  return store.with(
      [](Connection& conn) { return conn.exec("DELETE FROM operations; DELETE FROM field_history;"); });
}

}  // namespace qs::journal
