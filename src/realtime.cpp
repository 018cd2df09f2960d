/*
 * Holds a WebSocket open for each studio and turns its messages into local wake-ups. run_forever
 * gives each studio a thread in studio_loop, which gets a session token, asks released whether the
 * channel is on and then blocks in listen. There a Connection runs as a chain of asynchronous
 * steps on an io_context of its own, driven by one thread, so its handlers share plain members
 * without locks. The first call of finish, or a stop from outside, ends that run. The resulting
 * Ended value goes back to studio_loop, which chooses the next delay from it.
 */
#include "realtime.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "account.h"
#include "app_state.h"
#include "config.h"
#include "platform/crypto.h"
#include "platform/http.h"
#include "platform/signal.h"
#include "platform/url.h"
#include "store.h"
#include "sync_loop.h"

namespace qs::realtime {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Messages and the flag

std::optional<Event> parse(std::string_view text) {
  const auto value = json::parse_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto t = value->find("t");
  if (t == value->end() || !t->is_string()) return std::nullopt;
  // The reference points into `value`, and get_ref throws on any other type, so the is_string test
  // has to come first.
  const auto& word = t->get_ref<const std::string&>();
  if (word == "hello") return Event::Hello;
  if (word == "poke") return Event::Poke;
  return std::nullopt;
}

// None and false differ for the caller: released turns none into a server error, which is retried
// with backoff, while false leads to the long wait for a channel that is off.
std::optional<bool> read_flags(std::string_view body) {
  const auto value = json::parse_strict(body);
  if (!value || !value->is_object()) return std::nullopt;
  const auto data = value->find("data");
  if (data == value->end() || !data->is_object()) return std::nullopt;
  const auto flags = data->find("flags");
  if (flags == data->end()) return false;
  if (!flags->is_object()) return std::nullopt;
  // One flag that is not a boolean spoils the whole body: {"realtime": true, "x": 1} inside
  // `flags` gives none, not true. This check also lets the get<bool> below run without throwing.
  for (const auto& flag : flags->items()) {
    if (!flag.value().is_boolean()) return std::nullopt;
  }
  const auto realtime = flags->find("realtime");
  return realtime != flags->end() && realtime->get<bool>();
}

std::expected<bool, sync::SyncError> released(const http::Client& client, std::string_view base,
                                              std::string_view token, std::stop_token stop) {
  http::Request request;
  request.url = std::string(base) + "/v1/studio/flags";
  request.timeout = flag_timeout;
  request.max_body = sync::json_body_limit;
  request.headers = {{"x-quillaron-client", "desktop", false}, {"authorization", "Bearer " + std::string(token), true}};
  // A default stop_token can never be stopped, so no cancel hook is installed for it. The hook
  // holds its own copy of the token.
  if (stop.stop_possible()) request.cancel = [stop] { return stop.stop_requested(); };
  const auto answer = client.send(request);
  // Only an error without an answer counts as a network failure. Other errors carry a status and
  // are sorted by the switch, like a complete answer.
  if (!answer && answer.error().kind == http::ErrorKind::no_answer) return std::unexpected(sync::SyncError::network);
  switch (answer ? answer->status : answer.error().status) {
    case 200: {
      // A 200 can also arrive as an error, with no body to read; it then ends as a server error,
      // just as an unreadable body does.
      const auto on = answer ? read_flags(answer->body) : std::nullopt;
      if (!on) return std::unexpected(sync::SyncError::server);
      return *on;
    }
    case 403:
    case 404:
      return false;
    case 401:
      return std::unexpected(sync::SyncError::rejected);
    default:
      return std::unexpected(sync::SyncError::server);
  }
}

std::string socket_url(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url;
  if (base.starts_with("https://")) {
    // 8 and 7 are the lengths of the two prefixes, so only the scheme is replaced and host, port
    // and path stay as they were.
    url = "wss://" + std::string(base.substr(8));
  } else if (base.starts_with("http://")) {
    url = "ws://" + std::string(base.substr(7));
  } else {
    // Another scheme passes through unchanged. target_of later accepts only ws and wss, so
    // anything else makes listen answer Failed.
    url = std::string(base);
  }
  return url + "/v1/studio/realtime";
}

std::chrono::nanoseconds retry_delay(std::uint32_t attempts, double factor) {
  // The doubling gives 1, 2, 4, 8, 16 and 32 seconds for 0 to 5 attempts, then stays at 60. The
  // test also keeps the shift below the width of the integer, however large the count grows.
  const double base = attempts >= 6 ? 60.0 : static_cast<double>(1U << attempts);
  // clamp would hand a NaN straight through, and converting that to whole nanoseconds is
  // undefined. With 3 attempts and a factor of 0.75 the result is 8 * 0.75 = 6 seconds.
  const double x = std::isnan(factor) ? 1.0 : std::clamp(factor, 0.5, 1.0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(base * x));
}

double random_factor() {
  const auto bytes = platform::random_bytes(2);
  if (!bytes || bytes->size() != 2) return 1.0;
  // The bytes form a number from 0 to 65535, high byte first; the casts keep a negative char from
  // spreading its sign bits. Bytes 0x80 and 0x00 give 32768, hence a factor of about 0.75.
  const unsigned r = static_cast<unsigned char>((*bytes)[0]) << 8 | static_cast<unsigned char>((*bytes)[1]);
  return 0.5 + 0.5 * r / 65535.0;
}

// ---------------------------------------------------------------------------
// One connection

asio::ssl::context tls_context() {
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  context.set_default_verify_paths();
  // This checks the certificate chain only. The host name differs per connection and is checked by
  // the callback set in secure().
  context.set_verify_mode(asio::ssl::verify_peer);
  return context;
}

namespace {

// A header value the handshake may carry: no control byte but tab.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Without the cast, bytes from 128 up could be negative where char is signed and would be
    // refused as control bytes.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 32 && byte != '\t') || byte == 127;
  });
}

