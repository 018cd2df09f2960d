// The realtime channel: one WebSocket per studio of the stored account whose
// "hello" and "poke" messages wake the sync loop and the alerts poll, at most
// once a second per connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "sync.h"

namespace boost::asio::ssl {
class context;
}
namespace qs::http {
class Client;
}
namespace qs::store {
class Store;
}
namespace qs {
struct AppState;
}

namespace qs::realtime {

enum class Event { Hello, Poke };

// The event of one text message: an object whose string `t` is exactly
// "hello" or "poke"; anything else carries none.
std::optional<Event> parse(std::string_view text);

// The body of a 200 answer of the flag request: whether `realtime` is on
// (absent: off); none when the body is not {"data": {"flags": {name: bool}}}
// (`flags` may be missing).
std::optional<bool> read_flags(std::string_view body);

inline constexpr std::chrono::milliseconds flag_timeout{30'000};

// GET "/v1/studio/flags": the `realtime` flag (403 and 404: off), or
// "rejected" (401), "server" (any other status, a body that does not read) or
// "network".
std::expected<bool, sync::SyncError> released(const http::Client& client, std::string_view base,
                                              std::string_view token, std::stop_token stop = {});

// The base address without final "/", "https://" turned into "wss://" and
// "http://" into "ws://", followed by "/v1/studio/realtime".
std::string socket_url(std::string_view base);

// 2^min(n, 6) seconds but at most 60, times x held to 0.5..1.0.
std::chrono::nanoseconds retry_delay(std::uint32_t attempts, double factor);

// x for the next backoff delay, from two bytes of the system's random source;
// 1.0 when it fails.
double random_factor();

// How one connection ended.
enum class Ended {
  HandshakeUnauthorized,  // the handshake was answered 401
  HandshakeNotFound,      // the handshake was answered 404
  Failed,                 // no connection, or it ended before a "hello"
  LostAfterHello,         // after a "hello": a read or a "ping" failed
  ClosedAfterHello,       // after a "hello": a close message or the end of the stream
};

struct ListenTimings {
  std::chrono::milliseconds open{30'000};         // resolve, connect, TLS and upgrade together
  std::chrono::milliseconds ping{30'000};         // the first "ping" goes out this long after opening
  std::chrono::milliseconds wake_spacing{1'000};  // wake-ups of one connection at least this far apart
};

// A TLS client context that checks the service's certificate against the
// system's trust store.
boost::asio::ssl::context tls_context();

// Opens one connection to `url` ("ws" or "wss"; TLS checks the certificate
// and the host name, with SNI), serves it until it ends and tells how. Every
// "hello" and "poke" runs `wake`, spaced by `wake_spacing`. `stop` drops the
// connection at once. `tls` replaces the system's trust (tests); `opened_at`
// receives the moment the connection opened, none when it never did.
Ended listen(std::string_view url, std::string_view token, const std::function<void()>& wake,
             const ListenTimings& timings, std::stop_token stop = {}, boost::asio::ssl::context* tls = nullptr,
             std::optional<std::chrono::steady_clock::time_point>* opened_at = nullptr);

// The ids of the stored account's studios, without repeats; empty without a
// readable account.
std::set<std::string> studios_of(store::Store& store);

// Why a studio loop waits before its next turn.
struct Delay {
  enum class Kind {
    Backoff,     // a failure: `retry_delay` of `attempts`
    NotEnabled,  // the channel is off for the studio: neither raises nor resets the count
    Pause,       // a connection closed after its "hello": only the rest of `hello_pause` since it opened
  };
  Kind kind = Kind::Backoff;
  std::uint32_t attempts = 0;  // the count the delay was computed from
  std::chrono::nanoseconds length{0};
};

struct Timings {
  ListenTimings listen;
  std::chrono::milliseconds watch{60'000};        // how often the supervisor reads the studio set again
  std::chrono::milliseconds not_enabled{600'000};  // wait while the channel is off
  std::chrono::milliseconds hello_pause{1'000};   // least time between the openings of two connections
  // The backoff of a failure after `attempts` earlier ones.
  std::function<std::chrono::nanoseconds(std::uint32_t attempts)> backoff = [](std::uint32_t attempts) {
    return retry_delay(attempts, random_factor());
  };
  // Waits out a delay; false when `stop` cut it short.
  std::function<bool(const Delay&, std::stop_token)> wait;
};

// One studio's loop: session, flag, connection, wait, and again, until
// `stop`.
void studio_loop(AppState& state, std::string_view studio_id, const Timings& timings,
                 std::stop_token stop);

// The supervisor: one studio loop per studio of the stored account, all
// started afresh whenever that set changes; runs until `stop`.
void run_forever(AppState& state, const Timings& timings, std::stop_token stop);

}  // namespace qs::realtime
