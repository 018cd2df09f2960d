#include "mirror.h"

#include <algorithm>
#include <tuple>

#include "journal.h"

namespace qs::mirror {
namespace {

using sqlite::Result;
using sync_map::Tier;

constexpr std::string_view studio_prefix = "/v1/studio/";
constexpr std::size_t max_cursor = 512;
constexpr std::size_t safe_key_chars = 120;

// A row already stale needs no mark (and no write).
constexpr std::string_view mark_stale_sql =
    "UPDATE mirror_responses SET stale = 1 WHERE studio_id = ?1 AND path = ?2 AND stale <> 1";

// A cached statement with the arguments bound as ?1, ?2, …
template <class... Args>
Result<sqlite::Statement> prepared(Connection& conn, std::string_view sql, const Args&... args) {
  auto statement = conn.cached(sql);
  if (!statement) return statement;
  int index = 0;
  (statement->bind(++index, args), ...);
  return statement;
}

template <class... Args>
Result<void> run(Connection& conn, std::string_view sql, const Args&... args) {
  auto statement = prepared(conn, sql, args...);
  if (!statement) return std::unexpected(statement.error());
  return statement->run();
}

// The first column of every row.
template <class... Args>
Result<std::vector<std::string>> texts(Connection& conn, std::string_view sql, const Args&... args) {
  auto query = prepared(conn, sql, args...);
  if (!query) return std::unexpected(query.error());
  std::vector<std::string> found;
  for (;;) {
    auto row = query->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return found;
    found.push_back(query->column_text(0));
  }
}

// Splits on every `separator`, empty pieces included.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    pieces.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

// Whether the path's query holds a "cursor=" parameter: a later page of a list.
bool has_cursor(std::string_view path) {
  const std::size_t mark = path.find('?');
  if (mark == std::string_view::npos) return false;
  const auto parameters = split(path.substr(mark + 1), '&');
  return std::any_of(parameters.begin(), parameters.end(),
                     [](std::string_view parameter) { return parameter.starts_with("cursor="); });
}

const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

const std::string* text_member(const Json& value, const char* key) {
  const Json* found = member(value, key);
  return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

const Json* list_member(const Json& value, const char* key) {
  const Json* found = member(value, key);
  return found && found->is_array() ? found : nullptr;
}

// A next-page cursor the mirror accepts: it goes into a stored path unencoded.
bool acceptable_cursor(std::string_view cursor) {
  if (cursor.empty() || cursor.size() > max_cursor) return false;
  return std::all_of(cursor.begin(), cursor.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_' || c == '~';
  });
}

std::optional<std::int64_t> size_of(const Json& item) {
  const Json* size = member(item, "sizeBytes");
  return size ? json::int_of(*size) : std::nullopt;
}

bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

Result<void> add_and_mark(Connection& conn, std::string_view studio_id, std::string path, Tier tier) {
  if (auto added = add_paths(conn, studio_id, {{path, tier}}); !added) return added;
  return run(conn, mark_stale_sql, studio_id, path);
}

Result<void> index_publication(Connection& conn, std::string_view studio_id, const Json& data) {
  const Json* publication = member(data, "publication");
  if (!publication) return {};
  const std::string* library = text_member(*publication, "libraryId");
  const std::string* album = text_member(*publication, "albumId");
  const std::string* gallery = text_member(*publication, "galleryId");
  const Json* current = member(*publication, "isCurrent");
  if (!library || !album || !gallery || !current || *current != true) return {};
  if (auto cleared = run(conn, "DELETE FROM mirror_media WHERE studio_id = ?1 AND source = 'publication' AND "
                               "gallery_id = ?2",
                         studio_id, *gallery);
      !cleared) {
    return cleared;
  }
  const Json* items = list_member(data, "items");
  if (!items) return {};
  for (const Json& item : *items) {
    const std::string* uid = text_member(item, "photoUid");
    const Json* available = member(item, "available");
    if (!uid || (available && *available == false)) continue;
    const std::string* version = text_member(item, "versionCreatedAt");
    const std::string key = "p-" + safe_key(*uid) + "-" + (version ? safe_key(*version) : std::string("0"));
    if (auto done = run(conn,
                        "INSERT OR REPLACE INTO mirror_media (studio_id, source, media_id, library_id, album_id, "
                        "gallery_id, kind, status, cache_key, size_bytes, misses) VALUES (?1, 'publication', ?2, ?3, "
                        "?4, ?5, 'photo', 'ready', ?6, ?7, 0)",
                        studio_id, *uid, *library, *album, *gallery, key, size_of(item));
        !done) {
      return done;
    }
  }
  return {};
}

Result<void> record_media_page(Connection& conn, std::string_view studio_id, std::string_view path,
                               std::string_view gallery_id, const Json& data) {
  if (path.find("cursor=") == std::string_view::npos) {
    // A first page starts the list afresh: its stored later pages go, and the
    // new chain is rebuilt from this page's cursor.
    auto behind = chain_behind(conn, studio_id, path);
    if (!behind) return std::unexpected(behind.error());
    for (const std::string& later : *behind) {
      if (auto deleted = run(conn, "DELETE FROM mirror_responses WHERE studio_id = ?1 AND path = ?2", studio_id, later);
          !deleted) {
        return deleted;
      }
    }
  }
  const std::string_view status = path.find("status=deleted") != std::string_view::npos ? "deleted" : "ready";
  if (path == std::string(sync_map::without_query(path)) + "?limit=200&status=" + std::string(status)) {
    if (auto done = run(conn,
                        "DELETE FROM mirror_media WHERE studio_id = ?1 AND source = 'media' AND gallery_id = ?2 AND "
                        "status = ?3",
                        studio_id, gallery_id, status);
        !done) {
      return done;
    }
  }
  if (const Json* items = list_member(data, "items")) return index_media(conn, studio_id, *items);
  return {};
}

// The tier of a stored path; none without a row.
Result<std::optional<Tier>> tier_of(Connection& conn, std::string_view studio_id, std::string_view path) {
  auto query = prepared(conn, "SELECT tier FROM mirror_responses WHERE studio_id = ?1 AND path = ?2", studio_id, path);
  if (!query) return std::unexpected(query.error());
  auto row = query->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  return static_cast<Tier>(query->column_int64(0));
}

// The routes a recorded answer implies, its index rows and its next page.
Result<void> discover(Connection& conn, std::string_view studio_id, std::string_view path, const Json& data) {
  std::string_view rest = sync_map::without_query(path);
  while (rest.starts_with(studio_prefix)) rest.remove_prefix(studio_prefix.size());
  const std::vector<std::string_view> segments = split(rest, '/');
  const auto is = [&](std::initializer_list<std::string_view> shape) {
    if (segments.size() != shape.size()) return false;
    std::size_t i = 0;
    for (const auto word : shape) {
      if (!word.empty() && segments[i] != word) return false;  // "" stands for any id
      ++i;
    }
    return true;
  };

  Result<void> done;
  if (is({"publications"})) {
    if (const Json* items = list_member(data, "items")) {
      for (const Json& item : *items) {
        const std::string* id = text_member(item, "id");
        const Json* current = member(item, "isCurrent");
        if (!id || !current || *current != true) continue;
        // Marked stale even when stored, so a current detail is fetched again.
        done = add_and_mark(conn, studio_id, std::string(studio_prefix) + "publications/" + *id, Tier::Structure);
        if (!done) return done;
      }
    }
  } else if (is({"libraries"})) {
    const Json* items = data.is_array() ? &data : list_member(data, "items");
    if (items) {
      for (const Json& item : *items) {
        if (const std::string* id = text_member(item, "id")) {
          done = add_paths(conn, studio_id, sync_map::library_paths(*id));
          if (!done) return done;
        }
      }
    }
  } else if (is({"publications", ""})) {
    done = index_publication(conn, studio_id, data);
  } else if (is({"libraries", "", "albums"})) {
    const std::string library(segments[1]);
    for (const auto id : ids_of(data)) {
      done = add_paths(conn, studio_id, sync_map::album_paths(library, std::string(id)));
      if (!done) return done;
    }
  } else if (is({"libraries", "", "albums", "", "galleries"})) {
    const std::string library(segments[1]);
    const std::string album(segments[3]);
    for (const auto id : ids_of(data)) {
      done = add_paths(conn, studio_id, sync_map::gallery_paths(library, album, std::string(id)));
      if (!done) return done;
    }
  } else if (is({"libraries", "", "albums", "", "galleries", "", "media"})) {
    done = record_media_page(conn, studio_id, path, segments[5], data);
  }
  if (!done) return done;

  const std::string* next = text_member(data, "nextCursor");
  if (!next || !acceptable_cursor(*next)) return {};
  // A list is whole only with all of its pages: a later page has at least the
  // tier of the page that names it, so the pages of a structure list are all
  // fetched before the mirror counts as complete.
  auto own_tier = tier_of(conn, studio_id, path);
  if (!own_tier) return std::unexpected(own_tier.error());
  const bool structure = segments.back() == "media" || is({"publications"}) || own_tier == Tier::Structure;
  // A page that names itself as its next page would be fetched for ever.
  const std::string next_path = with_cursor(path, *next);
  if (next_path == path) return {};
  const Tier tier = structure ? Tier::Structure : Tier::Details;
  if (auto added = add_paths(conn, studio_id, {{next_path, tier}}); !added) return added;
  // A page stored before as a detail moves up with its list.
  return run(conn, "UPDATE mirror_responses SET stale = 1, tier = MIN(tier, ?3) WHERE studio_id = ?1 AND path = ?2",
             studio_id, next_path, static_cast<int>(tier));
}

}  // namespace

// ---------------------------------------------------------------------------
// Answers

namespace {

// One answer into its row, inside the caller's transaction. `text` is
// json::dump of `data` made beforehand; it is used when no queued patch
// changes the answer.
Result<void> record_in(Connection& tx, std::string_view studio_id, std::string_view path, std::uint16_t status,
                       std::optional<Json>& data, std::optional<std::string>& text, std::string_view fetched_at) {
  std::optional<std::string> body;
  if (data) {
    auto laid = journal::overlay(tx, studio_id, path, *data);
    if (!laid) return std::unexpected(laid.error());
    body = *laid || !text ? json::dump(*data) : std::move(*text);
  }
  if (auto done = run(tx,
                      "UPDATE mirror_responses SET status = ?3, body = ?4, fetched_at = ?5, stale = 0 WHERE "
                      "studio_id = ?1 AND path = ?2",
                      studio_id, path, static_cast<std::int64_t>(status), body, fetched_at);
      !done) {
    return done;
  }
  if (tx.changes() != 1 || !body) return {};
  return discover(tx, studio_id, path, *data);
}

}  // namespace

std::expected<void, std::string> record(Store& store, std::string_view studio_id, std::string_view path,
                                        std::uint16_t status, const std::optional<Json>& data,
                                        std::string_view fetched_at) {
  std::optional<Json> value = data;
  std::optional<std::string> text;
  return store::write(store, store::Durability::refetchable, [&](Connection& tx) {
    return record_in(tx, studio_id, path, status, value, text, fetched_at);
  });
}

std::expected<void, std::string> record_all(Store& store, std::string_view studio_id, std::vector<Fetched>& answers) {
  if (answers.empty()) return {};
  return store.with([&](Connection& conn) {
    return store::transaction(conn, store::Durability::refetchable, [&](Connection& tx) -> Result<void> {
      for (Fetched& answer : answers) {
        if (auto done = record_in(tx, studio_id, answer.path, answer.status, answer.data, answer.text,
                                  answer.fetched_at);
            !done) {
          return done;
        }
      }
      return {};
    });
  });
}

std::expected<void, std::string> keep_answer(Store& store, std::string_view studio_id, std::string_view path,
                                             const Json& data, std::string_view fetched_at) {
  std::vector<Kept> one{{std::string(studio_id), {std::string(path), 200, data, std::nullopt, std::string(fetched_at)}}};
  return keep_answers(store, one);
}

std::expected<void, std::string> keep_answers(Store& store, std::vector<Kept>& answers) {
  if (answers.empty()) return {};
  return store::write(store, store::Durability::refetchable, [&](Connection& tx) -> Result<void> {
    for (Kept& kept : answers) {
      Fetched& answer = kept.answer;
      if (auto added = add_paths(tx, kept.studio_id, {{answer.path, Tier::Details}}); !added) return added;
      if (auto done = record_in(tx, kept.studio_id, answer.path, answer.status, answer.data, answer.text,
                                answer.fetched_at);
          !done) {
        return done;
      }
    }
    return {};
  });
}

std::expected<void, std::string> keep_blob(Store& store, std::string_view studio_id, std::string_view path,
                                           std::string_view content_type, std::string_view bytes,
                                           std::string_view fetched_at) {
  return store::write(store, store::Durability::refetchable, [&](Connection& conn) -> Result<void> {
    return run(conn,
               "INSERT INTO mirror_blobs (studio_id, path, content_type, bytes, fetched_at) VALUES (?1, ?2, ?3, ?4, "
               "?5) ON CONFLICT (studio_id, path) DO UPDATE SET content_type = excluded.content_type, "
               "bytes = excluded.bytes, fetched_at = excluded.fetched_at",
               studio_id, path, content_type, sqlite::Blob{bytes}, fetched_at);
  });
}

std::expected<std::optional<AnswerText>, std::string> read_answer_text(Store& store, std::string_view studio_id,
                                                                       std::string_view path) {
  return store.read([&](Connection& conn) -> Result<std::optional<AnswerText>> {
    auto query = prepared(conn,
                          "SELECT body, fetched_at FROM mirror_responses WHERE studio_id = ?1 AND path = ?2 AND "
                          "status = 200 AND body IS NOT NULL AND fetched_at IS NOT NULL",
                          studio_id, path);
    if (!query) return std::unexpected(query.error());
    auto found = query->step();
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::nullopt;
    return AnswerText{query->column_text(0), query->column_text(1)};
  });
}

std::expected<std::optional<Answer>, std::string> read_answer(Store& store, std::string_view studio_id,
                                                              std::string_view path) {
  // Read after the store lock is released, so concurrent readers of large
  // answers do not queue behind each other's parsing.
  auto row = read_answer_text(store, studio_id, path);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  auto data = json::parse_strict((*row)->body);
  if (!data) return std::nullopt;
  return Answer{std::move(*data), std::move((*row)->fetched_at)};
}

std::string with_cursor(std::string_view path, std::string_view cursor) {
  const std::size_t mark = path.find('?');
  std::string out(path.substr(0, mark));
  out += '?';
  if (mark != std::string_view::npos) {
    for (const auto parameter : split(path.substr(mark + 1), '&')) {
      if (parameter.empty() || parameter.starts_with("cursor=")) continue;
      out.append(parameter);
      out += '&';
    }
  }
  out += "cursor=";
  out.append(cursor);
  return out;
}

std::vector<std::string> chain_question(std::string_view path) {
  std::vector<std::string> question;
  const std::size_t mark = path.find('?');
  if (mark == std::string_view::npos) return question;
  for (const auto parameter : split(path.substr(mark + 1), '&')) {
    if (!parameter.empty() && !parameter.starts_with("cursor=")) question.emplace_back(parameter);
  }
  std::sort(question.begin(), question.end());
  return question;
}

Result<std::vector<std::string>> chain_behind(Connection& conn, std::string_view studio_id, std::string_view path) {
  const std::string_view base = sync_map::without_query(path);
  const std::string head = std::string(base) + "?";
  // The key range [base + "?", base + "@") walks only this list's rows of the
  // primary key ("@" follows "?"), instead of every stored path of the studio.
  // No LIKE: a pattern bound anew makes SQLite prepare the statement again
  // each time, and the range holds only this list's pages anyway.
  const std::string head_end = std::string(base) + "@";
  auto candidates = texts(conn, "SELECT path FROM mirror_responses WHERE studio_id = ?1 AND path >= ?2 AND path < ?3",
                          studio_id, head, head_end);
  if (!candidates) return candidates;
  const std::vector<std::string> question = chain_question(path);
  // A later page has exactly this base, a "cursor=" parameter of its own and
  // is never the page itself.
  std::erase_if(*candidates, [&](const std::string& candidate) {
    return candidate == path || sync_map::without_query(candidate) != base || !has_cursor(candidate) ||
           chain_question(candidate) != question;
  });
  return candidates;
}

std::vector<std::string_view> ids_of(const Json& data) {
  const Json* items = data.is_array() ? &data : list_member(data, "items");
  std::vector<std::string_view> ids;
  if (!items) return ids;
  for (const Json& item : *items) {
    if (const std::string* id = text_member(item, "id")) ids.emplace_back(*id);
  }
  return ids;
}

// ---------------------------------------------------------------------------
// Media index

namespace {

// The columns of one listed photo, viewing into its item.
struct MediaRow {
  std::string_view id, library, album, gallery, kind = "photo", status = "ready";
  const std::string* digest = nullptr;
  std::optional<std::int64_t> size;
};

// The row an item asks for; none without its four text ids.
std::optional<MediaRow> media_row(const Json& item) {
  const std::string* id = text_member(item, "id");
  const std::string* library = text_member(item, "libraryId");
  const std::string* album = text_member(item, "albumId");
  const std::string* gallery = text_member(item, "galleryId");
  if (!id || !library || !album || !gallery) return std::nullopt;
  MediaRow row;
  row.id = *id;
  row.library = *library;
  row.album = *album;
  row.gallery = *gallery;
  if (const std::string* kind = text_member(item, "kind")) row.kind = *kind;
  if (const std::string* status = text_member(item, "status")) row.status = *status;
  row.digest = text_member(item, "sha256");
  row.size = size_of(item);
  return row;
}

}  // namespace

Result<void> index_media(Connection& conn, std::string_view studio_id, const Json& items) {
  if (!items.is_array()) return {};
  std::vector<MediaRow> rows;
  rows.reserve(items.size());
  for (const Json& item : items) {
    if (auto row = media_row(item)) rows.push_back(*row);
  }
  // In key order, as the rows lie in the table and its indexes: each write
  // lands beside the one before. Stable, so that an id listed twice is
  // written in the order listed and the later listing wins as before.
  std::stable_sort(rows.begin(), rows.end(), [](const MediaRow& a, const MediaRow& b) { return a.id < b.id; });
  // A changed file or status clears the variants the server was found to lack.
  auto upsert = conn.cached(
      "INSERT INTO mirror_media (studio_id, source, media_id, library_id, album_id, gallery_id, "
      "kind, status, cache_key, size_bytes, misses) VALUES (?1, 'media', ?2, ?3, ?4, ?5, ?6, ?7, "
      "?8, ?9, 0) ON CONFLICT (studio_id, source, media_id) DO UPDATE SET "
      "library_id = excluded.library_id, album_id = excluded.album_id, "
      "gallery_id = excluded.gallery_id, kind = excluded.kind, status = excluded.status, "
      "size_bytes = excluded.size_bytes, cache_key = excluded.cache_key, "
      "misses = CASE WHEN mirror_media.cache_key = excluded.cache_key AND "
      "mirror_media.status = excluded.status THEN mirror_media.misses ELSE 0 END");
  if (!upsert) return std::unexpected(upsert.error());
  upsert->bind(1, studio_id);
  std::string key;
  for (const MediaRow& row : rows) {
    if (row.digest && is_hex_digest(*row.digest)) {
      key = *row.digest;
    } else {
      key = "m-";
      key += safe_key(row.id);
    }
    upsert->bind(2, row.id).bind(3, row.library).bind(4, row.album).bind(5, row.gallery);
    upsert->bind(6, row.kind).bind(7, row.status);
    upsert->bind(8, key).bind(9, row.size);
    if (auto done = upsert->run(); !done) return done;
    upsert->reset();
  }
  return {};
}

std::string safe_key(std::string_view text) {
  std::string key;
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < safe_key_chars; ++count) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      const bool keep = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                        byte == '-';
      key += keep ? static_cast<char>(byte) : '_';
      ++at;
      continue;
    }
    // One non-ASCII character, however many bytes, is one "_"; a stray byte
    // counts as a character of its own.
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    std::size_t taken = 1;
    while (taken < length && at + taken < text.size() && (static_cast<unsigned char>(text[at + taken]) & 0xC0) == 0x80) {
      ++taken;
    }
    key += '_';
    at += taken == length ? length : 1;
  }
  return key;
}