// Owns its strings, because Connection keeps only a reference to it and reads host and path in
// later handlers.
struct Target {
  bool secure = false;
  std::string host;  // for the resolver and the certificate: no brackets
  std::string port;
  std::string host_header;
  std::string path;  // with its query
};

// Addresses with user info are refused, so the bearer token is the only credential the handshake
// takes from here.
std::optional<Target> target_of(std::string_view url) {
  const auto parsed = platform::parse_url(url);
  if (!parsed || (parsed->scheme != "ws" && parsed->scheme != "wss") || parsed->host.empty() ||
      !parsed->userinfo.empty()) {
    return std::nullopt;
  }
  Target target;
  target.secure = parsed->scheme == "wss";
  target.host = parsed->host;
  // An IPv6 address stands in brackets in a URL, but the resolver wants it bare: "[::1]" becomes
  // "::1". The host header below keeps the brackets.
  if (target.host.starts_with('[') && target.host.ends_with(']')) target.host = target.host.substr(1, target.host.size() - 2);
  const int port = parsed->port.value_or(target.secure ? 443 : 80);
  target.port = std::to_string(port);
  target.host_header = parsed->host;
  if (parsed->port) target.host_header += ":" + target.port;
  target.path = parsed->path.empty() ? "/" : parsed->path;
  if (parsed->query) target.path += "?" + *parsed->query;
  return target;
}

