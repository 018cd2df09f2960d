#include "sync_pass.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "cache.h"
#include "journal.h"
#include "journal_replay.h"
#include "media_cache.h"
#include "mirror.h"
#include "platform/worker_pool.h"
#include "settings.h"
#include "store.h"

namespace qs::sync {

namespace {

using sqlite::Connection;
using sqlite::Result;

// A GET through the studio's client: the status, with the body when it
// arrived whole; no answer at all is "network".
struct Answered {
  int status = 0;
  std::optional<std::string> body;
};

std::expected<Answered, SyncError> get(const Api& api, std::string_view path, std::chrono::milliseconds timeout,
                                       std::stop_token stop, std::size_t max_body = json_body_limit) {
  auto request = api.request(path, timeout);
  if (!request) return std::unexpected(request.error());
  request->max_body = max_body;
  if (stop.stop_possible()) request->cancel = [stop] { return stop.stop_requested(); };
  auto answer = api.client.send(*request);
  if (answer) return Answered{answer->status, std::move(answer->body)};
  if (answer.error().kind == http::ErrorKind::body_failed) return Answered{answer.error().status, std::nullopt};
  return std::unexpected(SyncError::network);
}

// The word of a status the call does not take as an answer of its own.
SyncError status_error(int status) {
  switch (status) {
    case 401:
      return SyncError::rejected;
    case 426:
      return SyncError::upgrade_required;
    case 429:
      return SyncError::rate_limited;
    default:
      return SyncError::server;
  }
}

// Runs `fetch` for every item at once on the pool and hands each result to
// `handle` in the items' order, as soon as it has arrived. `handle` answering
// false, a task that delivers nothing, or `stop` ends the batch: the requests
// still running are cancelled and their results dropped. True when every
// result was handled.
template <class Item, class Result>
bool run_batch(platform::WorkerPool& workers, const std::vector<Item>& items,
               std::function<Result(const Item&, std::stop_token)> fetch,
               const std::function<bool(const Item&, Result&)>& handle, std::stop_token stop) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable_any arrived;
    bool done = false;
    std::optional<Result> result;
  };
  // Shared with the tasks, which may outlive an abandoned batch.
  struct Shared {
    std::stop_source abandon;
    std::vector<Slot> slots;
    explicit Shared(std::size_t n) : slots(n) {}
  };
  auto shared = std::make_shared<Shared>(items.size());
  std::stop_callback relay(stop, [shared] { shared->abandon.request_stop(); });
  struct AbandonOnExit {
    Shared& shared;
    ~AbandonOnExit() { shared.abandon.request_stop(); }
  } abandon_on_exit{*shared};

  for (std::size_t i = 0; i < items.size(); ++i) {
    workers.spawn([shared, i, item = items[i], fetch] {
      Slot& slot = shared->slots[i];
      std::optional<Result> result;
      try {
        result.emplace(fetch(item, shared->abandon.get_token()));
      } catch (...) {
        // Delivers nothing; the batch turns that into a local failure.
      }
      {
        std::lock_guard lock(slot.mutex);
        slot.done = true;
        slot.result = std::move(result);
      }
      slot.arrived.notify_all();
    });
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    Slot& slot = shared->slots[i];
    std::unique_lock lock(slot.mutex);
    if (!slot.arrived.wait(lock, stop, [&] { return slot.done; })) return false;
    if (!slot.result) return false;
    Result result = std::move(*slot.result);
    lock.unlock();
    if (!handle(items[i], result)) return false;
  }
  return true;
}

bool has_cursor_parameter(std::string_view path) {
  const auto question = path.find('?');
  if (question == std::string_view::npos) return false;
  std::string_view query = path.substr(question + 1);
  while (true) {
    const auto amp = query.find('&');
    if (query.substr(0, amp).starts_with("cursor=")) return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

bool under_local_root(const std::vector<std::string>& roots, std::string_view path) {
  const std::string_view part = sync_map::without_query(path);
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) { return journal::is_under(root, part); });
}