std::expected<std::optional<std::string>, std::string> media_key(Store& store, std::string_view studio_id,
                                                                 std::string_view source,
                                                                 std::string_view media_id) {
  return store.read([&](Connection& conn) -> Result<std::optional<std::string>> {
    auto query = prepared(conn, "SELECT cache_key FROM mirror_media WHERE studio_id = ?1 AND source = ?2 AND media_id = ?3",
                          studio_id, source, media_id);
    if (!query) return std::unexpected(query.error());
    auto row = query->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    return query->column_text(0);
  });
}

std::optional<Place> media_place(Store& store, std::string_view studio_id, std::string_view media_id) {
  auto place = store.read([&](Connection& conn) -> Result<std::optional<Place>> {
    auto query = prepared(conn,
                          "SELECT library_id, album_id, gallery_id FROM mirror_media WHERE studio_id = ?1 AND "
                          "source = 'media' AND media_id = ?2",
                          studio_id, media_id);
    if (!query) return std::unexpected(query.error());
    auto row = query->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    return Place{query->column_text(0), query->column_text(1), query->column_text(2)};
  });
  return place ? *place : std::nullopt;
}

// ---------------------------------------------------------------------------
// Sync state and stale bookkeeping

Result<void> ensure_state(Connection& conn, std::string_view studio_id) {
  return run(conn, "INSERT OR IGNORE INTO sync_state (studio_id) VALUES (?1)", studio_id);
}

