// The mirror: the studio API's GET answers stored by request path, the stale
// marks that say which to fetch again, the index of the photos they list, and
// each studio's synchronisation state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/sqlite.h"
#include "store.h"
#include "sync_map.h"

namespace qs::mirror {

using json::Json;
using sqlite::Connection;
using store::Store;

// ---------------------------------------------------------------------------
// Answers

// Stores a fetched answer into the path's existing row (a path without a row
// is dropped: rows come only from `add_paths`), with the studio's queued
// patches laid over `data`, clears its stale mark and adds the routes the
// answer implies. One transaction: on an error nothing of it remains.
std::expected<void, std::string> record(Store& store, std::string_view studio_id, std::string_view path,
                                        std::uint16_t status, const std::optional<Json>& data,
                                        std::string_view fetched_at);

// A fetched answer on its way to `record_all`.
struct Fetched {
  std::string path;
  std::uint16_t status = 200;
  std::optional<Json> data;
  // json::dump(*data) when made ahead (off the store lock); the stored body
  // unless a queued patch changes the answer.
  std::optional<std::string> text;
  std::string fetched_at;
};

// `record` of every answer in order, in one transaction: on an error none of
// them remains (they stay stale). The answers' values may be changed.
std::expected<void, std::string> record_all(Store& store, std::string_view studio_id, std::vector<Fetched>& answers);

// An answer fetched live: adds the path as a stale detail row when unknown,
// then records it with status 200.
std::expected<void, std::string> keep_answer(Store& store, std::string_view studio_id, std::string_view path,
                                             const Json& data, std::string_view fetched_at);

// A live answer on its way to `keep_answers`.
struct Kept {
  std::string studio_id;
  Fetched answer;  // status 200 with its data
};

// `keep_answer` of every answer in order, in one transaction: on an error
// none of them remains. The answers' values may be changed.
std::expected<void, std::string> keep_answers(Store& store, std::vector<Kept>& answers);

std::expected<void, std::string> keep_blob(Store& store, std::string_view studio_id, std::string_view path,
                                           std::string_view content_type, std::string_view bytes,
                                           std::string_view fetched_at);

struct Answer {
  Json data;
  std::string fetched_at;
};

// A stored 200 answer; absent when there is none or its body does not parse.
std::expected<std::optional<Answer>, std::string> read_answer(Store& store, std::string_view studio_id,
                                                              std::string_view path);

// The same row as stored, its body not read: the compact JSON text the mirror
// wrote, or whatever a damaged catalog holds.
struct AnswerText {
  std::string body;
  std::string fetched_at;
};
std::expected<std::optional<AnswerText>, std::string> read_answer_text(Store& store, std::string_view studio_id,
                                                                       std::string_view path);

// The path of the page after `path`: its other parameters kept in order, any
// old cursor dropped, "cursor=" and the cursor (unencoded) appended.
std::string with_cursor(std::string_view path, std::string_view cursor);

// The studio's stored later pages (with a cursor) of the list whose first
// page is `path`: same base, same other parameters in any order.
sqlite::Result<std::vector<std::string>> chain_behind(Connection& conn, std::string_view studio_id,
                                                      std::string_view path);
// The query parameters of a path without empty ones and cursors, sorted: the
// same for every page of one list.
std::vector<std::string> chain_question(std::string_view path);

// The text ids of the items of a list answer (the value itself, or its
// "items"), viewing into the value.
std::vector<std::string_view> ids_of(const Json& data);

// ---------------------------------------------------------------------------
// Media index

// Upserts one `mirror_media` row per item that has text `id`, `libraryId`,
// `albumId` and `galleryId`, inside the caller's transaction.
sqlite::Result<void> index_media(Connection& conn, std::string_view studio_id, const Json& items);

// The first 120 characters, letters, digits and "-" kept, every other
// character "_".
std::string safe_key(std::string_view text);

// The cache key of a photo ("media" or "publication"); absent without a row.
std::expected<std::optional<std::string>, std::string> media_key(Store& store, std::string_view studio_id,
                                                                 std::string_view source,
                                                                 std::string_view media_id);

struct Place {
  std::string library_id;
  std::string album_id;
  std::string gallery_id;
  bool operator==(const Place&) const = default;
};

// Where an uploaded media item lives; absent also on any failure.
std::optional<Place> media_place(Store& store, std::string_view studio_id, std::string_view media_id);

// ---------------------------------------------------------------------------
// Sync state and stale bookkeeping

struct SyncState {
  std::optional<std::int64_t> cursor;
  std::optional<std::string> last_ok_at;
  std::optional<std::string> last_error;
  std::optional<std::int64_t> clock_offset_ms;
  std::optional<std::string> full_synced_at;
  bool operator==(const SyncState&) const = default;
};

struct Counts {
  std::int64_t paths = 0;
  std::int64_t stale_core = 0;
  std::int64_t stale_deep = 0;
  std::int64_t media = 0;
  bool operator==(const Counts&) const = default;
};

// On the connection of a caller holding the store lock.
sqlite::Result<void> ensure_state(Connection& conn, std::string_view studio_id);
// New paths become stale rows of their tier; a stored path keeps its row as is.
sqlite::Result<void> add_paths(Connection& conn, std::string_view studio_id,
                               const std::vector<sync_map::Route>& routes);

// A studio without a row reads as all absent.
std::expected<SyncState, std::string> read_state(Store& store, std::string_view studio_id);
// Drops the studio's answers and media index (its blobs stay), stores the
// cursor and starts again from the studio's routes. One transaction.
std::expected<void, std::string> begin_full(Store& store, std::string_view studio_id, std::int64_t cursor);
// The next pass of the studio starts a full mirror.
std::expected<void, std::string> request_full(Store& store, std::string_view studio_id);
// Records how a studio's pass ended: an error word keeps everything but
// `last_error`; a success stamps the time, keeps the offset when none is given
// and marks the mirror complete once no structure answer is stale.
std::expected<void, std::string> finish_run(Store& store, std::string_view studio_id, std::string_view ended_at,
                                            std::optional<std::int64_t> clock_offset_ms,
                                            std::optional<std::string_view> error_word);
// Stale paths of one tier in ascending byte order, at most `limit`.
std::expected<std::vector<std::string>, std::string> next_stale(Store& store, std::string_view studio_id,
                                                                sync_map::Tier tier, std::int64_t limit);
std::expected<Counts, std::string> counts(Store& store, std::string_view studio_id);
// Empties the answers, the media index, the blobs and the sync state of every studio.
std::expected<void, std::string> wipe(Store& store);

// ---------------------------------------------------------------------------
// Change feed

// Applies one page of the change feed and stores its cursor: paths of new
// things are added, touched answers marked stale, dropped subtrees deleted
// with their media rows. Drops win over stale marks. One transaction, but
// for the marks of Suffix and Contains patterns (they can reach most stored
// answers), which are committed ahead in short holds of the store lock and
// cleared again when the page fails: a failed page leaves the mirror and the
// cursor as they were.
std::expected<void, std::string> apply_changes(Store& store, std::string_view studio_id,
                                               const std::vector<sync_map::Change>& changes, std::int64_t cursor);

}  // namespace qs::mirror
