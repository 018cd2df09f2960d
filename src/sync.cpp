/*
 * Converts between millisecond counts and ISO time text, sends requests to the studio API, and
 * supplies the session tokens that those requests carry. Api::get and Api::send both start from
 * Api::request, which builds the URL through url_for; get then sorts the status into a Reply or
 * one SyncError, while send hands the status back as it came. session_for looks in the SyncRuntime
 * cache first, and otherwise takes the minting lock, looks again and mints on a worker. The
 * session map has its own mutex, so cache lookups do not wait for a mint.
 */
#include "sync.h"

#include "account.h"
#include "platform/clock.h"
#include "platform/url.h"

#include <chrono>
#include <memory>
#include <cstdio>

namespace qs::sync {

namespace {

constexpr int64_t ms_per_day = 86'400'000;

// Rounds towards negative infinity, where C++ division truncates towards zero. The quotient is
// lowered only when there is a remainder and the signs differ: -1 / 86,400,000 gives 0 and becomes
// -1, the day before 1970. The divisor must not be zero.
int64_t floor_div(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct Civil {
    int64_t year;
    int64_t month;
    int64_t day;
};

// Howard Hinnant's civil_from_days: eras of 400 years, years starting on 1 March.
Civil civil_from_days(int64_t days) {
    // Moves day 0 from 1970-01-01 to 0000-03-01. Starting years in March puts the leap day last,
    // so the month lengths follow one formula. For day 0, z is 719,468, era 4, doe 135,080, yoe
    // 369, doy 306 and mp 10, which gives 1 January.
    const int64_t z = days + 719'468;
    const int64_t era = floor_div(z, 146'097);
    const int64_t doe = z - era * 146'097;
    const int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year that began before them, so they take one
    // year more: 369 + 4 * 400 + 1 = 1970.
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// A signed decimal field: optional "+" or "-", then digits only, the sign
// taking one of the field's places.
std::optional<int64_t> read_field(std::string_view text, std::size_t at, std::size_t size) {
    // The field must not be empty, because front() is called on it; ms_from_iso checks the length
    // of the text before it reads any field. With at most four places, the value cannot overflow.
    std::string_view field = text.substr(at, size);
    bool negative = false;
    if (field.front() == '+' || field.front() == '-') {
        negative = field.front() == '-';
        field.remove_prefix(1);
    }
    if (field.empty()) return std::nullopt;
    int64_t value = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

}  // namespace

std::string iso_from_ms(int64_t ms) {
    const int64_t days = floor_div(ms, ms_per_day);
    // From the remainder, not ms - days * ms_per_day, which overflows near the
    // lowest count.
    const int64_t rest = ms % ms_per_day;
    // The remainder takes the sign of ms, so a negative one is moved up by a day to match the
    // floored day count. For ms = -1, days is -1 and in_day is 86,399,999, which prints as
    // 1969-12-31T23:59:59.999Z.
    const int64_t in_day = rest < 0 ? rest + ms_per_day : rest;
    const Civil date = civil_from_days(days);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
                  static_cast<long long>(date.year), static_cast<long long>(date.month),
                  static_cast<long long>(date.day), static_cast<long long>(in_day / 3'600'000),
                  static_cast<long long>(in_day / 60'000 % 60), static_cast<long long>(in_day / 1'000 % 60),
                  static_cast<long long>(in_day % 1'000));
    return text;
}

// Works on fixed byte offsets, so the length check has to come before every index.
// "1970-01-02T00:00:01.500Z" gives 86,400,000 + 1,000 + 500 = 86,401,500.
std::optional<int64_t> ms_from_iso(std::string_view text) {
    if (text.size() < 20 || text[4] != '-' || text[10] != 'T' || text.back() != 'Z') return std::nullopt;
    // The separators at 7, 13 and 16 are not checked, but a byte of a
    // multi-byte character there would be cut by its neighbouring field.
    for (const std::size_t at : {7, 13, 16}) {
        if (static_cast<unsigned char>(text[at]) >= 0x80) return std::nullopt;
    }
    const auto year = read_field(text, 0, 4);
    const auto month = read_field(text, 5, 2);
    const auto day = read_field(text, 8, 2);
    const auto hour = read_field(text, 11, 2);
    const auto minute = read_field(text, 14, 2);
    const auto second = read_field(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    int64_t millis = 0;
    // At 20 bytes the final Z already stands at index 19. The only other length taken is 24, with
    // the point at 19, three digits at 20 to 22 and the Z at 23.
    if (text.size() != 20) {
        if (text.size() != 24 || text[19] != '.') return std::nullopt;
        const auto fraction = read_field(text, 20, 3);
        if (!fraction) return std::nullopt;
        millis = *fraction;
    }
    // Fields add up without range checks, so hour 24 lands on the next day at 00:00. Four-place
    // years keep the sum far inside 64 bits.
    return days_from_civil(*year, *month, *day) * ms_per_day + *hour * 3'600'000 + *minute * 60'000 +
           *second * 1'000 + millis;
}

// Howard Hinnant's days_from_civil, after moving whole years out of the
// month so that any month number lands in 1..12 of the right year.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
    // Month 14 of 2023 gives years_over 1 and becomes February 2024; month 0 gives -1 and becomes
    // December of the year before. The floored division is what makes zero and negative months
    // work.
    const int64_t years_over = floor_div(month - 1, 12);
    year += years_over;
    month -= years_over * 12;
    const int64_t y = month <= 2 ? year - 1 : year;
    const int64_t era = floor_div(y, 400);
    const int64_t yoe = y - era * 400;
    // Counts days from 1 March, with March as 0 and February as 11. The day is simply added, so an
    // excess runs on: 2023-02-30 gives 337 + 29 = 366 days after 2022-03-01, which is 2023-03-02.
    const int64_t doy = (153 * ((month + 9) % 12) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146'097 + doe - 719'468;
}

int64_t now_ms() { return platform::unix_ms(std::chrono::system_clock::now()); }

std::string now_iso() { return iso_from_ms(now_ms()); }

// ---------------------------------------------------------------------------
// Errors and envelopes

std::string_view word(SyncError error) {
  switch (error) {
    case SyncError::network:
      return "network";
    case SyncError::rejected:
      return "rejected";
    case SyncError::upgrade_required:
      return "upgrade_required";
    case SyncError::not_available:
      return "not_available";
    case SyncError::rate_limited:
      return "rate_limited";
    case SyncError::server:
      return "server";
    case SyncError::local:
      return "local";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new word lacks a case.
  return "local";
}

std::optional<json::Json> read_envelope(std::string_view body) {
  auto value = json::parse_strict(body);
  if (!value || !value->is_object()) return std::nullopt;
  const auto data = value->find("data");
  if (data == value->end()) return std::nullopt;
  // Only a missing key counts as lacking data; a data member that is null is still returned as a
  // value.
  return std::move(*data);
}

std::optional<ErrorBody> read_error(std::string_view body) {
  auto value = json::parse_strict(body);
  if (!value || !value->is_object()) return std::nullopt;
  const auto error = value->find("error");
  if (error == value->end() || !error->is_object()) return std::nullopt;
  const auto code = error->find("code");
  if (code == error->end() || !code->is_string()) return std::nullopt;
  return ErrorBody{code->get<std::string>()};
}

std::optional<std::string> url_for(std::string_view base, std::string_view path) {
  // Only a path keeps the bearer token on the service's own host.
  if (!path.starts_with('/')) return std::nullopt;
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string url(base);
  for (const char c : path) {
    // Plain char may be signed, so the range tests and the shift need the unsigned value. The two
    // bytes of é, C3 and A9, become %C3%A9, and a space becomes %20.
    const auto byte = static_cast<unsigned char>(c);
    const bool encode =
        byte <= 0x20 || byte >= 0x7F || std::string_view("\"#<>[\\]^`{|}").find(c) != std::string_view::npos;
    if (encode) {
      url += '%';
      url += hex[byte >> 4];
      url += hex[byte & 0x0F];
    } else {
      url += c;
    }
  }
  // The finished URL is parsed again and compared with the base, so the check covers what will
  // really be requested rather than the path as given.
  const auto parsed = platform::parse_url(url);
  const auto origin = platform::parse_url(base);
  if (!parsed || !origin || parsed->scheme != origin->scheme || parsed->host != origin->host ||
      parsed->port != origin->port || parsed->userinfo != origin->userinfo) {
    return std::nullopt;
  }
  return url;
}

// Prepares a GET; send replaces the method and adds the body afterwards. A path that url_for
// refuses becomes "local" before anything reaches the network.
std::expected<http::Request, SyncError> Api::request(std::string_view path, std::chrono::milliseconds timeout) const {
  auto url = url_for(base, path);
  if (!url) return std::unexpected(SyncError::local);
  http::Request request;
  request.method = "GET";
  request.url = std::move(*url);
  request.timeout = timeout;
  request.headers = {{"x-quillaron-client", "desktop", false}, {"authorization", "Bearer " + token, true}};
  return request;
}

namespace {

std::expected<http::Response, http::Error> send_until_stopped(const http::Client& client, http::Request& request,
                                                              std::stop_token stop) {
  // A default stop token can never be triggered, so no cancel check is installed for it. The
  // lambda holds its own copy of the token, which keeps the stop state alive as long as the
  // request.
  if (stop.stop_possible()) request.cancel = [stop] { return stop.stop_requested(); };
  return client.send(request);
}

}  // namespace

std::expected<Reply, SyncError> Api::get(std::string_view path, std::stop_token stop) const {
  auto prepared = request(path, json_timeout);
  if (!prepared) return std::unexpected(prepared.error());
  auto answer = send_until_stopped(client, *prepared, stop);
  int status = 0;
  if (answer) {
    status = answer->status;
  } else if (answer.error().kind == http::ErrorKind::body_failed) {
    // The status arrived although the body did not, so a 404 with a broken body is still reported
    // as a 404.
    status = answer.error().status;  // an unread body matters only for a 200
  } else {
    return std::unexpected(SyncError::network);
  }
  switch (status) {
    case 200: {
      if (!answer) return std::unexpected(SyncError::server);
      auto data = read_envelope(answer->body);
      if (!data) return std::unexpected(SyncError::server);
      return Reply{200, std::move(*data)};
    }
    case 400:
    case 403:
    case 404:
      return Reply{status, nullptr};
    case 401:
      return std::unexpected(SyncError::rejected);
    case 426:
      return std::unexpected(SyncError::upgrade_required);
    case 429:
      return std::unexpected(SyncError::rate_limited);
    default:
      return std::unexpected(SyncError::server);
  }
}

std::expected<Answer, SyncError> Api::send(std::string_view method, std::string_view path, std::string_view body,
                                           std::stop_token stop) const {
  if (!http::is_token(method)) return std::unexpected(SyncError::local);
  auto prepared = request(path, json_timeout);
  if (!prepared) return std::unexpected(prepared.error());
  prepared->method = std::string(method);
  if (!body.empty()) {
    prepared->headers.push_back({"content-type", "application/json", false});
    prepared->body = std::string(body);
  }
  auto answer = send_until_stopped(client, *prepared, stop);
  if (answer) return Answer{answer->status, std::move(answer->body)};
  // The service did answer, so the status is kept and the empty body tells the caller that the
  // text did not arrive whole. Reporting "network" here would hide that answer.
  if (answer.error().kind == http::ErrorKind::body_failed) return Answer{answer.error().status, std::nullopt};
  return std::unexpected(SyncError::network);
}

std::vector<sync_map::Change> known_changes(const json::Json& items) {
  std::vector<sync_map::Change> changes;
  if (!items.is_array()) return changes;
  for (const auto& item : items) {
    if (auto change = sync_map::read_change(item)) changes.push_back(std::move(*change));
  }
  return changes;
}

// ---------------------------------------------------------------------------
// Studio sessions

namespace {

// Narrows the account errors to the sync words: a state mismatch counts as rejected, while
// keychain and unexpected failures both become "local".
SyncError from_account(account::AccountError error) {
  using account::AccountError;
  switch (error) {
    case AccountError::not_available:
      return SyncError::not_available;
    case AccountError::rejected:
    case AccountError::state_mismatch:
      return SyncError::rejected;
    case AccountError::upgrade_required:
      return SyncError::upgrade_required;
    case AccountError::rate_limited:
      return SyncError::rate_limited;
    case AccountError::network:
      return SyncError::network;
    case AccountError::keychain:
    case AccountError::unexpected:
      return SyncError::local;
  }
  return SyncError::local;
}

// Releases a lock that is already held, on every way out of the scope. Create it only after
// MintingLock::lock returned true, or it would release another caller's hold.
struct MintingHeld {
  MintingLock& lock;
  ~MintingHeld() { lock.unlock(); }
};

using MintOutcome = std::expected<account::MintedToken, account::AccountError>;

// Runs the mint on the runtime's workers and waits for it or for `stop`.
std::optional<MintOutcome> mint_or_stop(SyncRuntime& sync, const account::AccountRuntime& account,
                                        store::Store& store, std::string_view studio_id, std::stop_token stop) {
  // Shared by the waiting caller and the worker. The caller may leave on a stop while the worker
  // is still minting, so the slot must live until the later of the two lets go.
  struct Slot {
    std::mutex mutex;
    std::condition_variable_any done;
    std::optional<MintOutcome> outcome;
  };
  auto slot = std::make_shared<Slot>();
  sync.mint_workers().spawn([slot, &account, &store, id = std::string(studio_id)] {
    MintOutcome outcome = account::mint_session(account, store, id);
    {
      std::lock_guard lock(slot->mutex);
      slot->outcome = std::move(outcome);
    }
    slot->done.notify_all();
  });
  std::unique_lock lock(slot->mutex);
  // The wait returns the value of the predicate, so an outcome that is already there is used even
  // if a stop was requested as well.
  if (!slot->done.wait(lock, stop, [&] { return slot->outcome.has_value(); })) return std::nullopt;
  return std::move(slot->outcome);
}

}  // namespace

// Waits on a flag instead of holding the mutex itself, which is what lets a stop token interrupt
// the wait. After false the caller does not hold the lock and must not call unlock.
bool MintingLock::lock(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!free_.wait(lock, stop, [this] { return !held_; })) return false;
  held_ = true;
  return true;
}

void MintingLock::unlock() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  free_.notify_all();
}

SyncRuntime::SyncRuntime(const platform::Clock& clock) : clock_(clock) {}

// Returns a copy, so nothing refers into the map once its mutex is released. Expired sessions are
// returned too; session_for judges whether one is still usable.
std::optional<CachedSession> SyncRuntime::cached(std::string_view studio_id) const {
  std::lock_guard lock(sessions_mutex_);
  const auto found = sessions_.find(std::string(studio_id));
  if (found == sessions_.end()) return std::nullopt;
  return found->second;
}

void SyncRuntime::keep(std::string_view studio_id, CachedSession session) {
  std::lock_guard lock(sessions_mutex_);
  sessions_[std::string(studio_id)] = std::move(session);
}

void SyncRuntime::forget_sessions() {
  std::lock_guard lock(sessions_mutex_);
  sessions_.clear();
}

std::expected<std::string, SyncError> session_for(SyncRuntime& sync, account::AccountRuntime& account,
                                                  store::Store& store, std::string_view studio_id, bool force,
                                                  std::stop_token stop) {
  const platform::Clock& clock = sync.clock();
  // The margin is strict: with exactly 300,000 ms left a token already counts as used up.
  const auto usable = [&](const CachedSession& session) {
    return session.expires_at_ms - clock.now_ms() > session_margin_ms;
  };
  if (!force) {
    if (auto session = sync.cached(studio_id); session && usable(*session)) return session->token;
  }
  if (!sync.minting().lock(stop)) return std::unexpected(SyncError::local);
  MintingHeld held{sync.minting()};
  // Another caller may have minted while this one waited.
  if (auto session = sync.cached(studio_id);
      session && usable(*session) && (!force || clock.now_ms() - session->minted_at_ms < fresh_mint_ms)) {
    // With force, a session minted 4,000 ms ago is returned and one minted 10,000 ms ago is not,
    // so callers refused at about the same time can share one mint.
    return session->token;
  }
  auto outcome = mint_or_stop(sync, account, store, studio_id, stop);
  if (!outcome) return std::unexpected(SyncError::local);
  if (!*outcome) {
    const account::AccountError error = outcome->error();
    // Signing out and recording the word happen here, once, under the lock.
    if (error == account::AccountError::rejected) account::forget(account, store);
    // The account keeps the detailed error, while the caller gets only the sync word for it.
    account.set_error(error);
    return std::unexpected(from_account(error));
  }
  account.set_error(std::nullopt);
  const std::int64_t now = clock.now_ms();
  // An unreadable expiry counts as one hour from now; less the five-minute margin, such a token is
  // reused for just under 55 minutes.
  const std::int64_t expires = ms_from_iso((*outcome)->expiresAt).value_or(now + assumed_life_ms);
  std::string token = (*outcome)->token;
  sync.keep(studio_id, {token, expires, now});
  return token;
}

}  // namespace qs::sync