Result<void> add_paths(Connection& conn, std::string_view studio_id, const std::vector<sync_map::Route>& routes) {
  if (routes.empty()) return {};
  // In key order, each insert beside the one before; stable, so that of a
  // path named twice the first naming still decides its tier.
  std::vector<const sync_map::Route*> ordered;
  ordered.reserve(routes.size());
  for (const auto& route : routes) ordered.push_back(&route);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const sync_map::Route* a, const sync_map::Route* b) { return a->path < b->path; });
  auto insert = prepared(conn, "INSERT OR IGNORE INTO mirror_responses (studio_id, path, tier, stale) VALUES (?1, ?2, ?3, 1)",
                         studio_id);
  if (!insert) return std::unexpected(insert.error());
  for (const auto* route : ordered) {
    insert->bind(2, route->path).bind(3, static_cast<int>(route->tier));
    if (auto done = insert->run(); !done) return done;
    insert->reset();
  }
  return {};
}

std::expected<SyncState, std::string> read_state(Store& store, std::string_view studio_id) {
  return store.read([&](Connection& conn) -> Result<SyncState> {
    auto query = prepared(conn,
                          "SELECT cursor, last_ok_at, last_error, clock_offset_ms, full_synced_at FROM sync_state "
                          "WHERE studio_id = ?1",
                          studio_id);
    if (!query) return std::unexpected(query.error());
    auto row = query->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return SyncState{};
    return SyncState{query->column_optional_int64(0), query->column_optional_text(1),
                     query->column_optional_text(2), query->column_optional_int64(3),
                     query->column_optional_text(4)};
  });
}

