/*
 * Runs the sync passes and turns their results into status. `run_forever` calls `run_once`, which
 * visits the studios of the stored account one after another, and then waits as long as
 * `wait_after` says. `SyncRuntime` is the shared state: the loop writes `running`, `runs` and
 * `failures`, `window_focus` writes `focused` and wakes the loop, and `snapshot` reads from it
 * together with the store. `Tasks` owns the threads, so `state` and `host` are used from several
 * threads at once.
 */
#include "sync_loop.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "account.h"
#include "app.h"
#include "commands.h"
#include "config.h"
#include "media_cache.h"
#include "platform/clock.h"
#include "settings.h"
#include "store.h"
#include "sync_pass.h"

namespace qs::sync {

void ShellHost::refresh_tray() { shell_.refresh_tray(); }

void ShellHost::state_changed() { shell_.emit("settings", app::state_changed_event); }

void ShellHost::show_alerts(const std::vector<alert_words::Alert>& alerts,
                            const std::optional<std::string>& studio_name) {
  for (const auto& shown : alert_words::notifications(alerts, studio_name, app::speaks_polish())) {
    shell_.notify(shown.title, shown.body);
  }
}

void window_focus(SyncRuntime& sync, bool focused) {
  // The exchange detects the change itself: a second "focused" report in a row finds true already
  // stored and wakes nothing, and losing focus only stores the new value.
  if (!sync.focused.exchange(focused) && focused) sync.notify.notify();
}

bool pause(std::chrono::nanoseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  // The predicate stays false and nothing notifies this variable, so spurious wake-ups go back to
  // waiting and the wait ends only by time or by `stop`. The variable and mutex are local, so
  // concurrent calls don't affect one another.
  never.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

std::chrono::milliseconds wait_after(std::uint32_t failures, bool focused, const LoopTimings& timings) {
  const auto base = focused ? timings.focused : timings.unfocused;
  if (failures == 0) return base;
  // With the default step of 30 s, one failure gives 60 s, two 120 s, three 240 s, and four or
  // more 480 s, which the last line cuts to 300 s. Capping the exponent at 4 also keeps the shift
  // in range however long the failures go on.
  const std::chrono::milliseconds backoff = timings.backoff_step * (1 << std::min<std::uint32_t>(failures, 4));
  // Keeps a failure from shortening the wait. By default an unfocused program waits 300 s after a
  // good pass, so the 60 s backoff of a first failure is passed over for `longest`.
  if (base > backoff) return timings.longest;
  return std::min(backoff, timings.longest);
}

// ---------------------------------------------------------------------------
// Status

json::Ordered to_json(const SyncSnapshot& snapshot) {
  const auto or_null = [](const auto& value) { return value ? json::Ordered(*value) : json::Ordered(nullptr); };
  json::Ordered studios = json::Ordered::array();
  for (const auto& studio : snapshot.studios) {
    json::Ordered counts = json::Ordered::object();
    counts["paths"] = studio.counts.paths;
    counts["staleCore"] = studio.counts.stale_core;
    counts["staleDeep"] = studio.counts.stale_deep;
    counts["media"] = studio.counts.media;
    json::Ordered line = json::Ordered::object();
    line["tenantId"] = studio.tenantId;
    line["studioName"] = studio.studioName;
    line["cursor"] = or_null(studio.state.cursor);
    line["lastOkAt"] = or_null(studio.state.last_ok_at);
    line["lastError"] = or_null(studio.state.last_error);
    line["clockOffsetMs"] = or_null(studio.state.clock_offset_ms);
    line["fullSyncedAt"] = or_null(studio.state.full_synced_at);
    line["counts"] = std::move(counts);
    line["filesPending"] = studio.filesPending;
    studios.push_back(std::move(line));
  }
  json::Ordered out = json::Ordered::object();
  out["running"] = snapshot.running;
  out["studios"] = std::move(studios);
  return out;
}

std::expected<SyncSnapshot, std::string> snapshot(SyncRuntime& sync, store::Store& store) {
  const auto loaded = settings::load(store);
  if (!loaded) return std::unexpected(loaded.error());
  // Thumbs count at every cache level, and at most one further tier joins them: `originals` does
  // not bring `previews` along.
  std::vector<std::string_view> tiers = {"thumbs"};
  if (loaded->cacheLevel == settings::CacheLevel::previews) tiers.push_back("previews");
  if (loaded->cacheLevel == settings::CacheLevel::originals) tiers.push_back("originals");

  SyncSnapshot out;
  const auto account = account::read_account(store);
  // Without an account the loop runs over an empty list and the status has no studios. The
  // conditional yields a temporary vector, which the range-for keeps alive until the loop ends.
  for (const auto& studio : account ? account->studios : std::vector<account::Studio>{}) {
    StudioSync line{studio.tenantId, studio.studioName, {}, {}, 0};
    auto state = mirror::read_state(store, studio.tenantId);
    if (!state) return std::unexpected(state.error());
    line.state = std::move(*state);
    // A word that `run_once` could not write to the store takes precedence over the stored error,
    // which is older.
    if (auto unrecorded = sync.unrecorded(studio.tenantId)) line.state.last_error = std::move(unrecorded);
    auto counts = mirror::counts(store, studio.tenantId);
    if (!counts) return std::unexpected(counts.error());
    line.counts = *counts;
    for (const auto tier : tiers) {
      const auto pending = media_cache::pending(store, studio.tenantId, tier);
      if (!pending) return std::unexpected(pending.error());
      line.filesPending += *pending;
    }
    out.studios.push_back(std::move(line));
  }
  out.running = sync.running.load();
  return out;
}

// ---------------------------------------------------------------------------
// The loop

bool run_once(AppState& state, std::stop_token stop) {
  // An account that cannot be read fails the pass, while one that is absent makes it good: being
  // signed out must not build up backoff.
  const auto account = account::read_account_checked(state.store);
  if (!account) return false;
  if (!*account) {
    state.sync.forget_sessions();
    return true;
  }
  const http::Client client(config::user_agent());
  const std::string& base = state.account.edges().service_base;
  bool good = true;
  for (const auto& studio : (*account)->studios) {
    std::expected<std::optional<std::int64_t>, SyncError> outcome = std::unexpected(SyncError::local);
    // The first round accepts the session `session_for` gives without force. Only a `rejected`
    // answer leads to the second, forced round, and a second rejection stands as the outcome. Any
    // other error, or a missing token, ends the attempts at once.
    for (const bool force : {false, true}) {
      const auto token = session_for(state.sync, state.account, state.store, studio.tenantId, force, stop);
      if (!token) {
        outcome = std::unexpected(token.error());
        break;
      }
      outcome = sync_studio(Api{base, *token, client}, state.store, studio.tenantId, state.data_dir, state.workers,
                            state.proxy.keeper, stop);
      if (outcome || outcome.error() != SyncError::rejected) break;
    }
    // A pass cut short by a stop says nothing about the studio.
    if (stop.stop_requested()) return false;
    const std::string ended_at = iso_from_ms(state.clock.now_ms());
    // One failed studio fails the pass but doesn't stop it, so the studios after it still get
    // their turn.
    if (!outcome) good = false;
    const auto recorded =
        outcome ? mirror::finish_run(state.store, studio.tenantId, ended_at, *outcome, std::nullopt)
                : mirror::finish_run(state.store, studio.tenantId, ended_at, std::nullopt, word(outcome.error()));
    if (recorded) {
      // The store holds the outcome again, so an override kept from an earlier failed write must
      // go, or `snapshot` would go on showing it.
      state.sync.keep_unrecorded(studio.tenantId, std::nullopt);
    } else {
      // A catalog that cannot be written fails the pass, and says so in the
      // status even though the word cannot be stored.
      good = false;
      state.sync.keep_unrecorded(studio.tenantId,
                                 std::string(word(outcome ? SyncError::local : outcome.error())));
    }
    // A refused mint signs the device out; the studios left are not visited.
    const auto again = account::read_account_checked(state.store);
    // Read again after each studio, since the account may have gone during the pass.
    if (!again) return false;
    if (!*again) {
      state.sync.forget_sessions();
      return false;
    }
  }
  return good;
}

void announce(AppState& state, Host& host) {
  // Runs before the event and the tray refresh, so both come after the local copy of a signed-out
  // device is deleted.
  commands::forget_local_copy_if_disconnected(state);
  host.state_changed();
  // Only the announce that ends a good pass finds `running` clear here.
  if (!state.sync.running.load() && state.sync.failures.load() == 0 && state.sync.runs.load() != 0) {
    state.proxy.offline.store(false);
  }
  host.refresh_tray();
}

void run_forever(AppState& state, const std::function<void()>& announce, const LoopTimings& timings,
                 std::stop_token stop) {
  SyncRuntime& sync = state.sync;
  while (!stop.stop_requested()) {
    // Set before the first announce, which therefore reports a pass under way and leaves the
    // offline flag alone.
    sync.running.store(true);
    announce();
    const bool good = run_once(state, stop);
    sync.running.store(false);
    // `runs` and `failures` are both settled before the closing announce, which reads them to
    // decide on the offline flag.
    sync.runs.fetch_add(1);
    if (good) {
      sync.failures.store(0);
    } else {
      sync.failures.fetch_add(1);
    }
    announce();
    // Waits on the same signal that `window_focus` raises. Focus is read once, so losing it during
    // the wait takes effect only after the next pass.
    sync.notify.wait_for(wait_after(sync.failures.load(), sync.focused.load(), timings), stop);
  }
}

// ---------------------------------------------------------------------------
// Start

Tasks::Tasks(AppState& state, Host& host, Timings timings) : timings_(std::move(timings)) {
  // The threads read `timings_` through `this`, so it is filled before the first one starts, and
  // the object must stay at its address.
  realtime_ = std::jthread([this, &state](std::stop_token stop) { realtime::run_forever(state, timings_.realtime, stop); });
  alerts_ = std::jthread(
      [this, &state, &host](std::stop_token stop) { alerts::run_forever(state, host, timings_.alerts, stop); });
  sync_ = std::jthread([this, &state, &host](std::stop_token stop) {
    run_forever(state, [&] { announce(state, host); }, timings_.loop, stop);
  });
}

// The body only requests the stops. The joins follow as the `std::jthread` members are destroyed,
// `sync_` first and `realtime_` last, and `timings_` outlives them because it is declared before
// them.
Tasks::~Tasks() {
  // All three are told first, so they wind down side by side.
  sync_.request_stop();
  alerts_.request_stop();
  realtime_.request_stop();
}

std::unique_ptr<Tasks> start_sync(AppState& state, Host& host, Timings timings) {
  return std::make_unique<Tasks>(state, host, std::move(timings));
}

}  // namespace qs::sync