bool is_ip_literal(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Serves one connection inside `ioc`; every outcome ends the context's run.
template <bool Secure>
class Connection {
  using Next = std::conditional_t<Secure, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  // Target, token, wake and timings are held by reference or view and must outlive the connection.
  // The handlers capture a bare `this`, which holds because serve does not run the context again
  // once the connection is gone.
  Connection(asio::io_context& ioc, asio::ssl::context* tls, const Target& target, std::string_view token,
             const std::function<void()>& wake, const ListenTimings& timings)
      : ioc_(ioc),
        ws_(make_stream(ioc, tls)),
        resolver_(ioc),
        open_timer_(ioc),
        ping_timer_(ioc),
        wake_timer_(ioc),
        target_(target),
        token_(token),
        wake_(wake),
        timings_(timings) {}

  void start() {
    // One deadline covers every step up to the finished upgrade; it is not restarted between them.
    open_timer_.expires_after(timings_.open);
    open_timer_.async_wait([this](beast::error_code ec) {
      // Cancelling cannot recall a timer that has already expired and whose handler is queued with
      // no error. The `opened_` test keeps such a late handler from ending a good connection.
      if (!ec && !opened_) finish(Ended::Failed);
    });
    resolver_.async_resolve(target_.host, target_.port,
                            [this](beast::error_code ec, tcp::resolver::results_type results) {
                              if (ec) return finish(Ended::Failed);
                              // The resolver's endpoints are tried one after another; the handler
                              // gets an error only when none could be connected.
                              beast::get_lowest_layer(ws_).async_connect(
                                  results, [this](beast::error_code ec, const tcp::endpoint&) {
                                    if (ec) return finish(Ended::Failed);
                                    secure();
                                  });
                            });
  }

  Ended ended() const { return ended_; }
  std::optional<Clock::time_point> opened_at() const { return opened_at_; }

 private:
  // The secure stream's constructor needs a TLS context, so `tls` must not be null when Secure is
  // true; listen passes null only for the plain variant.
  static websocket::stream<Next> make_stream(asio::io_context& ioc, asio::ssl::context* tls) {
    if constexpr (Secure) {
      return websocket::stream<Next>(ioc, *tls);
    } else {
      (void)tls;
      return websocket::stream<Next>(ioc);
    }
  }

  void secure() {
    if constexpr (Secure) {
      auto& stream = ws_.next_layer();
      // SNI takes host names only, never an address.
      if (!is_ip_literal(target_.host) && !SSL_set_tlsext_host_name(stream.native_handle(), target_.host.c_str())) {
        return finish(Ended::Failed);
      }
      // The certificate is judged during the handshake, so the mode and the callback must both be
      // set before it starts.
      stream.set_verify_mode(asio::ssl::verify_peer);
      stream.set_verify_callback(asio::ssl::host_name_verification(target_.host));
      stream.async_handshake(asio::ssl::stream_base::client, [this](beast::error_code ec) {
        if (ec) return finish(Ended::Failed);
        upgrade();
      });
    } else {
      upgrade();
    }
  }

  void upgrade() {
    const std::string bearer = "Bearer " + std::string(token_);
    const std::string agent = config::user_agent();
    // The stream stores the decorator beyond this call, so it captures its own copies of both
    // strings.
    ws_.set_option(websocket::stream_base::decorator([bearer, agent](websocket::request_type& request) {
      request.set("x-quillaron-client", "desktop");
      // A token with control bytes is left out, since a line break in it would alter the request;
      // the handshake then goes out without authorization.
      if (valid_header_value(bearer)) request.set(beast::http::field::authorization, bearer);
      if (valid_header_value(agent)) {
        request.set(beast::http::field::user_agent, agent);
      } else {
        request.erase(beast::http::field::user_agent);
      }
    }));
    // Messages are limited to 1,048,576 bytes. A larger one makes the read fail, which ends the
    // connection.
    ws_.read_message_max(1 << 20);
    ws_.async_handshake(response_, target_.host_header, target_.path, [this](beast::error_code ec) {
      if (ec) {
        // The response is filled in even when the service declines the upgrade. A failure before
        // any response arrives takes the default branch.
        switch (response_.result_int()) {
          case 401:
            return finish(Ended::HandshakeUnauthorized);
          case 404:
            return finish(Ended::HandshakeNotFound);
          default:
            return finish(Ended::Failed);
        }
      }
      // Set before the timer is cancelled, because the timer's handler relies on it when it is
      // already queued.
      opened_ = true;
      opened_at_ = Clock::now();
      open_timer_.cancel();
      ping_timer_.expires_after(timings_.ping);
      ping_timer_.async_wait([this](beast::error_code ec) { tick(ec); });
      // Reading and pinging now go on side by side; Beast allows one pending read and one pending
      // write on a stream at the same time.
      read();
    });
  }

  void read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      // These codes mean the other side ended the stream, by a close message or by just hanging
      // up. They are kept apart from other errors because studio_loop answers an end after a hello
      // with at most a short pause, but a loss with backoff.
      if (ec == websocket::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
          ec == asio::ssl::error::stream_truncated) {
        return finish(hello_seen_ ? Ended::ClosedAfterHello : Ended::Failed);
      }
      if (ec) return finish(hello_seen_ ? Ended::LostAfterHello : Ended::Failed);
      if (ws_.got_text()) {
        const auto event = parse(beast::buffers_to_string(buffer_.data()));
        // Only a hello sets this. A connection that delivered pokes but no hello still ends as
        // Failed, so the attempt count keeps growing.
        if (event == Event::Hello) hello_seen_ = true;
        if (event) on_event();
      }
      // async_read appends to the buffer. Without this, the next message would be parsed together
      // with the one before. Binary messages are dropped here too.
      buffer_.consume(buffer_.size());
      read();
    });
  }

  void tick(beast::error_code ec) {
    if (ec) return;
    // A ping still on its way when the next is due is not doubled.
    if (!writing_) {
      // Beast permits one pending write per stream, so the flag stays set until the write's
      // handler has run.
      writing_ = true;
      ws_.text(true);
      // The text is static, so the buffer stays valid until the write completes.
      ws_.async_write(asio::buffer(ping_text), [this](beast::error_code ec, std::size_t) {
        writing_ = false;
        if (ec) finish(hello_seen_ ? Ended::LostAfterHello : Ended::Failed);
      });
    }
    // Counting from the previous expiry rather than from now keeps handler delays from adding up:
    // with 30 seconds the pings fall due at 30, 60 and 90 after opening.
    ping_timer_.expires_at(ping_timer_.expiry() + timings_.ping);
    ping_timer_.async_wait([this](beast::error_code ec) { tick(ec); });
  }

  // Wakes at once when the last wake is old enough, otherwise once when the spacing is over;
  // further events until then fold into that one. With 1000 ms, events at 0, 300 and 700 ms wake
  // at 0 and 1000, and one at 1200 wakes at 2000.
  void on_event() {
    const auto now = Clock::now();
    if (last_wake_ && now - *last_wake_ < timings_.wake_spacing) {
      if (wake_pending_) return;
      wake_pending_ = true;
      wake_timer_.expires_at(*last_wake_ + timings_.wake_spacing);
      wake_timer_.async_wait([this](beast::error_code ec) {
        // An event handled just after the deadline may have woken directly while this handler was
        // queued. The flag is then clear, and a second wake is skipped.
        if (ec || !wake_pending_) return;
        wake_now();
      });
      return;
    }
    wake_now();
  }

  void wake_now() {
    last_wake_ = Clock::now();
    wake_pending_ = false;
    // Runs on the connection's only thread, so reads and pings wait until it returns.
    wake_();
  }

  void finish(Ended ended) {
    // The first outcome stands. A handler that fails later, perhaps as a result of the same loss,
    // must not overwrite the reason.
    if (finished_) return;
    finished_ = true;
    ended_ = ended;
    ioc_.stop();
  }

  static constexpr std::string_view ping_text = "ping";

  asio::io_context& ioc_;
  websocket::stream<Next> ws_;
  tcp::resolver resolver_;
  asio::steady_timer open_timer_;
  asio::steady_timer ping_timer_;
  asio::steady_timer wake_timer_;
  const Target& target_;
  std::string_view token_;
  const std::function<void()>& wake_;
  const ListenTimings& timings_;

  websocket::response_type response_;
  beast::flat_buffer buffer_;
  bool opened_ = false;
  std::optional<Clock::time_point> opened_at_;
  bool hello_seen_ = false;
  bool writing_ = false;
  std::optional<Clock::time_point> last_wake_;
  bool wake_pending_ = false;
  bool finished_ = false;
  // Also the answer when a stop ends the run before any handler has reported an outcome.
  Ended ended_ = Ended::Failed;
};