std::expected<void, std::string> begin_full(Store& store, std::string_view studio_id, std::int64_t cursor) {
  return store.with([&](Connection& conn) {
    return store::transaction(conn, store::Durability::refetchable, [&](Connection& tx) -> Result<void> {
      for (const auto sql : {"DELETE FROM mirror_responses WHERE studio_id = ?1",
                             "DELETE FROM mirror_media WHERE studio_id = ?1"}) {
        if (auto done = run(tx, sql, studio_id); !done) return done;
      }
      if (auto ensured = ensure_state(tx, studio_id); !ensured) return ensured;
      if (auto done = run(tx, "UPDATE sync_state SET cursor = ?2, full_synced_at = NULL WHERE studio_id = ?1",
                          studio_id, cursor);
          !done) {
        return done;
      }
      return add_paths(tx, studio_id, sync_map::studio_paths());
    });
  });
}

std::expected<void, std::string> request_full(Store& store, std::string_view studio_id) {
  return store::write(store, store::Durability::refetchable, [&](Connection& conn) -> Result<void> {
    if (auto ensured = ensure_state(conn, studio_id); !ensured) return ensured;
    return run(conn, "UPDATE sync_state SET cursor = NULL WHERE studio_id = ?1", studio_id);
  });
}

std::expected<void, std::string> finish_run(Store& store, std::string_view studio_id, std::string_view ended_at,
                                            std::optional<std::int64_t> clock_offset_ms,
                                            std::optional<std::string_view> error_word) {
  return store::write(store, store::Durability::refetchable, [&](Connection& conn) -> Result<void> {
    if (auto ensured = ensure_state(conn, studio_id); !ensured) return ensured;
    if (error_word) return run(conn, "UPDATE sync_state SET last_error = ?2 WHERE studio_id = ?1", studio_id, *error_word);
    return run(conn,
               "UPDATE sync_state SET last_ok_at = ?2, last_error = NULL, clock_offset_ms = COALESCE(?3, "
               "clock_offset_ms), full_synced_at = CASE WHEN full_synced_at IS NULL AND NOT EXISTS (SELECT 1 FROM "
               "mirror_responses WHERE studio_id = ?1 AND stale = 1 AND tier = 0) THEN ?2 ELSE full_synced_at END "
               "WHERE studio_id = ?1",
               studio_id, ended_at, clock_offset_ms);
  });
}

