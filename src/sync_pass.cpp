#include "sync_pass.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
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
#include "proxy.h"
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

// Fetches a queue of items with at most `lanes` requests running: a lane that
// finishes takes the next queued item at once, so the requests go on while
// the caller records what has arrived. Results come out in the order the items
// were queued. Ending this cancels the running requests and drops the queue.
template <class Item, class Result>
class Lanes {
 public:
  using Fetch = std::function<Result(const Item&, std::stop_token)>;

  Lanes(platform::WorkerPool& workers, std::size_t lanes, Fetch fetch)
      : workers_(workers), lanes_(lanes), shared_(std::make_shared<Shared>(std::move(fetch))) {}
  ~Lanes() { shared_->abandon.request_stop(); }
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  // An item pushed while a lane is free is that lane's at once: it counts as
  // started even before the lane runs, so `drop_queued` never drops it.
  void push(Item item) {
    std::optional<std::pair<std::uint64_t, Item>> first;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->running < lanes_) {
        ++shared_->running;
        first.emplace(pushed_++, std::move(item));
      } else {
        shared_->queue.emplace_back(pushed_++, std::move(item));
      }
    }
    if (first) workers_.spawn([shared = shared_, job = std::move(*first)]() mutable { lane(*shared, std::move(job)); });
  }

  // Forgets the items not started yet; those running still deliver.
  void drop_queued() {
    std::lock_guard lock(shared_->mutex);
    pushed_ -= shared_->queue.size();  // the queue holds the newest items
    shared_->queue.clear();
  }

  // Items pushed whose result has not been taken yet.
  std::size_t outstanding() const { return pushed_ - taken_; }
  // Items not started yet.
  std::size_t queued() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->queue.size();
  }

  // The next result in queue order (there must be one outstanding); none when
  // `stop` came first or its fetch delivered nothing.
  std::optional<Result> next(std::stop_token stop) {
    std::unique_lock lock(shared_->mutex);
    const std::uint64_t want = taken_;
    if (!shared_->arrived.wait(lock, stop, [&] { return shared_->done.contains(want); })) return std::nullopt;
    auto node = shared_->done.extract(want);
    ++taken_;
    return std::move(node.mapped());
  }

 private:
  struct Shared {
    explicit Shared(Fetch f) : fetch(std::move(f)) {}
    Fetch fetch;
    std::mutex mutex;
    std::condition_variable_any arrived;
    std::deque<std::pair<std::uint64_t, Item>> queue;
    std::map<std::uint64_t, std::optional<Result>> done;
    std::size_t running = 0;
    std::stop_source abandon;
  };

  static void lane(Shared& shared, std::pair<std::uint64_t, Item> job) {
    for (bool taken = true;; taken = false) {
      if (!taken) {
        std::lock_guard lock(shared.mutex);
        if (shared.queue.empty() || shared.abandon.stop_requested()) {
          --shared.running;
          return;
        }
        job = std::move(shared.queue.front());
        shared.queue.pop_front();
      }
      std::optional<Result> result;
      try {
        result.emplace(shared.fetch(job.second, shared.abandon.get_token()));
      } catch (...) {
        // Delivers nothing; the caller turns that into a local failure.
      }
      {
        std::lock_guard lock(shared.mutex);
        shared.done.emplace(job.first, std::move(result));
      }
      shared.arrived.notify_all();
    }
  }

  platform::WorkerPool& workers_;
  const std::size_t lanes_;
  std::shared_ptr<Shared> shared_;
  std::uint64_t pushed_ = 0;
  std::uint64_t taken_ = 0;
};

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
  return store::write(store, store::Durability::refetchable, [&](Connection& conn) -> Result<void> {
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

std::expected<std::vector<std::string>, std::string> PassPaths::take_stale(sync_map::Tier tier, std::int64_t limit) {
  return store_.with([&](Connection& conn) -> Result<std::vector<std::string>> {
    std::vector<std::string> paths;
    {
      auto query = conn.cached(
          "SELECT path FROM mirror_responses AS m WHERE studio_id = ?1 AND stale = 1 AND tier = ?2 AND NOT EXISTS "
          "(SELECT 1 FROM temp.sync_pass_taken AS t WHERE t.studio_id = ?1 AND t.path = m.path) ORDER BY path "
          "LIMIT ?3");
      if (!query) return std::unexpected(query.error());
      query->bind(1, studio_id_).bind(2, static_cast<int>(tier)).bind(3, limit);
      while (true) {
        auto row = query->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        paths.push_back(query->column_text(0));
      }
    }
    auto insert = conn.cached("INSERT OR IGNORE INTO temp.sync_pass_taken (studio_id, path) VALUES (?1, ?2)");
    if (!insert) return std::unexpected(insert.error());
    for (const auto& path : paths) {
      insert->bind(1, studio_id_).bind(2, path);
      if (auto done = insert->run(); !done) return std::unexpected(done.error());
      insert->reset();
    }
    return paths;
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
                                            platform::WorkerPool& workers, proxy::Keeper& page_answers,
                                            std::stop_token stop) {
  // A fetched answer, serialised on the worker that fetched it, so that the
  // recording only writes.
  using Fetched = std::expected<mirror::Fetched, SyncError>;
  Lanes<std::string, Fetched> lanes(workers, static_cast<std::size_t>(batch_size),
                                    [api](const std::string& path, std::stop_token token) -> Fetched {
                                      auto reply = api.get(path, token);
                                      if (!reply) return std::unexpected(reply.error());
                                      mirror::Fetched answer{path, static_cast<std::uint16_t>(reply->status), {}, {},
                                                             now_iso()};
                                      if (reply->status == 200) {
                                        answer.text = json::dump(reply->data);
                                        answer.data = std::move(reply->data);
                                      }
                                      return answer;
                                    });
  std::vector<mirror::Fetched> group;
  std::int64_t group_items = 0;
  const auto record_group = [&]() -> bool {
    // An answer the page was given before these arrived is older: written
    // after them, it would take their place.
    page_answers.flush();
    // The group holds the store lock longest: whoever waits for it goes first.
    store.let_waiting_in();
    const bool recorded = mirror::record_all(store, studio_id, group).has_value();
    // The answers' values are freed on a worker: taking apart thousands of
    // items is no work for the one thread that writes.
    workers.spawn([done = std::move(group)] {});
    group = {};
    group_items = 0;
    return recorded;
  };

  std::int64_t count = 0;
  bool exhausted = false;         // no stale path left untaken when last asked
  std::optional<SyncError> failed;  // the last failure: no new request starts
  while (true) {
    if (stop.stop_requested()) return std::unexpected(SyncError::local);
    // Keep paths queued ahead of the running requests.
    if (!failed && !exhausted && count < limit && lanes.queued() < static_cast<std::size_t>(paths_ahead)) {
      auto paths = taken.take_stale(tier, std::min(paths_ahead, limit - count));
      if (!paths) return std::unexpected(SyncError::local);
      if (paths->empty()) {
        exhausted = true;
      } else {
        const auto roots = journal::local_roots(store, studio_id).value_or(std::vector<std::string>{});
        for (auto& path : *paths) {
          if (under_local_root(roots, path)) {
            ++count;
            if (!mark_fresh(store, studio_id, path)) return std::unexpected(SyncError::local);
          } else if (taken.follow(path)) {
            ++count;
            lanes.push(std::move(path));
          }
          // A list past its page limit waits, stale, for the next pass.
        }
        continue;
      }
    }
    if (lanes.outstanding() == 0) {
      if (group.empty() && !failed) return {};
      if (!record_group()) return std::unexpected(SyncError::local);
      if (failed) return std::unexpected(*failed);
      exhausted = false;  // what was recorded may name new stale paths
      continue;
    }
    auto result = lanes.next(stop);
    if (!result) return std::unexpected(SyncError::local);
    if (!*result) {
      // The requests already running finish and their answers are kept;
      // the pass ends with the last failure.
      failed = result->error();
      lanes.drop_queued();
      continue;
    }
    group.push_back(std::move(**result));
    if (const auto& data = group.back().data; data && data->is_object()) {
      if (const auto items = data->find("items"); items != data->end() && items->is_array()) {
        group_items += static_cast<std::int64_t>(items->size());
      }
    }
    // A full group is written at once; so is any group while no path waits to
    // be asked for, since what it names may keep the requests going.
    if (static_cast<std::int64_t>(group.size()) >= answers_per_commit || group_items >= items_per_commit ||
        (exhausted && lanes.queued() == 0)) {
      if (!record_group()) return std::unexpected(SyncError::local);
      exhausted = false;
    }
  }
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
                                                                  proxy::Keeper& page_answers,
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
    // What the page was given before this page of changes arrived goes in
    // first: written after the page's marks and drops, an answer older than
    // a change would clear its mark or bring back what it removed.
    page_answers.flush();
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
                                 std::numeric_limits<std::int64_t>::max(), taken, workers, page_answers, stop);
        !done) {
      return std::unexpected(done.error());
    }
    if (auto done =
            refresh_tier(api, store, studio_id, sync_map::Tier::Details, details_per_pass, taken, workers, page_answers,
                         stop);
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
