#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/signal.h"
#include "platform/worker_pool.h"
#include "sync_map.h"

namespace qs::platform {
class Clock;
}
namespace qs::store {
class Store;
}
namespace qs::account {
class AccountRuntime;
}

namespace qs::sync {

// ---------------------------------------------------------------------------
// Time stamps. A time is milliseconds since 1970-01-01T00:00:00Z (leap seconds
// ignored); its one text form is YYYY-MM-DDTHH:MM:SS.mmmZ, 24 characters for
// the years 0 to 9999. Every stored and exchanged time uses it.

// Never fails. Years before 0 carry a "-" within the four places; years after
// 9999 take more places.
std::string iso_from_ms(int64_t ms);

// Reads the 24-character form and the 20-character form without milliseconds;
// anything else (offsets, other fraction lengths) gives none. Fields are not
// range-checked: 2023-02-30 reads as 2023-03-02.
std::optional<int64_t> ms_from_iso(std::string_view text);

// Days from 1970-01-01 to the date of the proleptic Gregorian calendar
// (negative before it). Out-of-range months and days roll over.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);

// The system clock; a clock set before 1970 gives 0.
int64_t now_ms();
std::string now_iso();

// ---------------------------------------------------------------------------
// Errors and envelopes of the studio API

// The one closed set of failure words of the sync side, in this order.
enum class SyncError : std::uint8_t {
  network,           // no answer: connection failed, time-out; for a photo download also a body cut short
  rejected,          // 401, or a refused session mint
  upgrade_required,  // 426
  not_available,     // 404 where the call does not take it as an answer
  rate_limited,      // 429
  server,            // any other status, or a JSON body that is not the expected one, cut short or too large
  local,             // a failure on this computer
};

std::string_view word(SyncError error);

// The `data` of a `{"data": …}` answer; none when the body is not strict JSON
// or lacks `data`.
std::optional<json::Json> read_envelope(std::string_view body);

// The service's error code of an `{"error": {"code": …}}` answer.
struct ErrorBody {
  std::string code;
};
std::optional<ErrorBody> read_error(std::string_view body);

// The URL of a request: `base` followed directly by `path`, with the bytes
// that cannot stand in a URL percent-encoded (controls, space, 0x7F-0xFF and
// " # < > [ \ ] ^ ` { | }); every other byte, "%" included, goes as it is. None for
// a path that does not begin with "/" or a URL that does not read or leaves
// the base's origin.
std::optional<std::string> url_for(std::string_view base, std::string_view path);

// ---------------------------------------------------------------------------
// Studio API client

// Every JSON request of a pass; downloads of photo bytes take longer.
inline constexpr std::chrono::milliseconds json_timeout{30'000};
// The largest JSON answer taken; a longer one is stopped as it arrives and
// counts as "server".
inline constexpr std::size_t json_body_limit = config::api_answer_limit;

// The successful result of `Api::get`: the `data` of a 200 answer, or a bare
// 400, 403 or 404 whose body is not read.
struct Reply {
  int status = 200;
  json::Json data;  // with 200 only; null otherwise
};

// The answer to a queued write: its status, and its body when it arrived whole.
struct Answer {
  int status = 0;
  std::optional<std::string> body;
};

// One studio's view of the service for one pass. Copies share the client and
// its connections.
struct Api {
  std::string base;   // the service's base address, without a final "/"
  std::string token;  // the studio session token
  http::Client client;

  // A GET of `path` (which must begin with "/"), not yet sent, with the
  // client header and the token as a sensitive bearer. Its answer may be as
  // long as `json_body_limit`; a download lifts the limit.
  std::expected<http::Request, SyncError> request(std::string_view path, std::chrono::milliseconds timeout) const;
  // A JSON read; every failure is one word.
  std::expected<Reply, SyncError> get(std::string_view path, std::stop_token stop = {}) const;
  // One queued write as stored: any status is an answer; a method that is not
  // an HTTP token or a path refused by `request` is "local", no answer
  // "network". A non-empty body goes as JSON.
  std::expected<Answer, SyncError> send(std::string_view method, std::string_view path, std::string_view body,
                                        std::stop_token stop = {}) const;
};

// The items of a feed page's `changes` array that read as changes, in feed
// order; the others are skipped.
std::vector<sync_map::Change> known_changes(const json::Json& items);

// ---------------------------------------------------------------------------
// Studio sessions

// A token is reused while it has more than this left.
inline constexpr std::int64_t session_margin_ms = 300'000;
// A forced caller still takes a token minted this recently by another caller.
inline constexpr std::int64_t fresh_mint_ms = 10'000;
// The life of a token whose expiry does not read.
inline constexpr std::int64_t assumed_life_ms = 3'600'000;

struct CachedSession {
  std::string token;
  std::int64_t expires_at_ms = 0;
  std::int64_t minted_at_ms = 0;
};

// A lock that a waiting caller can give up on when asked to stop; it guards
// no data, only admits one session mint at a time across all studios.
class MintingLock {
 public:
  // False when `stop` was requested before the lock was taken.
  bool lock(std::stop_token stop);
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable_any free_;
  bool held_ = false;
};

// The session cache and the minting lock of the sync side. Mints run on the
// runtime's own workers, one at a time in the whole process: a caller that
// stops mid-mint leaves at once, while the worker keeps the lock until its
// mint has ended and its outcome (the session, or the sign-out and the word)
// is recorded.
class SyncRuntime {
 public:
  explicit SyncRuntime(const platform::Clock& clock);

  const platform::Clock& clock() const { return clock_; }
  std::optional<CachedSession> cached(std::string_view studio_id) const;
  void keep(std::string_view studio_id, CachedSession session);
  void forget_sessions();

  // The word of a studio's last pass when the catalog could not record it (a
  // catalog that cannot be written): the status shows it in place of the
  // stored one until a pass's end is recorded again. None clears it.
  void keep_unrecorded(std::string_view studio_id, std::optional<std::string> word);
  std::optional<std::string> unrecorded(std::string_view studio_id) const;

  MintingLock& minting() { return minting_; }
  platform::WorkerPool& mint_workers() { return mint_workers_; }

  // The sync loop's wake-up signal, and its counters and flags, read and
  // written without a lock by the loop, the window events, the proxy, the
  // tray and the state documents.
  platform::Signal notify;
  std::atomic<std::uint32_t> failures{0};  // failed passes in a row
  std::atomic<std::uint32_t> runs{0};      // passes completed since start
  std::atomic<bool> running{false};        // a pass is under way
  std::atomic<bool> focused{false};        // a window of the program has focus

 private:
  const platform::Clock& clock_;
  mutable std::mutex sessions_mutex_;
  std::unordered_map<std::string, CachedSession> sessions_;
  mutable std::mutex unrecorded_mutex_;
  std::unordered_map<std::string, std::string> unrecorded_;
  MintingLock minting_;
  // Last member: its destruction waits for mints still running.
  platform::WorkerPool mint_workers_;
};

// The studio's session token: cached while it has more than five minutes
// left, else minted from the device credential under the minting lock.
// `force`: the caller's token was just refused (401). A refused mint signs the
// device out. A stop while waiting or minting gives "local" at once; a mint
// already started still ends and is recorded.
std::expected<std::string, SyncError> session_for(SyncRuntime& sync, account::AccountRuntime& account,
                                                  store::Store& store, std::string_view studio_id, bool force,
                                                  std::stop_token stop = {});

}  // namespace qs::sync
