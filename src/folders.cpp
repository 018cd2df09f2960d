// Pinned folders: their records and the user's actions on them.
#include "folders.h"

#include <cstdlib>
#include <vector>

#include "mirror.h"
#include "platform/utf8.h"
#include "store_rows.h"
#include "sync.h"

namespace qs::folders {
namespace {

using sqlite::Connection;
using sqlite::Statement;
using store::changed_rows;
using store::rows_of;
using store::run;
using store::update;
using DbError = std::unexpected<sqlite::Error>;

// An absent text becomes JSON null, so the member is still present in the object.
json::Json optional_text(const std::optional<std::string>& text) {
  return text ? json::Json(*text) : json::Json(nullptr);
}

// folder_of reads these columns by position, so the list and that function must change together.
// The trailing space lets folders_where append its WHERE directly.
constexpr std::string_view folder_columns =
    "SELECT id, studio_id, library_id, album_id, gallery_id, path, recursive, adopted, problem FROM sync_folders ";

// Gives the SQL condition for a selection of folders. Where::publish looks only for files with
// remove_requested set and ignores paused and problem, so a paused folder with such a file is
// still selected.
std::string_view condition_of(Where where) {
  switch (where) {
    case Where::publish: return "id IN (SELECT folder_id FROM folder_files WHERE remove_requested = 1)";
    // In SQL, NULL <> 'gallery-gone' is NULL and not true, so folders without a problem need the
    // separate IS NULL test. Folders with another problem stay active.
    case Where::active: return "paused = 0 AND (problem IS NULL OR problem <> 'gallery-gone')";
    case Where::all: break;
  }
  // A condition that holds for every row, so that folders_where can go on with AND in each case.
  return "1 = 1";
}

Folder folder_of(Statement& s) {
  return Folder{s.column_int64(0),
                {s.column_text(1), s.column_text(2), s.column_text(3), s.column_text(4)},
                s.column_text(5),
                s.column_int64(6) == 1,
                s.column_int64(7) == 1,
                s.column_optional_text(8)};
}

// "~" for the home folder, when the path lies in it.
std::optional<std::string> home_folder() {
  // HOME takes precedence over USERPROFILE. A variable that is set but empty is returned as an
  // empty string, which display_path treats like a missing home folder.
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (const char* value = std::getenv(name)) return std::string(value);
  }
  return std::nullopt;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The folder's own name: the last component of the path, trimmed.
std::string name_of(std::string_view path) {
  std::string_view rest = path;
  // Each round strips trailing separators and looks at the last component; a "." is dropped and
  // the search moves one level up. "/photos/wedding/./" becomes "/photos/wedding/.", then
  // "/photos/wedding", and gives "wedding".
  while (!rest.empty()) {
    while (!rest.empty() && is_separator(rest.back())) rest.remove_suffix(1);
    const auto slash = rest.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (last == ".") {
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
      continue;
    }
    // A path with nothing left, such as "/", or one ending in ".." has no name of its own to show,
    // so the fallback below is used.
    if (last.empty() || last == "..") break;
    const std::string text = platform::utf8_lossy(last);
    const std::string_view name = platform::trim_white(text);
    if (name.empty()) break;
    return std::string(name);
  }
  return "Folder";
}

// This and the two paths below are the keys under which title_of looks up mirrored answers. It
// appends "/" and an id to reach a single item, so they must not end in a slash.
std::string gallery_list(std::string_view library_id, std::string_view album_id) {
  return "/v1/studio/libraries/" + std::string(library_id) + "/albums/" + std::string(album_id) + "/galleries";
}
std::string album_list(std::string_view library_id) {
  return "/v1/studio/libraries/" + std::string(library_id) + "/albums";
}
constexpr std::string_view library_list = "/v1/studio/libraries";

// A value that is no object, a missing member and a member that is not a string all give nullopt,
// so title_of can read answers of an unexpected shape without checking them first.
std::optional<std::string> text_member(const json::Json& value, const char* name) {
  if (!value.is_object()) return std::nullopt;
  const auto found = value.find(name);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

json::Json to_json(const Summary& s) {
  return json::Json{{"id", s.id},
                    {"name", s.name},
                    {"path", s.path},
                    {"libraryId", s.libraryId},
                    {"albumId", s.albumId},
                    {"galleryId", s.galleryId},
                    {"recursive", s.recursive},
                    {"paused", s.paused},
                    {"problem", optional_text(s.problem)},
                    {"waiting", s.waiting},
                    {"sent", s.sent},
                    {"changed", s.changed},
                    {"replacing", s.replacing},
                    {"replaceRefused", s.replaceRefused},
                    {"gone", s.gone},
                    {"removing", s.removing},
                    {"refused", s.refused},
                    {"refusedNames", s.refusedNames},
                    {"libraryTitle", optional_text(s.libraryTitle)},
                    {"albumTitle", optional_text(s.albumTitle)},
                    {"galleryTitle", optional_text(s.galleryTitle)}};
}

std::expected<std::vector<Folder>, std::string> folders_where(store::Store& store, Where where,
                                                              std::optional<std::string_view> studio_id) {
  // Without a studio_id the parameter is NULL and the first half of the OR lets the folders of all
  // studios through.
  const std::string sql = std::string(folder_columns) + "WHERE " + std::string(condition_of(where)) +
                          " AND (?1 IS NULL OR studio_id = ?1) ORDER BY id";
  return run<std::vector<Folder>>(store, [&](Connection& conn) {
    auto stmt = conn.cached(sql);
    // Binding happens only on a prepared statement. A failure is passed on inside stmt to rows_of,
    // so the error is not lost here.
    if (stmt) stmt->bind(1, studio_id);
    return rows_of<Folder>(std::move(stmt), folder_of);
  });
}

// The spelling under which a path is saved and compared. pin and is_pinned both go through it, so
// "/a/b/" and "/a/b" are one folder. Letter case and "." components are left as they are, so such
// variants count as different paths.
std::string stored_path(std::string_view path) {
  std::string text = platform::utf8_lossy(path);
  std::size_t end = text.size();
  while (end > 0 && is_separator(text[end - 1])) --end;
  // A path made only of separators, such as "/", is kept whole instead of becoming empty.
  if (end > 0) text.resize(end);
  return text;
}

std::string display_path(std::string_view path) {
  const auto home = home_folder();
  if (!home || home->empty() || !path.starts_with(*home)) return std::string(path);
  const std::string_view rest = path.substr(home->size());
  // The home folder must end at a component boundary. With home "/home/u", the path "/home/u/x"
  // becomes "~/x", while "/home/u2/x" is returned unchanged.
  if (!rest.empty() && !is_separator(rest.front())) return std::string(path);
  return "~" + std::string(rest);
}

// Has three outcomes: the id of the new record, an empty optional when the path is pinned already,
// or an error. The check and the insert share one transaction. The check does not look at the
// studio, so a path pinned for one studio cannot be pinned for another.
std::expected<std::optional<std::int64_t>, std::string> pin(store::Store& store, const Target& target,
                                                            std::string_view path, bool recursive, bool adopted) {
  const std::string stored = stored_path(path);
  const std::string name = name_of(path);
  const std::string created_at = sync::iso_from_ms(sync::now_ms());
  return run<std::optional<std::int64_t>>(store, [&](Connection& conn) {
    return sqlite::transaction(conn, [&](Connection& c) -> sqlite::Result<std::optional<std::int64_t>> {
      auto taken = c.cached("SELECT 1 FROM sync_folders WHERE path = ?1");
      if (!taken) return DbError(std::move(taken.error()));
      taken->bind(1, stored);
      auto row = taken->step();
      if (!row) return DbError(std::move(row.error()));
      // This is a success without an id, which callers must tell apart from the errors above;
      // nothing has been written.
      if (*row) return std::optional<std::int64_t>();
      auto inserted = changed_rows(
          c,
          "INSERT INTO sync_folders (studio_id, library_id, album_id, gallery_id, path, name, recursive, adopted, "
          "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
          [&](Statement& s) {
            s.bind(1, target.studio_id)
                .bind(2, target.library_id)
                .bind(3, target.album_id)
                .bind(4, target.gallery_id)
                .bind(5, stored)
                .bind(6, name)
                .bind(7, recursive ? 1 : 0)
                .bind(8, adopted ? 1 : 0)
                .bind(9, created_at);
          });
      if (!inserted) return DbError(std::move(inserted.error()));
      // SQLite keeps this id per connection, so it has to be read before another insert runs on
      // the same one.
      return std::optional<std::int64_t>(c.last_insert_rowid());
    });
  });
}

// A failed query also gives false, so false does not prove that the path is free. pin makes its
// own check inside its transaction and does not depend on this one.
bool is_pinned(store::Store& store, std::string_view path) {
  const std::string stored = stored_path(path);
  auto found = run<bool>(store, [&](Connection& conn) -> sqlite::Result<bool> {
    auto stmt = conn.cached("SELECT 1 FROM sync_folders WHERE path = ?1");
    if (!stmt) return DbError(std::move(stmt.error()));
    stmt->bind(1, stored);
    return stmt->step();
  });
  return found && *found;
}

// The studio is part of the condition, so an id that belongs to another studio deletes nothing and
// gives a count of 0 rather than an error.
std::expected<std::int64_t, std::string> unpin(store::Store& store, std::string_view studio_id, std::int64_t id) {
  return update(store, "DELETE FROM sync_folders WHERE id = ?1 AND studio_id = ?2",
                [&](Statement& s) { s.bind(1, id).bind(2, studio_id); });
}

// Unpins the studio's folders whose gallery is the scope itself or lies below it. Each folder is
// removed on its own and a failure is ignored, so one that fails does not keep the others from
// being tried. If the folders cannot be read, nothing happens.
void unpin_under(store::Store& store, std::string_view studio_id, std::string_view scope) {
  const auto folders = folders_where(store, Where::all, studio_id);
  if (!folders) return;
  for (const Folder& folder : *folders) {
    const std::string gallery = uploads::gallery_path(folder.target);
    // The character behind the prefix must be "/", so scope "x/a1" covers "x/a1/g" but not
    // "x/a12/g". The size test keeps that index inside the string. A scope given with a trailing
    // slash would match nothing below it.
    const bool under =
        gallery == scope || (gallery.size() > scope.size() && gallery.starts_with(scope) && gallery[scope.size()] == '/');
    if (under) (void)unpin(store, studio_id, folder.id);
  }
}

// False stands for a failed update as well as for an id that does not exist in this studio.
bool set_paused(store::Store& store, std::string_view studio_id, std::int64_t id, bool paused) {
  const auto count = update(store, "UPDATE sync_folders SET paused = ?3 WHERE id = ?1 AND studio_id = ?2",
                            [&](Statement& s) { s.bind(1, id).bind(2, studio_id).bind(3, paused ? 1 : 0); });
  return count && *count > 0;
}

// Clears whatever problem is recorded, 'gallery-gone' included, which makes an unpaused folder
// match Where::active again. It does not test whether the cause has passed.
bool recheck(store::Store& store, std::string_view studio_id, std::int64_t id) {
  const auto count = update(store, "UPDATE sync_folders SET problem = NULL WHERE id = ?1 AND studio_id = ?2",
                            [&](Statement& s) { s.bind(1, id).bind(2, studio_id); });
  return count && *count > 0;
}

// Accepts the present differences of a folder without publishing them: records of gone files are
// deleted and changed files count as sent again. Files already marked by request_publish are left
// alone. With 2 gone and 3 changed files the result is 5; a failure gives 0, the same as nothing
// to do.
std::int64_t keep_as_is(store::Store& store, std::string_view studio_id, std::int64_t id) {
  // Both statements end in this text and use the same parameter numbers, so one binding serves
  // both. It starts with AND because each statement already has a WHERE.
  constexpr std::string_view condition =
      " AND folder_id IN (SELECT id FROM sync_folders WHERE id = ?1 AND studio_id = ?2) AND remove_requested = 0";
  const std::string forget = "DELETE FROM folder_files WHERE state = 'gone'" + std::string(condition);
  const std::string accept =
      "UPDATE folder_files SET state = 'sent', reason = NULL WHERE state = 'changed'" + std::string(condition);
  const auto count = run<std::int64_t>(store, [&](Connection& conn) {
    return sqlite::transaction(conn, [&](Connection& c) -> sqlite::Result<std::int64_t> {
      std::int64_t total = 0;
      for (const std::string* sql : {&forget, &accept}) {
        auto changed = changed_rows(c, *sql, [&](Statement& s) { s.bind(1, id).bind(2, studio_id); });
        if (!changed) return DbError(std::move(changed.error()));
        total += *changed;
      }
      return total;
    });
  });
  return count.value_or(0);
}

// Only sets a mark; published_of later finds the files by it, and Where::publish their folders.
// Clearing the reason drops an earlier refusal. Files that were marked before match again and are
// part of the count.
std::int64_t request_publish(store::Store& store, std::string_view studio_id, std::int64_t id) {
  const auto count = update(store,
                            "UPDATE folder_files SET remove_requested = 1, reason = NULL "
                            "WHERE state IN ('gone', 'changed') "
                            "AND folder_id IN (SELECT id FROM sync_folders WHERE id = ?1 AND studio_id = ?2)",
                            [&](Statement& s) { s.bind(1, id).bind(2, studio_id); });
  return count.value_or(0);
}

std::vector<Summary> list(store::Store& store, std::string_view studio_id) {
  auto rows = run<std::vector<Summary>>(store, [&](Connection& conn) {
    // The LEFT JOIN keeps folders that have no files yet. A CASE without ELSE gives NULL, which
    // COUNT skips, so those folders show zeros. Of 5 changed files with 2 marked, changed is 3 and
    // replacing is 2; replaceRefused is a part of changed and must not be added to it.
    auto stmt = conn.cached(
        "SELECT f.id, f.name, f.path, f.library_id, f.album_id, f.gallery_id, f.recursive, f.paused, f.problem, "
        "COUNT(CASE WHEN x.state IN ('seen', 'queued') THEN 1 END), "
        "COUNT(CASE WHEN x.state = 'sent' THEN 1 END), "
        "COUNT(CASE WHEN x.state = 'changed' AND x.remove_requested = 0 THEN 1 END), "
        "COUNT(CASE WHEN x.state = 'changed' AND x.remove_requested = 1 THEN 1 END), "
        "COUNT(CASE WHEN x.state = 'changed' AND x.remove_requested = 0 AND x.reason IS NOT NULL THEN 1 END), "
        "COUNT(CASE WHEN x.state = 'gone' AND x.remove_requested = 0 THEN 1 END), "
        "COUNT(CASE WHEN x.state = 'gone' AND x.remove_requested = 1 THEN 1 END), "
        "COUNT(CASE WHEN x.state = 'refused' THEN 1 END), f.refused_names "
        "FROM sync_folders f LEFT JOIN folder_files x ON x.folder_id = f.id WHERE f.studio_id = ?1 "
        "GROUP BY f.id ORDER BY f.name COLLATE NOCASE, f.id");
    if (stmt) stmt->bind(1, studio_id);
    return rows_of<Summary>(std::move(stmt), [](Statement& s) {
      Summary out;
      out.id = s.column_int64(0);
      out.name = s.column_text(1);
      // The path is shortened for display here, so a Summary's path cannot be used for comparison
      // with the stored one.
      out.path = display_path(s.column_view(2));
      out.libraryId = s.column_text(3);
      out.albumId = s.column_text(4);
      out.galleryId = s.column_text(5);
      out.recursive = s.column_int64(6) == 1;
      out.paused = s.column_int64(7) == 1;
      out.problem = s.column_optional_text(8);
      out.waiting = s.column_int64(9);
      out.sent = s.column_int64(10);
      out.changed = s.column_int64(11);
      out.replacing = s.column_int64(12);
      out.replaceRefused = s.column_int64(13);
      out.gone = s.column_int64(14);
      out.removing = s.column_int64(15);
      out.refused = s.column_int64(16);
      out.refusedNames = s.column_int64(17);
      return out;
    });
  });
  // A failed read looks the same to the caller as a studio without pinned folders.
  if (!rows) return {};
  // The titles are read after the rows, each on its own.
  for (Summary& summary : *rows) {
    // A title that is not found stays empty and does not drop the folder from the list; to_json
    // then writes null for it.
    summary.libraryTitle = title_of(store, studio_id, library_list, summary.libraryId);
    summary.albumTitle = title_of(store, studio_id, album_list(summary.libraryId), summary.albumId);
    summary.galleryTitle =
        title_of(store, studio_id, gallery_list(summary.libraryId, summary.albumId), summary.galleryId);
  }
  return std::move(*rows);
}

std::vector<FromFolder> media_of(store::Store& store, std::string_view studio_id, std::string_view gallery_id) {
  auto rows = run<std::vector<FromFolder>>(store, [&](Connection& conn) {
    // SQLite yields 1 or 0 for the two comparisons, which become the flags; a file in another
    // state has both false. Files without a media_id are left out, as there is nothing in the
    // gallery to match them with.
    auto stmt = conn.cached(
        "SELECT x.folder_id, x.media_id, x.state = 'gone', x.state = 'changed' "
        "FROM folder_files x JOIN sync_folders f ON f.id = x.folder_id "
        "WHERE f.studio_id = ?1 AND f.gallery_id = ?2 AND x.media_id IS NOT NULL "
        "ORDER BY x.folder_id, x.rel_path");
    if (stmt) stmt->bind(1, studio_id).bind(2, gallery_id);
    return rows_of<FromFolder>(std::move(stmt), [](Statement& s) {
      return FromFolder{s.column_int64(0), s.column_text(1), s.column_int64(2) == 1, s.column_int64(3) == 1};
    });
  });
  return rows ? std::move(*rows) : std::vector<FromFolder>{};
}

std::optional<std::string> title_of(store::Store& store, std::string_view studio_id, std::string_view list_path,
                                    std::string_view item_id) {
  const std::string item_path = std::string(list_path) + "/" + std::string(item_id);
  // The item's own answer is preferred. If it cannot be read, is not there or holds no title, the
  // list that contains the item is tried next.
  if (auto item = mirror::read_answer(store, studio_id, item_path); item && *item) {
    if (auto title = text_member((*item)->data, "title")) return title;
  }
  auto listed = mirror::read_answer(store, studio_id, list_path);
  if (!listed || !*listed || !(*listed)->data.is_array()) return std::nullopt;
  for (const auto& element : (*listed)->data) {
    // An element without a text id gives nullopt, which never equals the wanted id. The first
    // element that matches decides, even when it has no title.
    if (text_member(element, "id") == std::optional<std::string>(item_id)) return text_member(element, "title");
  }
  return std::nullopt;
}

std::optional<std::string> place_title(store::Store& store, std::string_view studio_id, std::string_view library_id,
                                       std::string_view album_id, std::string_view gallery_id) {
  const std::optional<std::string> titles[] = {
      title_of(store, studio_id, library_list, library_id),
      title_of(store, studio_id, album_list(library_id), album_id),
      title_of(store, studio_id, gallery_list(library_id, album_id), gallery_id),
  };
  std::optional<std::string> out;
  for (const auto& title : titles) {
    if (!title) continue;
    out = out ? *out + " \u203A " + *title : *title;
  }
  return out;
}

// Borrows the store's connection for the overload below, which serves callers that already hold
// one.
std::expected<std::int64_t, std::string> delivered(store::Store& store, std::int64_t upload_id) {
  return store.with([&](Connection& conn) { return delivered(conn, upload_id); });
}

// Marks the file as sent and takes its media id, hash, size and time from the queue row. It must
// therefore run while that row still exists; without it the subqueries find nothing and yield
// NULL. It also cuts the link to the upload, so a second call for the same id changes nothing.
sqlite::Result<std::int64_t> delivered(Connection& conn, std::int64_t upload_id) {
  return changed_rows(conn,
                      "UPDATE folder_files SET state = 'sent', upload_id = NULL, reason = NULL, "
                      "media_id = (SELECT q.media_id FROM upload_queue q WHERE q.id = ?1), "
                      "sha256 = (SELECT q.sha256 FROM upload_queue q WHERE q.id = ?1), "
                      "size_bytes = (SELECT q.size_bytes FROM upload_queue q WHERE q.id = ?1), "
                      "mtime_ms = (SELECT q.mtime_ms FROM upload_queue q WHERE q.id = ?1) "
                      "WHERE upload_id = ?1",
                      [&](Statement& s) { s.bind(1, upload_id); });
}

std::expected<std::int64_t, std::string> gallery_gone(store::Store& store, std::int64_t upload_id) {
  return store.with([&](Connection& conn) { return gallery_gone(conn, upload_id); });
}

// Finds the folder through the file's upload_id, so it must run before delivered or
// removed_from_queue clears that link. The folder then no longer matches Where::active until its
// problem is changed, for example by recheck.
sqlite::Result<std::int64_t> gallery_gone(Connection& conn, std::int64_t upload_id) {
  return changed_rows(conn,
                      "UPDATE sync_folders SET problem = 'gallery-gone' "
                      "WHERE id IN (SELECT folder_id FROM folder_files WHERE upload_id = ?1)",
                      [&](Statement& s) { s.bind(1, upload_id); });
}

// Uses 'skipped' and not 'seen', since 'seen' files count as waiting in list. The file must be
// settled here before reconcile runs: a file still 'queued' whose upload has left the queue is set
// back to 'seen' there.
std::expected<std::int64_t, std::string> removed_from_queue(store::Store& store, std::int64_t upload_id) {
  return update(store, "UPDATE folder_files SET state = 'skipped', upload_id = NULL WHERE upload_id = ?1 AND state = 'queued'",
                [&](Statement& s) { s.bind(1, upload_id); });
}

// Brings the file records back in line with the upload queue. Finished uploads are settled first
// through delivered; then files still 'queued' without a queue row go back to 'seen'. Files whose
// upload is still in the queue and not done stay as they are. NULL is tested apart because NULL
// NOT IN a non-empty list is not true in SQL. Errors are ignored, and the second step runs even if
// the first could not read its rows.
void reconcile(store::Store& store) {
  auto finished = run<std::vector<std::int64_t>>(store, [](Connection& conn) {
    // The ids are collected completely before the first update, so the query is not reading
    // folder_files while delivered changes it.
    return rows_of<std::int64_t>(
        conn.prepare("SELECT x.upload_id FROM folder_files x JOIN upload_queue q ON q.id = x.upload_id "
                     "WHERE q.state = 'done'"),
        [](Statement& s) { return s.column_int64(0); });
  });
  if (finished) {
    for (const std::int64_t id : *finished) (void)delivered(store, id);
  }
  (void)update(store,
               "UPDATE folder_files SET state = 'seen', upload_id = NULL WHERE state = 'queued' "
               "AND (upload_id IS NULL OR upload_id NOT IN (SELECT id FROM upload_queue))",
               [](Statement&) {});
}

// A failed query is returned as an error, unlike in is_pinned, so the caller can tell it from an
// upload that is no longer in the queue.
std::expected<bool, std::string> upload_exists(store::Store& store, std::int64_t upload_id) {
  return run<bool>(store, [&](Connection& conn) -> sqlite::Result<bool> {
    auto stmt = conn.cached("SELECT 1 FROM upload_queue WHERE id = ?1");
    if (!stmt) return DbError(std::move(stmt.error()));
    stmt->bind(1, upload_id);
    return stmt->step();
  });
}

// Returns the folder's file records keyed by relative path. Known is filled by position from
// columns 1 to 6, so the column list and the order of its members must stay in step. An error
// while stepping discards the rows read so far, so a caller does not mistake a part for the whole.
std::expected<std::map<std::string, Known>, std::string> known_files(store::Store& store, std::int64_t folder_id) {
  return run<std::map<std::string, Known>>(store, [&](Connection& conn) -> sqlite::Result<std::map<std::string, Known>> {
    auto stmt = conn.cached(
        "SELECT rel_path, size_bytes, mtime_ms, state, upload_id, sha256, dir_device FROM folder_files "
        "WHERE folder_id = ?1 ORDER BY rel_path");
    if (!stmt) return DbError(std::move(stmt.error()));
    stmt->bind(1, folder_id);
    std::map<std::string, Known> out;
    while (true) {
      auto row = stmt->step();
      if (!row) return DbError(std::move(row.error()));
      // A step without a row marks the end, and this is the only way out with a result; a folder
      // without records gives an empty map.
      if (!*row) return out;
      // In key order: each row goes at the end.
      out.emplace_hint(out.end(), stmt->column_text(0),
                       Known{stmt->column_int64(1), stmt->column_int64(2), stmt->column_text(3),
                             stmt->column_optional_int64(4), stmt->column_optional_text(5),
                             stmt->column_optional_int64(6)});
    }
  });
}

// Gives path and media id of the files marked by request_publish that are in the given state:
// 'gone' for those list counts as removing, 'changed' for those it counts as replacing. Files
// without a media id are left out.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> published_of(store::Store& store,
                                                                                      std::int64_t folder_id,
                                                                                      std::string_view state) {
  using Pair = std::pair<std::string, std::string>;
  return run<std::vector<Pair>>(store, [&](Connection& conn) {
    auto stmt = conn.cached(
        "SELECT rel_path, media_id FROM folder_files WHERE folder_id = ?1 AND state = ?2 AND remove_requested = 1 "
        "AND media_id IS NOT NULL ORDER BY rel_path");
    if (stmt) stmt->bind(1, folder_id).bind(2, state);
    return rows_of<Pair>(std::move(stmt), [](Statement& s) { return Pair{s.column_text(0), s.column_text(1)}; });
  });
}

// An empty problem clears the recorded one. Unlike set_paused and recheck, this goes by the folder
// id alone and does not check the studio.
std::expected<std::int64_t, std::string> set_problem(store::Store& store, std::int64_t folder_id,
                                                     std::optional<std::string_view> problem) {
  return update(store, "UPDATE sync_folders SET problem = ?2 WHERE id = ?1",
                [&](Statement& s) { s.bind(1, folder_id).bind(2, problem); });
}

// Deletes the record and not the file itself; known_files then no longer lists the path, as if it
// had never been seen.
std::expected<std::int64_t, std::string> forget_file(store::Store& store, std::int64_t folder_id,
                                                     std::string_view rel_path) {
  return update(store, "DELETE FROM folder_files WHERE folder_id = ?1 AND rel_path = ?2",
                [&](Statement& s) { s.bind(1, folder_id).bind(2, rel_path); });
}

// Ends a request made by request_publish by clearing its mark, so published_of no longer returns
// the file. With state 'changed' and a reason, list counts the file under both changed and
// replaceRefused, and request_publish can mark it again.
std::expected<std::int64_t, std::string> settle_replacement(store::Store& store, std::int64_t folder_id,
                                                            std::string_view rel_path, std::string_view state,
                                                            std::optional<std::string_view> reason) {
  return update(store,
                "UPDATE folder_files SET state = ?3, reason = ?4, remove_requested = 0 "
                "WHERE folder_id = ?1 AND rel_path = ?2",
                [&](Statement& s) { s.bind(1, folder_id).bind(2, rel_path).bind(3, state).bind(4, reason); });
}

}  // namespace qs::folders