// Blocks the calling thread until the connection ends. The inner scopes destroy the stop callback
// first, then the connection, and the context last, since both of the others refer to it.
template <bool Secure>
Ended serve(const Target& target, std::string_view token, const std::function<void()>& wake,
            const ListenTimings& timings, std::stop_token stop, asio::ssl::context* tls,
            std::optional<Clock::time_point>* opened_at) {
  asio::io_context ioc;
  Ended ended = Ended::Failed;
  {
    Connection<Secure> connection(ioc, tls, target, token, wake, timings);
    {
      // Dropping the connection is all a stop needs: the socket closes with it.
      std::stop_callback on_stop(stop, [&ioc] { ioc.stop(); });
      // If the stop came earlier, the callback has already run inside its constructor, and nothing
      // is started.
      if (!stop.stop_requested()) {
        connection.start();
        ioc.run();
      }
    }
    // The callback's destructor waits for a call in progress on another thread, so no stop can
    // touch the context from here on.
    ended = connection.ended();
    if (opened_at) *opened_at = connection.opened_at();
  }
  return ended;
}

}  // namespace

Ended listen(std::string_view url, std::string_view token, const std::function<void()>& wake,
             const ListenTimings& timings, std::stop_token stop, asio::ssl::context* tls,
             std::optional<std::chrono::steady_clock::time_point>* opened_at) {
  // Cleared first, so that an early return or an exception does not leave the caller an old
  // moment.
  if (opened_at) opened_at->reset();
  const auto target = target_of(url);
  if (!target) return Ended::Failed;
  try {
    if (!target->secure) return serve<false>(*target, token, wake, timings, stop, nullptr, opened_at);
    if (tls) return serve<true>(*target, token, wake, timings, stop, tls, opened_at);
    // Built anew for each connection and kept on this frame, because the stream uses it until
    // serve returns.
    auto system = tls_context();
    return serve<true>(*target, token, wake, timings, stop, &system, opened_at);
  } catch (...) {
    // A trust store that cannot be read, or a socket that cannot be made.
    return Ended::Failed;
  }
}