std::expected<void, std::string> mark_fresh(store::Store& store, std::string_view studio_id, std::string_view path) {
  return store.with([&](Connection& conn) -> Result<void> {
    auto update = conn.cached("UPDATE mirror_responses SET stale = 0 WHERE studio_id = ?1 AND path = ?2");
    if (!update) return std::unexpected(update.error());
    update->bind(1, studio_id).bind(2, path);
    return update->run();
  });
}

constexpr std::string_view create_taken =
    "CREATE TEMP TABLE IF NOT EXISTS sync_pass_taken (studio_id TEXT NOT NULL, path TEXT NOT NULL, "
    "PRIMARY KEY (studio_id, path)) WITHOUT ROWID";

std::expected<void, std::string> forget_taken(store::Store& store, std::string_view studio_id) {
  return store.with([&](Connection& conn) -> Result<void> {
    if (auto made = conn.exec(create_taken); !made) return made;
    auto remove = conn.prepare("DELETE FROM temp.sync_pass_taken WHERE studio_id = ?1");
    if (!remove) return std::unexpected(remove.error());
    remove->bind(1, studio_id);
    return remove->run();
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests

std::optional<ChangesPage> read_changes_page(const json::Json& data) {
  if (!data.is_object()) return std::nullopt;
  const auto changes = data.find("changes");
  const auto cursor = data.find("cursor");
  const auto more = data.find("more");
  const auto server_time = data.find("serverTime");
  if (changes == data.end() || !changes->is_array() || cursor == data.end() || more == data.end() ||
      !more->is_boolean() || server_time == data.end() || !server_time->is_string()) {
    return std::nullopt;
  }
  const auto position = json::int_of(*cursor);
  if (!position) return std::nullopt;
  return ChangesPage{*changes, *position, more->get<bool>(), server_time->get<std::string>()};
}

std::expected<std::variant<ChangesPage, Reset>, SyncError> changes(const Api& api, std::optional<std::int64_t> after,
                                                                   std::stop_token stop) {
  std::string path = "/v1/studio/sync/changes";
  if (after) path += "?after=" + std::to_string(*after) + "&limit=" + std::to_string(feed_limit);
  const auto answer = get(api, path, json_timeout, stop);
  if (!answer) return std::unexpected(answer.error());
  switch (answer->status) {
    case 200: {
      const auto data = answer->body ? read_envelope(*answer->body) : std::nullopt;
      auto page = data ? read_changes_page(*data) : std::nullopt;
      if (!page) return std::unexpected(SyncError::server);
      return std::move(*page);
    }
    case 409: {
      const auto error = answer->body ? read_error(*answer->body) : std::nullopt;
      if (error && error->code == "SYNC_RESET") return Reset{};
      return std::unexpected(SyncError::server);
    }
    case 404:
      return std::unexpected(SyncError::not_available);
    default:
      return std::unexpected(status_error(answer->status));
  }
}

std::expected<std::optional<std::string>, SyncError> download(const Api& api, std::string_view path,
                                                              std::stop_token stop) {
  auto answer = get(api, path, download_timeout, stop, 0);
  if (!answer) return std::unexpected(answer.error());
  switch (answer->status) {
    case 200:
      if (!answer->body) return std::unexpected(SyncError::network);
      return std::optional<std::string>(std::move(*answer->body));
    case 400:
    case 403:
    case 404:
      return std::optional<std::string>();
    default:
      return std::unexpected(status_error(answer->status));
  }
}

// ---------------------------------------------------------------------------
// Paths of one pass

PassPaths::PassPaths(store::Store& store, std::string_view studio_id) : store_(store), studio_id_(studio_id) {
  // A failure here shows again in the first query, as a local failure.
  (void)forget_taken(store_, studio_id_);
}

PassPaths::~PassPaths() { (void)forget_taken(store_, studio_id_); }

std::expected<std::vector<std::string>, std::string> PassPaths::next_stale(sync_map::Tier tier, std::int64_t limit) {
  return store_.with([&](Connection& conn) -> Result<std::vector<std::string>> {
    auto query = conn.cached(
        "SELECT path FROM mirror_responses AS m WHERE studio_id = ?1 AND stale = 1 AND tier = ?2 AND NOT EXISTS "
        "(SELECT 1 FROM temp.sync_pass_taken AS t WHERE t.studio_id = ?1 AND t.path = m.path) ORDER BY path "
        "LIMIT ?3");
    if (!query) return std::unexpected(query.error());
    query->bind(1, studio_id_).bind(2, static_cast<int>(tier)).bind(3, limit);
    std::vector<std::string> paths;
    while (true) {
      auto row = query->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return paths;
      paths.push_back(query->column_text(0));
    }
  });
}

std::expected<void, std::string> PassPaths::take(const std::vector<std::string>& paths) {
  return store_.with([&](Connection& conn) -> Result<void> {
    for (const auto& path : paths) {
      auto insert = conn.cached("INSERT OR IGNORE INTO temp.sync_pass_taken (studio_id, path) VALUES (?1, ?2)");
      if (!insert) return std::unexpected(insert.error());
      insert->bind(1, studio_id_).bind(2, path);
      if (auto done = insert->run(); !done) return done;
    }
    return {};
  });
}

bool PassPaths::follow(std::string_view path) {
  if (!has_cursor_parameter(path)) return true;
  std::string list(sync_map::without_query(path));
  for (const auto& parameter : mirror::chain_question(path)) list += "?" + parameter;
  int& followed = next_pages_[list];
  if (followed >= max_next_pages) return false;
  ++followed;
  return true;
}

// ---------------------------------------------------------------------------
// Refresh

std::expected<void, SyncError> refresh_tier(const Api& api, store::Store& store, std::string_view studio_id,
                                            sync_map::Tier tier, std::int64_t limit, PassPaths& taken,
                                            platform::WorkerPool& workers, std::stop_token stop) {
  using Fetched = std::expected<Reply, SyncError>;
  std::int64_t count = 0;
  while (count < limit) {
    if (stop.stop_requested()) return std::unexpected(SyncError::local);
    auto paths = taken.next_stale(tier, std::min(batch_size, limit - count));
    if (!paths) return std::unexpected(SyncError::local);
    if (paths->empty()) return {};
    if (!taken.take(*paths)) return std::unexpected(SyncError::local);
    const auto roots = journal::local_roots(store, studio_id).value_or(std::vector<std::string>{});

    std::vector<std::string> remote;
    for (auto& path : *paths) {
      if (under_local_root(roots, path)) {
        ++count;
        if (!mark_fresh(store, studio_id, path)) return std::unexpected(SyncError::local);
      } else if (taken.follow(path)) {
        ++count;
        remote.push_back(std::move(path));
      }
      // A list past its page limit waits, stale, for the next pass.
    }

    std::optional<SyncError> batch_error;
    const bool handled = run_batch<std::string, Fetched>(
        workers, remote,
        [api](const std::string& path, std::stop_token token) { return api.get(path, token); },
        [&](const std::string& path, Fetched& result) {
          if (!result) {
            batch_error = result.error();
            return true;
          }
          const std::string fetched_at = now_iso();
          std::optional<json::Json> data;
          if (result->status == 200) data = std::move(result->data);
          return mirror::record(store, studio_id, path, static_cast<std::uint16_t>(result->status), data, fetched_at)
              .has_value();
        },
        stop);
    if (!handled) return std::unexpected(SyncError::local);
    if (batch_error) return std::unexpected(*batch_error);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Cache fill

std::expected<void, SyncError> fill_cache(const Api& api, store::Store& store, std::string_view studio_id,
                                          const std::filesystem::path& data_dir, platform::WorkerPool& workers,
                                          std::stop_token stop) {
  using Downloaded = std::expected<std::optional<std::string>, SyncError>;
  const auto loaded = settings::load(store);
  if (!loaded) return std::unexpected(SyncError::local);
  const std::filesystem::path root = loaded->cacheDir ? std::filesystem::path(*loaded->cacheDir) : data_dir / "cache";
  // A cache folder that cannot be made (an unmounted volume) skips the fill.
  if (!cache::ensure(root)) return {};
  const std::uint64_t limit = static_cast<std::uint64_t>(loaded->cacheLimitGb) * 1'073'741'824ULL;

  // One look at what the cache lacks serves the whole pass: the query reads
  // every missing row of the studio, so asking it for four files at a time
  // would read them all fifty times. The files come in the same order either
  // way, thumbnails first, and the pass takes at most this many of them.
  auto offered = media_cache::wanted(store, studio_id, *loaded, files_per_pass + batch_size - 1);
  if (!offered) return std::unexpected(SyncError::local);
  std::size_t next = 0;

  std::int64_t count = 0;
  while (count < files_per_pass) {
    if (stop.stop_requested()) return std::unexpected(SyncError::local);
    const auto used = media_cache::limited_bytes(store);
    if (!used) return std::unexpected(SyncError::local);
    const bool full = *used >= limit;
    std::vector<media_cache::Wanted> kept;
    for (const std::size_t end = std::min(offered->size(), next + batch_size); next < end; ++next) {
      auto& file = (*offered)[next];
      if (file.tier == "thumbs" || !full) kept.push_back(std::move(file));
    }
    if (kept.empty()) return {};
    count += static_cast<std::int64_t>(kept.size());

    std::optional<SyncError> batch_error;
    const bool handled = run_batch<media_cache::Wanted, Downloaded>(
        workers, kept,
        [api](const media_cache::Wanted& file, std::stop_token token) { return download(api, file.path, token); },
        [&](const media_cache::Wanted& file, Downloaded& result) {
          if (!result) {
            batch_error = result.error();
            return true;
          }
          if (!*result) return media_cache::mark_missing(store, studio_id, file).has_value();
          return media_cache::store_file(store, root, file, **result, now_iso()).has_value();
        },
        stop);
    if (!handled) return std::unexpected(SyncError::local);
    if (batch_error) return std::unexpected(*batch_error);
  }
  return {};
}

// ---------------------------------------------------------------------------
// The pass

std::expected<std::optional<std::int64_t>, SyncError> sync_studio(const Api& api, store::Store& store,
                                                                  std::string_view studio_id,
                                                                  const std::filesystem::path& data_dir,
                                                                  platform::WorkerPool& workers,
                                                                  std::stop_token stop) {
  // The replay stamps this pass's conflict records with it.
  const std::string started_at = now_iso();
  if (auto replayed = journal::replay(api, store, studio_id, started_at, stop); !replayed) {
    return std::unexpected(replayed.error());
  }

  std::optional<std::int64_t> offset;
  for (int page_count = 0; page_count < max_feed_pages; ++page_count) {
    const auto state = mirror::read_state(store, studio_id);
    if (!state) return std::unexpected(SyncError::local);
    auto answer = changes(api, state->cursor, stop);
    if (!answer) return std::unexpected(answer.error());
    if (std::holds_alternative<Reset>(*answer)) {
      if (!mirror::request_full(store, studio_id)) return std::unexpected(SyncError::local);
      continue;
    }
    const auto& page = std::get<ChangesPage>(*answer);
    if (const auto server_ms = ms_from_iso(page.serverTime)) offset = *server_ms - now_ms();
    if (!state->cursor) {
      // The first page only says where the feed stands; the full mirror
      // fetches everything anyway.
      if (!mirror::begin_full(store, studio_id, page.cursor)) return std::unexpected(SyncError::local);
      continue;
    }
    if (!mirror::apply_changes(store, studio_id, known_changes(page.changes), page.cursor)) {
      return std::unexpected(SyncError::local);
    }
    if (!page.more) break;
  }

  {
    PassPaths taken(store, studio_id);
    if (auto done = refresh_tier(api, store, studio_id, sync_map::Tier::Structure,
                                 std::numeric_limits<std::int64_t>::max(), taken, workers, stop);
        !done) {
      return std::unexpected(done.error());
    }
    if (auto done =
            refresh_tier(api, store, studio_id, sync_map::Tier::Details, details_per_pass, taken, workers, stop);
        !done) {
      return std::unexpected(done.error());
    }
  }
  if (auto filled = fill_cache(api, store, studio_id, data_dir, workers, stop); !filled) {
    return std::unexpected(filled.error());
  }
  return offset;
}

}  // namespace qs::sync
