// The sync loop: a pass over every studio of the signed-in account, then a
// wait for the first of a timer and the wake-up signal, longer after failed
// passes; the sync status the tray and the settings window show; and the
// start of the synchronisation side's three background loops.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "alert_words.h"
#include "alerts.h"
#include "mirror.h"
#include "platform/json.h"
#include "realtime.h"
#include "sync.h"

namespace qs::app {
class Shell;
}
namespace qs {
struct AppState;
}

namespace qs::sync {

// What the synchronisation side asks of the desktop shell; may be called from
// any thread.
class Host {
 public:
  virtual ~Host() = default;
  virtual void refresh_tray() = 0;
  // "desktop-state-changed" to the settings window.
  virtual void state_changed() = 0;
  // Notifications of a studio's new alerts; a non-empty name prefixes their titles.
  virtual void show_alerts(const std::vector<alert_words::Alert>& alerts,
                           const std::optional<std::string>& studio_name) = 0;
};

// The running program's host: the shell's tray refresh, its event to the
// settings window and its notifications, in the language of the moment.
class ShellHost final : public Host {
 public:
  explicit ShellHost(app::Shell& shell) : shell_(shell) {}
  void refresh_tray() override;
  void state_changed() override;
  void show_alerts(const std::vector<alert_words::Alert>& alerts,
                   const std::optional<std::string>& studio_name) override;

 private:
  app::Shell& shell_;
};

// A window of the program gained or lost focus: kept for the loop's timing;
// gaining it (from none) starts a pass at once.
void window_focus(SyncRuntime& sync, bool focused);

// Sleeps for `duration`; false when `stop` cut it short.
bool pause(std::chrono::nanoseconds duration, std::stop_token stop);

struct LoopTimings {
  std::chrono::milliseconds focused{30'000};       // between good passes while a window has focus
  std::chrono::milliseconds unfocused{300'000};    // between good passes otherwise
  std::chrono::milliseconds backoff_step{30'000};  // doubled per failed pass in a row, four times at most
  std::chrono::milliseconds longest{300'000};
};

// The wait after a pass, from the failed passes in a row and the focus.
std::chrono::milliseconds wait_after(std::uint32_t failures, bool focused, const LoopTimings& timings = {});

// One studio's line of the sync status.
struct StudioSync {
  std::string tenantId;
  std::string studioName;
  mirror::SyncState state;
  mirror::Counts counts;
  std::int64_t filesPending = 0;  // cache files still to fetch over the tiers of `cacheLevel`
};

struct SyncSnapshot {
  bool running = false;
  std::vector<StudioSync> studios;
};

// {"running", "studios": [{"tenantId", "studioName", "cursor", "lastOkAt",
// "lastError", "clockOffsetMs", "fullSyncedAt", "counts": {"paths",
// "staleCore", "staleDeep", "media"}, "filesPending"}]}, absent values null.
json::Ordered to_json(const SyncSnapshot& snapshot);

// The status of every studio of the stored account; the first error text of
// the settings, a state, the counts or the pending files.
std::expected<SyncSnapshot, std::string> snapshot(SyncRuntime& sync, store::Store& store);

// One pass over every studio of the stored account, each recorded in its
// sync state. Good when every studio succeeded, no account is stored or the
// account has no studio.
bool run_once(AppState& state, std::stop_token stop = {});

// Around every pass: deletes the local copy when signed out, tells the
// settings window, clears the offline flag after a good pass and refreshes
// the tray.
void announce(AppState& state, Host& host);

// The sync loop: passes and waits until `stop`; `announce` runs at the start
// and at the end of every pass.
void run_forever(AppState& state, const std::function<void()>& announce, const LoopTimings& timings,
                 std::stop_token stop);

struct Timings {
  LoopTimings loop;
  realtime::Timings realtime;
  alerts::Timings alerts;
};

// The three background loops of the synchronisation side; stopping them
// (when this ends) drops every socket and request at once.
class Tasks {
 public:
  Tasks(AppState& state, Host& host, Timings timings);
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks();

 private:
  Timings timings_;
  // Started in this order, stopped in the opposite one.
  std::jthread realtime_;
  std::jthread alerts_;
  std::jthread sync_;
};

// Starts the realtime supervisor, the alerts poll and the sync loop, in this
// order; `state` and `host` must outlive the result.
std::unique_ptr<Tasks> start_sync(AppState& state, Host& host, Timings timings = {});

}  // namespace qs::sync