// ---------------------------------------------------------------------------
// The loops

std::set<std::string> studios_of(store::Store& store) {
  // A set compares by content whatever the stored order, which run_forever uses to notice a
  // change.
  std::set<std::string> ids;
  if (const auto account = account::read_account(store)) {
    for (const auto& studio : account->studios) ids.insert(studio.tenantId);
  }
  return ids;
}

void studio_loop(AppState& state, std::string_view studio_id, const Timings& timings,
                 std::stop_token stop) {
  const http::Client client(config::user_agent());
  // Read once per loop, so a changed service address takes effect only when the loop is started
  // again.
  const std::string base = state.account.edges().service_base;
  const std::string url = socket_url(base);
  const auto wake = [&state] {
    state.sync.notify.notify();
    state.alerts.wake.notify();
  };
  const auto wait = [&](const Delay& delay) {
    return timings.wait ? timings.wait(delay, stop) : sync::pause(delay.length, stop);
  };
  std::uint32_t attempts = 0;
  // Set after a 401 from the flag request or the handshake, so that the next session_for call is
  // told to force a session. It stays set until a token is obtained.
  bool force_session = false;
  while (!stop.stop_requested()) {
    // Reads `attempts` when called, not when defined, so a branch that resets the count must do so
    // before calling it.
    const auto backoff = [&] { return Delay{Delay::Kind::Backoff, attempts, timings.backoff(attempts)}; };
    const Delay not_enabled{Delay::Kind::NotEnabled, attempts, timings.not_enabled};
    Delay delay;
    const auto token = sync::session_for(state.sync, state.account, state.store, studio_id, force_session, stop);
    // A stop can make the call above fail, so it is tested before the result is taken for an
    // error. The same order follows each blocking call below.
    if (stop.stop_requested()) return;
    if (!token) {
      delay = backoff();
    } else {
      force_session = false;
      const auto on = released(client, base, *token, stop);
      if (stop.stop_requested()) return;
      if (!on) {
        if (on.error() == sync::SyncError::rejected) force_session = true;
        delay = backoff();
      } else if (!*on) {
        delay = not_enabled;
      } else {
        std::optional<Clock::time_point> opened;
        const Ended ended = listen(url, *token, wake, timings.listen, stop, nullptr, &opened);
        if (stop.stop_requested()) return;
        switch (ended) {
          case Ended::HandshakeUnauthorized:
            force_session = true;
            delay = backoff();
            break;
          case Ended::HandshakeNotFound:
            delay = not_enabled;
            break;
          case Ended::Failed:
            delay = backoff();
            break;
          case Ended::LostAfterHello:
            // Having said hello, the service was working, so the backoff starts over: 0.5 to 1
            // second by default now, and 1 to 2 if the next try fails.
            attempts = 0;
            delay = backoff();
            break;
          case Ended::ClosedAfterHello: {
            attempts = 0;
            // A service that closes each connection right after its hello
            // would otherwise be asked again and again without a pause.
            const auto since = Clock::now() - opened.value_or(Clock::now());
            // A connection that lasted at least `hello_pause` is reopened without waiting. With
            // 1000 ms and a close 400 ms after opening, the pause is the remaining 600 ms.
            if (since >= timings.hello_pause) continue;
            delay = Delay{Delay::Kind::Pause, 0, timings.hello_pause - since};
            break;
          }
        }
      }
    }
    // Raised after the delay was computed, so the first failure waits with a count of 0. At the
    // largest value it stays put instead of wrapping to 0 and short delays.
    if (delay.kind == Delay::Kind::Backoff && attempts < std::numeric_limits<std::uint32_t>::max()) ++attempts;
    if (!wait(delay)) return;
  }
}

