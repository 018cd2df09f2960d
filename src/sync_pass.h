// One studio's sync pass: journal replay, change feed, refresh of stale
// answers and the media cache fill, in that order, stopping at the first
// phase that fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "platform/json.h"
#include "sync.h"
#include "sync_map.h"

namespace qs::platform {
class WorkerPool;
}
namespace qs::proxy {
class Keeper;
}
namespace qs::store {
class Store;
}

namespace qs::sync {

// Pages of the change feed one pass reads at most; the next pass goes on
// from the stored cursor.
inline constexpr int max_feed_pages = 200;
inline constexpr int feed_limit = 500;
// Answers of the tier Details one pass refreshes at most.
inline constexpr std::int64_t details_per_pass = 200;
// Requests of one batch, refresh and cache fill alike, run side by side.
inline constexpr std::int64_t batch_size = 4;
// The refresh asks for this many stale paths ahead of its running requests,
// and records at most this many answers in one transaction.
inline constexpr std::int64_t paths_ahead = 16;
inline constexpr std::int64_t answers_per_commit = 24;
// A group is written sooner once its answers list this many items (each a
// photo row as well), so that one commit never holds the catalog for long.
inline constexpr std::int64_t items_per_commit = 400;
// The cache fill stops once it has taken this many files.
inline constexpr std::int64_t files_per_pass = 200;
inline constexpr std::chrono::milliseconds download_timeout{600'000};
// Later pages of one list that one pass follows at most: a service that hands
// out a fresh cursor for ever still lets the pass end.
inline constexpr int max_next_pages = 1'000;

// The `data` of a change-feed answer.
struct ChangesPage {
  json::Json changes;  // an array; items that do not read as changes are skipped when applied
  std::int64_t cursor = 0;
  bool more = false;
  std::string serverTime;
};

// All four members required with their types; others are ignored.
std::optional<ChangesPage> read_changes_page(const json::Json& data);

// The service asks for a full mirror again ("SYNC_RESET").
struct Reset {};

// One page of the change feed after `after` (without a cursor: the feed's
// first page, which only tells where the feed stands).
std::expected<std::variant<ChangesPage, Reset>, SyncError> changes(const Api& api, std::optional<std::int64_t> after,
                                                                   std::stop_token stop = {});

// The bytes of one media file; none when the service has no such file (400,
// 403, 404). A body cut short is "network".
std::expected<std::optional<std::string>, SyncError> download(const Api& api, std::string_view path,
                                                              std::stop_token stop = {});

// The paths one pass has taken for its refresh, so that it fetches each path
// at most once. They are kept in a temporary table of the catalog connection,
// where the stale query can leave them out; the table is emptied for the
// studio when this is made and when it ends.
class PassPaths {
 public:
  PassPaths(store::Store& store, std::string_view studio_id);
  ~PassPaths();
  PassPaths(const PassPaths&) = delete;
  PassPaths& operator=(const PassPaths&) = delete;

  // Takes up to `limit` stale paths of the tier not taken yet, in ascending
  // order, in one hold of the store lock.
  std::expected<std::vector<std::string>, std::string> take_stale(sync_map::Tier tier, std::int64_t limit);
  // Counts a later page of its list; false once the list has had its
  // `max_next_pages` this pass. First pages always pass.
  bool follow(std::string_view path);

 private:
  store::Store& store_;
  std::string studio_id_;
  std::unordered_map<std::string, int> next_pages_;
};

// Fetches the tier's stale answers again, four requests at a time, at most
// `limit` paths; paths under a local root are marked fresh without a request.
// The answers are recorded in groups while the next requests run, each after
// the page's answers kept in `page_answers` by then.
std::expected<void, SyncError> refresh_tier(const Api& api, store::Store& store, std::string_view studio_id,
                                            sync_map::Tier tier, std::int64_t limit, PassPaths& taken,
                                            platform::WorkerPool& workers, proxy::Keeper& page_answers,
                                            std::stop_token stop = {});

// Downloads files the media cache lacks, four at a time, about 200 a pass:
// thumbnails always, previews and originals while under the size limit.
std::expected<void, SyncError> fill_cache(const Api& api, store::Store& store, std::string_view studio_id,
                                          const std::filesystem::path& data_dir, platform::WorkerPool& workers,
                                          std::stop_token stop = {});

// One pass of one studio. Gives the measured clock offset (server minus
// local, none when no page's `serverTime` read), or the word that stopped it.
// The batches' requests run on `workers`. The page's live answers still on
// their way into the mirror (`page_answers`) are written before each of the
// pass's writes into it, so that none lands over a newer mark or answer.
std::expected<std::optional<std::int64_t>, SyncError> sync_studio(const Api& api, store::Store& store,
                                                                  std::string_view studio_id,
                                                                  const std::filesystem::path& data_dir,
                                                                  platform::WorkerPool& workers,
                                                                  proxy::Keeper& page_answers,
                                                                  std::stop_token stop = {});

}  // namespace qs::sync