std::expected<std::vector<std::string>, std::string> next_stale(Store& store, std::string_view studio_id,
                                                                sync_map::Tier tier, std::int64_t limit) {
  return store.read([&](Connection& conn) -> Result<std::vector<std::string>> {
    return texts(conn,
                 "SELECT path FROM mirror_responses WHERE studio_id = ?1 AND stale = 1 AND tier = ?2 ORDER BY path "
                 "LIMIT ?3",
                 studio_id, static_cast<int>(tier), limit);
  });
}

std::expected<Counts, std::string> counts(Store& store, std::string_view studio_id) {
  return store.read([&](Connection& conn) -> Result<Counts> {
    Counts counts;
    auto answers = prepared(conn,
                            "SELECT COUNT(*), COALESCE(SUM(stale = 1 AND tier = 0), 0), COALESCE(SUM(stale = 1 AND "
                            "tier = 1), 0) FROM mirror_responses WHERE studio_id = ?1",
                            studio_id);
    if (!answers) return std::unexpected(answers.error());
    auto row = answers->step();
    if (!row) return std::unexpected(row.error());
    counts.paths = answers->column_int64(0);
    counts.stale_core = answers->column_int64(1);
    counts.stale_deep = answers->column_int64(2);
    auto media = prepared(conn, "SELECT COUNT(*) FROM mirror_media WHERE studio_id = ?1", studio_id);
    if (!media) return std::unexpected(media.error());
    row = media->step();
    if (!row) return std::unexpected(row.error());
    counts.media = media->column_int64(0);
    return counts;
  });
}