void run_forever(AppState& state, const Timings& timings, std::stop_token stop) {
  // Woken early by a sign-out, so that no socket keeps the old device's
  // session open until the next reading of the studio set.
  platform::Signal& signed_out = state.account.signed_out;
  while (!stop.stop_requested()) {
    const std::set<std::string> studios = studios_of(state.store);
    // Each cycle has a stop of its own, so a changed studio set can end its loops while the outer
    // token stays untouched; the relay passes an outer stop on to them.
    std::stop_source cycle;
    std::stop_callback relay(stop, [&cycle] { cycle.request_stop(); });
    // Declared before the threads, which decrement it, so that it outlives them.
    std::atomic<std::size_t> running{studios.size()};
    bool all_ended = studios.empty();
    {
      std::vector<std::jthread> loops;
      for (const auto& id : studios) {
        // The id is copied because studio_loop takes only a view of it and runs on another thread.
        loops.emplace_back([&state, &timings, &cycle, &running, id] {
          studio_loop(state, id, timings, cycle.get_token());
          running.fetch_sub(1);
        });
      }
      while (!all_ended && !stop.stop_requested()) {
        (void)signed_out.wait_for(timings.watch, stop);
        all_ended = running.load() == 0;
        // An early wake alone restarts nothing; the loops are dropped only if the stored set now
        // differs.
        if (stop.stop_requested() || studios_of(state.store) != studios) break;
      }
      // Every loop is dropped where it stands before the next cycle starts.
      cycle.request_stop();
    }
    // With no studios, or after all loops have returned, this wait keeps the outer loop from
    // spinning. After a changed set it is skipped, and the new loops start at once.
    if (all_ended) (void)signed_out.wait_for(timings.watch, stop);
  }
}

}  // namespace qs::realtime