std::expected<void, std::string> wipe(Store& store) {
  return store.with([](Connection& conn) {
    return conn.exec(
        "DELETE FROM mirror_responses; DELETE FROM mirror_media; DELETE FROM mirror_blobs; DELETE FROM sync_state;");
  });
}

// ---------------------------------------------------------------------------
// Change feed

namespace {

using sync_map::Pattern;

// The path itself, "path?…" and (for a tree) "path/…": what a pattern of
// that kind selects, read as one equality and byte ranges of the primary key.
// A text with a "?" selects nothing: the part before a path's first "?"
// never holds one.
struct Ranges {
  std::string path;
  std::vector<std::pair<std::string, std::string>> ranges;  // [from, to)
};

std::optional<Ranges> ranges_of(const Pattern& pattern) {
  if (pattern.text.find('?') != std::string::npos) return std::nullopt;
  Ranges out{pattern.text, {{pattern.text + "?", pattern.text + "@"}}};  // "@" follows "?"
  if (pattern.kind == Pattern::Kind::Tree) out.ranges.emplace_back(pattern.text + "/", pattern.text + "0");  // "0" follows "/"
  return out;
}

// Runs the statement once with (studio, path) and once per range with
// (studio, from, to): `on_path` ends "path = ?2", `on_range` ends
// "path >= ?2 AND path < ?3", each a seek into the primary key.
Result<void> on_ranges(Connection& conn, std::string_view on_path, std::string_view on_range,
                       std::string_view studio_id, const Ranges& where) {
  if (auto done = run(conn, on_path, studio_id, where.path); !done) return done;
  for (const auto& [from, to] : where.ranges) {
    if (auto done = run(conn, on_range, studio_id, from, to); !done) return done;
  }
  return {};
}

constexpr std::string_view drop_path_sql = "DELETE FROM mirror_responses WHERE studio_id = ?1 AND path = ?2";
constexpr std::string_view drop_range_sql =
    "DELETE FROM mirror_responses WHERE studio_id = ?1 AND path >= ?2 AND path < ?3";
constexpr std::string_view mark_range_sql =
    "UPDATE mirror_responses SET stale = 1 WHERE studio_id = ?1 AND path >= ?2 AND path < ?3 AND stale <> 1";

// Rows written per commit when marks go ahead of a page: some tens of
// milliseconds of the store lock at most, so that the page's requests and
// commands run between them.
constexpr std::size_t marks_per_commit = 2000;

// The studio's paths not yet stale that a Suffix or Contains pattern selects,
// in key order. These name no key range: the rows are read through the stale
// index (path and mark only) on a reading connection, without the store lock,
// and matched after it.
std::expected<std::vector<std::string>, std::string> matching(Store& store, std::string_view studio_id,
                                                              const sync_map::PatternSet& patterns) {
  auto fresh = store.read([&](Connection& conn) -> Result<std::vector<std::string>> {
    return texts(conn, "SELECT path FROM mirror_responses WHERE studio_id = ?1 AND stale <> 1", studio_id);
  });
  if (!fresh) return fresh;
  std::erase_if(*fresh, [&](const std::string& path) { return !patterns.matches(path); });
  std::sort(fresh->begin(), fresh->end());
  return fresh;
}

// Sets the mark of `paths` to `stale`, `marks_per_commit` rows a commit;
// adds to `changed` the paths whose row it changed. On an error the commits
// made so far stay.
std::expected<void, std::string> set_marks(Store& store, std::string_view studio_id,
                                           const std::vector<std::string>& paths, bool stale,
                                           std::vector<std::string>& changed) {
  for (std::size_t from = 0; from < paths.size(); from += marks_per_commit) {
    const std::size_t to = std::min(paths.size(), from + marks_per_commit);
    store.let_waiting_in();
    std::vector<std::string> done_here;
    auto written = store::write(store, store::Durability::refetchable, [&](Connection& tx) -> Result<void> {
      auto update = stale ? prepared(tx, mark_stale_sql, studio_id)
                          : prepared(tx, "UPDATE mirror_responses SET stale = 0 WHERE studio_id = ?1 AND path = ?2",
                                     studio_id);
      if (!update) return std::unexpected(update.error());
      for (std::size_t i = from; i < to; ++i) {
        update->bind(2, paths[i]);
        if (auto done = update->run(); !done) return done;
        update->reset();
        if (tx.changes() == 1) done_here.push_back(paths[i]);
      }
      return {};
    });
    if (!written) return written;
    changed.insert(changed.end(), std::make_move_iterator(done_here.begin()), std::make_move_iterator(done_here.end()));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> apply_changes(Store& store, std::string_view studio_id,
                                               const std::vector<sync_map::Change>& changes, std::int64_t cursor) {
  // Each pattern once: a page repeats the same few many times.
  std::vector<Pattern> keyed;     // Exact and Tree marks
  sync_map::PatternSet matched;   // Suffix and Contains marks
  std::vector<Pattern> drops;     // always Tree
  std::vector<sync_map::Route> added;
  std::vector<std::string> media_gone;
  for (const auto& change : changes) {
    const auto effect = sync_map::effect(change);
    if (!effect) continue;
    added.insert(added.end(), effect->add.begin(), effect->add.end());
    for (const auto& pattern : effect->stale) {
      if (pattern.kind == Pattern::Kind::Exact || pattern.kind == Pattern::Kind::Tree) {
        keyed.push_back(pattern);
      } else {
        matched.add(pattern);
      }
    }
    drops.insert(drops.end(), effect->drop.begin(), effect->drop.end());
    if (change.entity == "media" && change.op == "delete") media_gone.push_back(change.id);
  }
  const auto by_text = [](const Pattern& a, const Pattern& b) {
    return std::tie(a.text, a.kind) < std::tie(b.text, b.kind);
  };
  for (auto* list : {&keyed, &drops}) {
    std::sort(list->begin(), list->end(), by_text);
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }

  // Suffix and Contains marks can touch most stored answers. They go first,
  // in commits of their own, and are taken back when the page's transaction
  // fails, so that the page leaves the mirror and the cursor as they were
  // unless all of it is stored. Rows this page adds arrive stale and need no
  // mark; rows it drops go in its transaction, marked or not.
  std::vector<std::string> marked_ahead;
  const auto take_back = [&](std::string error) -> std::expected<void, std::string> {
    std::vector<std::string> unmarked;
    (void)set_marks(store, studio_id, marked_ahead, false, unmarked);
    return std::unexpected(std::move(error));
  };
  if (!matched.empty()) {
    auto paths = matching(store, studio_id, matched);
    if (!paths) return std::unexpected(std::move(paths.error()));
    if (auto done = set_marks(store, studio_id, *paths, true, marked_ahead); !done) return take_back(done.error());
  }

  if (!marked_ahead.empty()) store.let_waiting_in();
  auto applied = store::write(store, store::Durability::refetchable, [&](Connection& tx) -> Result<void> {
    if (auto done = add_paths(tx, studio_id, added); !done) return done;
    for (const std::string& id : media_gone) {
      if (auto gone = run(tx, "DELETE FROM mirror_media WHERE studio_id = ?1 AND source = 'media' AND media_id = ?2",
                          studio_id, id);
          !gone) {
        return gone;
      }
    }
    // After this page's inserts, so that a thing created and deleted in one
    // page leaves nothing behind; drops before marks, so drops win.
    for (const Pattern& drop : drops) {
      if (const auto where = ranges_of(drop)) {
        if (auto done = on_ranges(tx, drop_path_sql, drop_range_sql, studio_id, *where); !done) return done;
      }
      const auto pieces = split(drop.text, '/');
      const char* sql = pieces.size() == 5   ? "DELETE FROM mirror_media WHERE studio_id = ?1 AND library_id = ?2"
                        : pieces.size() == 7 ? "DELETE FROM mirror_media WHERE studio_id = ?1 AND album_id = ?2"
                        : pieces.size() == 9 ? "DELETE FROM mirror_media WHERE studio_id = ?1 AND gallery_id = ?2"
                                             : nullptr;
      if (!sql) continue;
      if (auto done = run(tx, sql, studio_id, pieces.back()); !done) return done;
    }
    for (const Pattern& mark : keyed) {
      const auto where = ranges_of(mark);
      if (!where) continue;
      if (auto done = on_ranges(tx, mark_stale_sql, mark_range_sql, studio_id, *where); !done) return done;
    }
    if (auto ensured = ensure_state(tx, studio_id); !ensured) return ensured;
    return run(tx, "UPDATE sync_state SET cursor = ?2 WHERE studio_id = ?1", studio_id, cursor);
  });
  if (!applied) return take_back(std::move(applied.error()));
  return {};
}

}  // namespace qs::mirror
