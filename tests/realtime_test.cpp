/*
 * Checks the realtime channel from its smallest parts upwards: text and delay functions first,
 * then the flag request, one `listen` connection, TLS, the loop of one studio and the supervisor
 * over several. Scripted replies decide what the client meets, and pushed messages or closed
 * sockets drive an open connection. The blocking calls under test mostly run on a `jthread` while
 * the test thread plays the service, so what they record is shared under a mutex and read by
 * polling. Replies that a connection or loop must meet are scripted before its thread starts.
 */
#include "realtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/eventually.h"
#include "support/sync_app.h"

namespace {

using namespace std::chrono_literals;
using qs::dev::Recorded;
using qs::dev::Repeat;
using qs::dev::Reply;
using qs::dev::SocketInfo;
using qs::json::Json;
using qs::realtime::Delay;
using qs::realtime::Ended;
using qs::realtime::Event;
using qs::sync::SyncError;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Pure parts

TEST(RealtimeWords, ReadsOnlyHelloAndPoke) {
  struct Case {
    const char* text;
    std::optional<Event> event;
  };
  // The whole text has to be one JSON object whose `t` is exactly a known word. Other members and
  // outer blanks do no harm, but a repeated `t` gives no event at all instead of letting the last
  // one win.
  const Case cases[] = {
      {R"({"t":"hello"})", Event::Hello},
      {R"({"t":"poke","studio":"s","n":3})", Event::Poke},
      {R"( {"t":"poke"} )", Event::Poke},
      {"ping", std::nullopt},
      {R"({"t":"Hello"})", std::nullopt},
      {R"({"type":"hello"})", std::nullopt},
      {R"({"t":5})", std::nullopt},
      {R"({"t":"bye"})", std::nullopt},
      {R"(["hello"])", std::nullopt},
      {R"({"t":"hello","t":"poke"})", std::nullopt},
      {R"({"t":"hello"} x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(qs::realtime::parse(c.text), c.event) << c.text;
}

TEST(RealtimeWords, ReadsTheRealtimeFlag) {
  struct Case {
    const char* body;
    std::optional<bool> on;
  };
  // A missing `flags` or `realtime` reads as off, while a wrong type makes the whole body
  // unreadable. That holds for neighbouring flags too: `"other":1` gives nullopt although
  // `realtime` itself is true. `data` must be there and be an object.
  const Case cases[] = {
      {R"({"data":{"flags":{"realtime":true}}})", true},
      {R"({"data":{"flags":{"realtime":true,"other":false},"plan":"x"},"meta":1})", true},
      {R"({"data":{"flags":{"realtime":false}}})", false},
      {R"({"data":{"flags":{"other":true}}})", false},
      {R"({"data":{"flags":{}}})", false},
      {R"({"data":{}})", false},
      {R"({"data":{"flags":{"realtime":"true"}}})", std::nullopt},
      {R"({"data":{"flags":{"realtime":true,"other":1}}})", std::nullopt},
      {R"({"flags":{"realtime":true}})", std::nullopt},
      {R"({"data":{"flags":[]}})", std::nullopt},
      {R"({"data":null})", std::nullopt},
      {R"({"data":{"flags":{"realtime":true}}} x)", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(qs::realtime::read_flags(c.body), c.on) << c.body;
}

TEST(RealtimeWords, MakesTheSocketAddressFromTheBase) {
  struct Case {
    const char* base;
    const char* url;
  };
  // Only the http and https schemes are swapped, for ws and wss, and all trailing slashes go
  // before the path is added. An unknown scheme passes through unchanged, so this function reports
  // no error.
  const Case cases[] = {
      {"https://api.example.com", "wss://api.example.com/v1/studio/realtime"},
      {"https://api.example.com//", "wss://api.example.com/v1/studio/realtime"},
      {"http://127.0.0.1:8080/", "ws://127.0.0.1:8080/v1/studio/realtime"},
      {"ftp://x", "ftp://x/v1/studio/realtime"},
  };
  for (const auto& c : cases) EXPECT_EQ(qs::realtime::socket_url(c.base), c.url) << c.base;
}

TEST(RealtimeWords, BacksOffExponentiallyUpToAMinute) {
  struct Case {
    std::uint32_t attempts;
    double factor;
    std::chrono::nanoseconds delay;
  };
  // The values follow one second doubled per attempt, capped at 60 s, then multiplied by the
  // factor: 3 attempts give 8 s * 0.75 = 6 s, and 6 give 64 s, cut to 60 s. The factor is held
  // between 0.5 and 1, so 0.3 yields 500 ms and 2.0 leaves 4 s as it is. The largest attempt count
  // must reach the cap without overflowing.
  const Case cases[] = {{0, 0.3, 500ms},  {3, 0.75, 6s},        {6, 1.0, 60s}, {40, 0.9, 54s},
                        {2, 2.0, 4s},     {5, 1.0, 32s},        {0xFFFFFFFF, 0.5, 30s}};
  for (const auto& c : cases) {
    EXPECT_EQ(qs::realtime::retry_delay(c.attempts, c.factor), c.delay) << c.attempts << " " << c.factor;
  }
  // The factor is random, so this samples its range instead of fixing a value. The bounds are the
  // same ones `retry_delay` holds its factor to.
  for (int i = 0; i < 100; ++i) {
    const double x = qs::realtime::random_factor();
    EXPECT_GE(x, 0.5);
    EXPECT_LE(x, 1.0);
  }
}

// ---------------------------------------------------------------------------
// The flag request

TEST(RealtimeFlag, MapsEveryAnswer) {
  auto service = qs::test::SyncApp::start_service();
  const qs::http::Client client("QuillaronStudioDesktop/test");
  // The padding makes the body far longer than the cut, so an answer begins and then breaks off.
  // That counts as a server error, whereas a connection dropped without any answer counts as a
  // network error.
  Reply cut = Reply::data(Json{{"flags", {{"realtime", true}}}, {"pad", std::string(4000, 'x')}});
  cut.cut_after = 20;
  struct Case {
    const char* name;
    Reply reply;
    std::expected<bool, SyncError> outcome;
  };
  // 403 and 404 are ordinary answers meaning off, not errors. 401 has an error of its own so that
  // the caller can tell a refused token from a broken service. A 204 is a success status but
  // carries no flags, hence a server error.
  const Case cases[] = {
      {"on", Reply::data(Json{{"flags", {{"realtime", true}}}}), true},
      {"off", Reply::data(Json{{"flags", {{"realtime", false}}}}), false},
      {"403", Reply::error(403, "FORBIDDEN", "x"), false},
      {"404", Reply::error(404, "NOT_FOUND", "x"), false},
      {"401", Reply::error(401, "UNAUTHENTICATED", "x"), std::unexpected(SyncError::rejected)},
      {"204", Reply::text(204, ""), std::unexpected(SyncError::server)},
      {"500", Reply::error(500, "BROKEN", "x"), std::unexpected(SyncError::server)},
      {"bad body", Reply::text(200, "{", "application/json"), std::unexpected(SyncError::server)},
      {"cut body", cut, std::unexpected(SyncError::server)},
      {"no answer", Reply::dropped(), std::unexpected(SyncError::network)},
  };
  for (const auto& c : cases) {
    // Scripted just before its request, so each case meets its own reply and the order of the
    // table does not matter.
    service->script("GET", "/v1/studio/flags", c.reply);
    EXPECT_EQ(qs::realtime::released(client, service->base_url(), "tok-1", {}), c.outcome) << c.name;
  }
  const auto sent = service->requests().front();
  EXPECT_EQ(sent.header("authorization"), "Bearer tok-1");
  EXPECT_EQ(sent.header("x-quillaron-client"), "desktop");
  EXPECT_EQ(sent.header("user-agent"), "QuillaronStudioDesktop/test");
}

// ---------------------------------------------------------------------------
// One connection

class RealtimeListen : public ::testing::Test {
 public:
  std::string url() const { return qs::realtime::socket_url(service->base_url()); }

  // Runs `listen` on a thread of its own; the test drives the service.
  void start(qs::realtime::ListenTimings timings, std::string token = "tok-1") {
    // The token is captured by value because `start` returns while the thread is still using it.
    // The thread also uses the fixture through `this`, so it has to end before the fixture does.
    listener = std::jthread([this, timings, token](std::stop_token stop) {
      const Ended ended = qs::realtime::listen(
          url(), token,
          [this] {
            std::lock_guard lock(mutex);
            wakes.push_back(Clock::now());
          },
          timings, stop);
      // Locked only once `listen` has returned. The wake-up callback takes the same mutex, so
      // holding it across the call would deadlock at the first event.
      std::lock_guard lock(mutex);
      outcome = ended;
    });
  }
  std::optional<SocketInfo> socket() {
    return service->wait_for_socket([](const SocketInfo& s) { return s.open; }, 10s);
  }
  // Says hello on the open connection and waits for its wake-up.
  std::uint64_t hello() {
    // The wait below is for a non-empty list, so it proves this hello arrived only if no wake-up
    // was recorded earlier.
    const auto open = socket();
    service->push(open->id, R"({"t":"hello"})");
    EXPECT_TRUE(qs::test::eventually([&] { return !woken().empty(); }));
    return open->id;
  }
  std::optional<Ended> ended() {
    std::lock_guard lock(mutex);
    return outcome;
  }
  // Hands out a copy, so a test can index and compare the times without holding the lock while the
  // listener adds more.
  std::vector<Clock::time_point> woken() {
    std::lock_guard lock(mutex);
    return wakes;
  }
  bool ends_with(Ended expected) {
    // The outcome is written on the listener thread, so it is awaited first and compared after;
    // any other ending gives false.
    return qs::test::eventually([&] { return ended().has_value(); }) && ended() == expected;
  }

  std::unique_ptr<qs::dev::DevService> service = qs::test::SyncApp::start_service();
  std::mutex mutex;
  std::vector<Clock::time_point> wakes;
  std::optional<Ended> outcome;
  // Declared last and so destroyed first: its destructor requests a stop and joins while the
  // service, the mutex and the records still exist.
  std::jthread listener;
};

TEST_F(RealtimeListen, HandshakeCarriesTheTokenAndThePingComesAfterTheInterval) {
  // Taken before the thread starts, so the measured time includes connecting. The lower bounds of
  // 300 ms and 600 ms therefore hold on a slow machine as well.
  const auto began = Clock::now();
  start({.open = 10s, .ping = 300ms, .wake_spacing = 1s});
  const auto open = socket();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->handshake.header("authorization"), "Bearer tok-1");
  EXPECT_EQ(open->handshake.header("x-quillaron-client"), "desktop");
  // Unlike `released`, `listen` is given no HTTP client, so this name and version come from the
  // tested code itself and the literal has to match them.
  EXPECT_EQ(open->handshake.header("user-agent"), "QuillaronStudioDesktop/0.3.0");
  const auto pinged =
      service->wait_for_socket([](const SocketInfo& s) { return !s.received.empty(); }, 10s);
  ASSERT_TRUE(pinged);
  EXPECT_GE(Clock::now() - began, 300ms);
  EXPECT_EQ(pinged->received.front(), "ping");
  // And again an interval later.
  EXPECT_TRUE(service->wait_for_socket([](const SocketInfo& s) { return s.received.size() >= 2; }, 10s));
  EXPECT_GE(Clock::now() - began, 600ms);
}

TEST_F(RealtimeListen, ATokenThatIsNoHeaderValueIsLeftOut) {
  // A line break cannot stand in an HTTP header value. The connection is still made, just without
  // the authorization header, and the other headers are kept.
  start({.open = 10s}, "bad\ntoken");
  const auto open = socket();
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->handshake.header("authorization"));
  EXPECT_EQ(open->handshake.header("x-quillaron-client"), "desktop");
}

TEST_F(RealtimeListen, EventsWakeAtMostOnceASpacing) {
  constexpr auto spacing = 400ms;
  start({.open = 10s, .wake_spacing = spacing});
  const auto open = socket();
  ASSERT_TRUE(open);
  // Ignored: none of these carries an event.
  for (const char* text : {"ping", R"({"t":"Hello"})", R"({"type":"poke"})", R"({"t":1})"}) service->push(open->id, text);
  service->push(open->id, R"({"t":"hello"})");
  // The pokes must not be sent until the hello has woken once, or all three events could fall
  // together and the count would say nothing about the spacing.
  ASSERT_TRUE(qs::test::eventually([&] { return woken().size() == 1; }));
  // Two more within the spacing give one deferred wake-up at its end.
  service->push(open->id, R"({"t":"poke"})");
  service->push(open->id, R"({"t":"poke","x":1})");
  ASSERT_TRUE(qs::test::eventually([&] { return woken().size() == 2; }));
  const auto wakes = woken();
  EXPECT_GE(wakes[1] - wakes[0], spacing);
  // Long after, an event wakes at once.
  std::this_thread::sleep_until(wakes[1] + spacing + 50ms);
  // The sleep ended 450 ms after the second wake-up, past the 400 ms spacing, so this poke has
  // nothing to wait for. A delay shorter than one spacing tells it from a deferred wake-up.
  const auto pushed = Clock::now();
  service->push(open->id, R"({"t":"poke"})");
  ASSERT_TRUE(qs::test::eventually([&] { return woken().size() == 3; }));
  EXPECT_LT(woken()[2] - pushed, spacing);
  // Nothing else was pending.
  service->close_socket(open->id);
  EXPECT_TRUE(ends_with(Ended::ClosedAfterHello));
  // `listen` has returned by now, so the count is final.
  EXPECT_EQ(woken().size(), 3u);
}

TEST_F(RealtimeListen, ADeferredWakeUpDiesWithItsConnection) {
  // The spacing is long enough that the poke is still being held back when the socket closes.
  // Since `listen` has ended before the last count, a late wake-up would show as a second entry.
  start({.open = 10s, .wake_spacing = 2s});
  const auto open = socket();
  ASSERT_TRUE(open);
  service->push(open->id, R"({"t":"hello"})");
  ASSERT_TRUE(qs::test::eventually([&] { return woken().size() == 1; }));
  service->push(open->id, R"({"t":"poke"})");
  service->close_socket(open->id);
  EXPECT_TRUE(ends_with(Ended::ClosedAfterHello));
  EXPECT_EQ(woken().size(), 1u);
}

TEST_F(RealtimeListen, TellsHowTheConnectionEnded) {
  struct Case {
    const char* name;
    std::function<void(RealtimeListen&)> act;
    Ended ended;
  };
  // Builds an action that scripts a refusal of the handshake. It must run before the client
  // connects, since it has no effect on a connection that is already open.
  const auto refuse = [](int status) {
    return [status](RealtimeListen& t) {
      t.service->script("GET", std::string(qs::dev::realtime_path), Reply::error(status, "NO", "x"));
    };
  };
  // Among refusals only 401 and 404 have an ending of their own; 403 is a plain failure. Once the
  // connection is open, the ending depends on whether a hello came before the close or the error.
  const Case cases[] = {
      {"401", refuse(401), Ended::HandshakeUnauthorized},
      {"404", refuse(404), Ended::HandshakeNotFound},
      {"403", refuse(403), Ended::Failed},
      {"closed before hello",
       [](RealtimeListen& t) {
         const auto open = t.socket();
         t.service->close_socket(open->id);
       },
       Ended::Failed},
      {"closed after hello", [](RealtimeListen& t) { t.service->close_socket(t.hello()); }, Ended::ClosedAfterHello},
      // Larger than a message may be.
      {"read error after hello", [](RealtimeListen& t) { t.service->push(t.hello(), std::string(2 << 20, 'x')); },
       Ended::LostAfterHello},
      {"read error before hello",
       [](RealtimeListen& t) {
         const auto open = t.socket();
         // `2 << 20` is 2 MiB, over the limit, so the client's read fails. With no hello before
         // it, this is reported as a plain failure, not as a lost connection.
         t.service->push(open->id, std::string(2 << 20, 'x'));
       },
       Ended::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service per case keeps sockets and leftover replies of the previous case out of sight
    // of `socket()`. The old listener has been joined by then, so nothing is using the service
    // being replaced.
    service = qs::test::SyncApp::start_service();
    {
      std::lock_guard lock(mutex);
      wakes.clear();
      outcome.reset();
    }
    // Names starting with "4" are the refusals, which act before the client connects. The other
    // actions need an open socket and so come after `start`; a new case must be named with this in
    // mind.
    if (std::string_view(c.name).starts_with("4")) c.act(*this);
    start({.open = 10s});
    if (!std::string_view(c.name).starts_with("4")) c.act(*this);
    EXPECT_TRUE(ends_with(c.ended));
    // Assigning an empty `jthread` stops and joins the old one, so the next round can reset the
    // shared fields and replace the service without a race.
    listener = {};
  }
}

TEST_F(RealtimeListen, OpeningGivesUpAfterItsTimeOut) {
  service->script("GET", std::string(qs::dev::realtime_path), Reply::stalled());
  const auto began = Clock::now();
  start({.open = 300ms});
  EXPECT_TRUE(ends_with(Ended::Failed));
  // The lower bound shows that the time-out ended the attempt, not an early refusal.
  EXPECT_GE(Clock::now() - began, 300ms);
  // A socket address that is not one fails at once.
  EXPECT_EQ(qs::realtime::listen("http://127.0.0.1:1/x", "t", [] {}, {}), Ended::Failed);
  EXPECT_EQ(qs::realtime::listen("not a url", "t", [] {}, {}), Ended::Failed);
}

TEST_F(RealtimeListen, AStopDropsAnOpenConnectionAtOnce) {
  start({.open = 10s});
  ASSERT_TRUE(socket());
  const auto stopping = Clock::now();
  listener.request_stop();
  listener.join();
  EXPECT_LT(Clock::now() - stopping, 2s);
  // The client has finished, but the service learns of the dropped connection in its own time, so
  // its view is polled.
  EXPECT_TRUE(qs::test::eventually([&] {
    const auto all = service->sockets();
    return std::none_of(all.begin(), all.end(), [](const SocketInfo& s) { return s.open; });
  }));
}

// ---------------------------------------------------------------------------
// TLS

struct Certificate {
  // PEM text serves both sides: the server loads it as its chain, and the tests add the same text
  // as a trusted authority.
  std::string pem;
  std::string key_pem;
};

// A self-signed certificate for `name`, made now so it never expires on us.
Certificate self_signed(const std::string& name) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  // X.509 counts versions from zero, so 2 means version 3, the one that allows the extensions
  // added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from one hour ago, so a small clock difference does not matter, until 86,400 seconds,
  // one day, ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86'400);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                             0);
  // The issuer equals the subject and the certificate's own key signs it, which is what makes it
  // self-signed.
  X509_set_issuer_name(cert, subject);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // The alternative name is what a client compares with the host it asked for. `CA:TRUE` lets the
  // certificate act as its own authority once a test adds it to the trusted ones.
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "DNS:" + name},
                                   std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    // The certificate takes a copy of the extension, so the local one is freed right after; -1
    // appends it at the end.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers everything set above, so any further field or extension has to be added
  // before this call.
  X509_sign(cert, key, EVP_sha256());
  const auto pem_of = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    // `data` points into memory owned by the BIO, so the text is copied out before the BIO is
    // freed.
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
  };
  Certificate out{pem_of([&](BIO* bio) { PEM_write_bio_X509(bio, cert); }),
                  pem_of([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); })};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// A loopback TLS WebSocket server for one connection: it says hello, then closes.
class TlsServer {
 public:
  explicit TlsServer(const Certificate& certificate) : context_(boost::asio::ssl::context::tls_server) {
    context_.use_certificate_chain(boost::asio::buffer(certificate.pem));
    context_.use_private_key(boost::asio::buffer(certificate.key_pem), boost::asio::ssl::context::pem);
    acceptor_.open(boost::asio::ip::tcp::v4());
    // Port 0 lets the system choose a free port, which avoids clashes between test runs; `port()`
    // reads the choice back.
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    // Started last, when the context and acceptor are ready. The socket is already listening, so a
    // client that connects before `async_accept` runs simply waits in the queue.
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    // Stopping makes `run` return even if a client never came or left a step unfinished. Joining
    // then comes before any member is destroyed, because the handlers use them.
    ioc_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  // These two tell how far a client got: `secured` after the TLS handshake, `upgraded` after the
  // WebSocket one. The server thread writes them while the test reads, hence atomics; the string
  // needs the mutex.
  std::atomic<bool> secured = false;
  std::atomic<bool> upgraded = false;
  std::string server_name;  // what the client's SNI said
  std::mutex mutex;

 private:
  void serve() {
    namespace beast = boost::beast;
    // The handler shares ownership of the socket, which must outlive this scope's pending accept.
    // It is then moved into `ws_`, a member, so the stream lives on through all later steps.
    auto socket = std::make_shared<boost::asio::ip::tcp::socket>(ioc_);
    acceptor_.async_accept(*socket, [this, socket](beast::error_code ec) {
      if (ec) return;
      ws_ = std::make_unique<beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(std::move(*socket),
                                                                                               context_);
      // Each step starts the next only on success. A client that breaks off leaves no work
      // pending, so `run` returns and the later marks stay false.
      ws_->next_layer().async_handshake(boost::asio::ssl::stream_base::server, [this](beast::error_code ec) {
        if (ec) return;
        secured = true;
        if (const char* name = SSL_get_servername(ws_->next_layer().native_handle(), TLSEXT_NAMETYPE_host_name)) {
          std::lock_guard lock(mutex);
          server_name = name;
        }
        ws_->async_accept([this](beast::error_code ec) {
          if (ec) return;
          upgraded = true;
          ws_->text(true);
          // `buffer` only refers to the text, so `hello_` is a member that outlives the write.
          // Closing waits for the write to finish, so the client gets the hello before the close.
          ws_->async_write(boost::asio::buffer(hello_), [this](beast::error_code ec, std::size_t) {
            if (!ec) ws_->async_close(beast::websocket::close_code::normal, [](beast::error_code) {});
          });
        });
      });
    });
    ioc_.run();
  }

  // Declared before the acceptor and the stream, which depend on it, and so destroyed after them.
  boost::asio::io_context ioc_;
  boost::asio::ssl::context context_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  std::unique_ptr<boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>> ws_;
  std::string hello_ = R"({"t":"hello"})";
  std::thread thread_;
};

TEST(RealtimeTls, ChecksTheCertificateAndTheHostName) {
  const Certificate localhost = self_signed("localhost");
  const auto url = [](const TlsServer& server) {
    return "wss://localhost:" + std::to_string(server.port()) + "/v1/studio/realtime";
  };
  const qs::realtime::ListenTimings timings{.open = 10s};
  {
    // The system does not trust a self-signed certificate: nothing gets through.
    TlsServer server(localhost);
    EXPECT_EQ(qs::realtime::listen(url(server), "secret", [] {}, timings), Ended::Failed);
    // The token travels in the WebSocket request, after TLS. A server whose TLS handshake did not
    // complete has therefore not received it.
    EXPECT_FALSE(server.secured);
    EXPECT_FALSE(server.upgraded);
  }
  {
    // Trusted, for the right name: the connection works, with SNI.
    TlsServer server(localhost);
    // Starts from the program's own context and adds one authority, so the checks under test stay
    // those the program sets up.
    auto trust = qs::realtime::tls_context();
    trust.add_certificate_authority(boost::asio::buffer(localhost.pem));
    int woken = 0;
    EXPECT_EQ(qs::realtime::listen(url(server), "secret", [&] { ++woken; }, timings, {}, &trust),
              Ended::ClosedAfterHello);
    // The server sets this before it sends the hello, so it must be true once `listen` has
    // reported a hello.
    EXPECT_TRUE(server.upgraded);
    EXPECT_EQ(woken, 1);
    std::lock_guard lock(server.mutex);
    EXPECT_EQ(server.server_name, "localhost");
  }
  {
    // Trusted, but made out to another host: refused.
    const Certificate other = self_signed("other.example");
    // The authority check passes here, which leaves the name as the only reason to refuse: the
    // certificate says other.example while the address asks for localhost.
    TlsServer server(other);
    auto trust = qs::realtime::tls_context();
    trust.add_certificate_authority(boost::asio::buffer(other.pem));
    EXPECT_EQ(qs::realtime::listen(url(server), "secret", [] {}, timings, {}, &trust), Ended::Failed);
    EXPECT_FALSE(server.upgraded);
  }
}

// ---------------------------------------------------------------------------
// A studio's loop

class RealtimeLoop : public ::testing::Test {
 protected:
  RealtimeLoop() {
    timings.backoff = [](std::uint32_t) { return std::chrono::nanoseconds(1ms); };
    timings.listen.open = 10s;
    timings.watch = 100ms;
    // Records every delay and lets the next turn start at once.
    timings.wait = [this](const Delay& delay, std::stop_token stop) {
      {
        std::lock_guard lock(mutex);
        delays.push_back(delay);
      }
      // Called after the lock is released, so a hook may use `waited()` without a deadlock. It
      // runs on the loop's thread and must be set before `run()`.
      if (on_wait) on_wait(delay);
      return !stop.stop_requested();
    };
  }
  void run() {
    loop = std::jthread([this](std::stop_token stop) { qs::realtime::studio_loop(*app.state, app.studio_id, timings, stop); });
  }
  std::vector<Delay> waited() {
    std::lock_guard lock(mutex);
    return delays;
  }
  bool waited_at_least(std::size_t n) {
    return qs::test::eventually([&] { return waited().size() >= n; });
  }
  // Cuts the list to the first n delays, because the loop keeps turning and may have recorded more
  // by the time it is read.
  std::vector<std::pair<Delay::Kind, std::uint32_t>> kinds(std::size_t n) {
    std::vector<std::pair<Delay::Kind, std::uint32_t>> out;
    for (const auto& d : waited()) {
      if (out.size() == n) break;
      out.emplace_back(d.kind, d.attempts);
    }
    return out;
  }

  qs::test::SyncApp app;
  qs::realtime::Timings timings;
  std::function<void(const Delay&)> on_wait;
  std::mutex mutex;
  std::vector<Delay> delays;
  std::jthread loop;  // last: stops before the rest goes
};

TEST_F(RealtimeLoop, BacksOffOnFailuresAndWaitsLongWhileTheChannelIsOff) {
  const auto off = Reply::data(Json{{"flags", {{"realtime", false}}}});
  for (int i = 0; i < 5; ++i) app.service->script("GET", "/v1/studio/flags", Reply::dropped());
  app.service->script("GET", "/v1/studio/flags", off);
  app.service->script("GET", "/v1/studio/flags", Reply::error(500, "BROKEN", "x"));
  app.service->script("GET", "/v1/studio/flags", Reply::error(404, "NOT_FOUND", "x"));
  // Repeats without end, so the turns beyond the ones checked get a known answer too.
  app.service->script("GET", "/v1/studio/flags", off, Repeat::always);
  run();
  ASSERT_TRUE(waited_at_least(9));
  using K = Delay::Kind;
  // The count rises only after a backoff. Five drops are recorded with 0 to 4, the first off
  // leaves it at 5, the 500 backs off with 5 and raises it to 6, and the 404 and the next off both
  // show 6.
  EXPECT_EQ(kinds(9), (std::vector<std::pair<K, std::uint32_t>>{{K::Backoff, 0},
                                                                {K::Backoff, 1},
                                                                {K::Backoff, 2},
                                                                {K::Backoff, 3},
                                                                {K::Backoff, 4},
                                                                {K::NotEnabled, 5},
                                                                {K::Backoff, 5},
                                                                {K::NotEnabled, 6},
                                                                {K::NotEnabled, 6}}));
  EXPECT_EQ(waited()[5].length, timings.not_enabled);
  // One session served every turn.
  EXPECT_EQ(app.sent("/v1/studio/device/session").size(), 1u);
  EXPECT_TRUE(app.service->sockets().empty());
}

TEST_F(RealtimeLoop, ARefusedTokenIsMintedAgainBeforeTheNextTry) {
  // Each wait lets more than ten seconds pass, so a forced session mints.
  on_wait = [this](const Delay&) { app.clock.advance(11'000); };
  // Turn one fails at the flag, turn two passes it and fails at the handshake, and turn three
  // meets the 404. The first three flag requests must therefore carry three tokens, each differing
  // from the one before.
  app.service->script("GET", "/v1/studio/flags", Reply::error(401, "UNAUTHENTICATED", "x"));
  app.service->script("GET", std::string(qs::dev::realtime_path), Reply::error(401, "UNAUTHENTICATED", "x"));
  app.service->script("GET", std::string(qs::dev::realtime_path), Reply::error(404, "NOT_FOUND", "x"));
  run();
  ASSERT_TRUE(waited_at_least(3));
  using K = Delay::Kind;
  EXPECT_EQ(kinds(3), (std::vector<std::pair<K, std::uint32_t>>{{K::Backoff, 0}, {K::Backoff, 1}, {K::NotEnabled, 2}}));
  // The first mint, one after the flag's 401 and one after the handshake's;
  // the 404 turn used the cached token.
  const auto mints = app.sent("/v1/studio/device/session");
  EXPECT_EQ(mints.size(), 3u);
  const auto flags = app.sent("/v1/studio/flags");
  ASSERT_GE(flags.size(), 3u);
  EXPECT_NE(flags[0].header("authorization"), flags[1].header("authorization"));
  EXPECT_NE(flags[1].header("authorization"), flags[2].header("authorization"));
}

TEST_F(RealtimeLoop, AConnectionThatSaidHelloResetsTheCountAndWakesBothLoops) {
  // The three drops fill delays 0 to 2 and bring the count to 3. The pause after the first
  // connection is thus entry 3, and its count of 0 proves the reset.
  for (int i = 0; i < 3; ++i) app.service->script("GET", "/v1/studio/flags", Reply::dropped());
  // No real ten seconds pass, as the fixture's `wait` returns at once; the value only shows in the
  // recorded length.
  timings.hello_pause = 10s;
  run();
  auto open = app.service->wait_for_socket([](const SocketInfo& s) { return s.open; }, 10s);
  ASSERT_TRUE(open);
  app.service->push(open->id, R"({"t":"hello"})");
  EXPECT_TRUE(app.state->sync.notify.wait_for(10s));
  EXPECT_TRUE(app.state->alerts.wake.wait_for(10s));
  app.service->close_socket(open->id);
  // The next connection waits out the rest of the pause since the first
  // opened, with the count back at 0: no backoff step.
  auto second = app.service->wait_for_socket([&](const SocketInfo& s) { return s.open && s.id != open->id; }, 10s);
  ASSERT_TRUE(second);
  ASSERT_TRUE(waited_at_least(4));
  EXPECT_EQ(waited()[3].kind, Delay::Kind::Pause);
  EXPECT_EQ(waited()[3].attempts, 0u);
  EXPECT_GT(waited()[3].length, 0ns);
  EXPECT_LE(waited()[3].length, timings.hello_pause);
  // Session and flag again before reconnecting.
  EXPECT_EQ(app.sent("/v1/studio/flags").size(), 5u);

  // A read error after the hello backs off from 0.
  app.service->push(second->id, R"({"t":"hello"})");
  // Makes sure the hello has been handled before the oversized message breaks the connection,
  // since the ending depends on it.
  ASSERT_TRUE(app.state->sync.notify.wait_for(10s));
  app.service->push(second->id, std::string(2 << 20, 'x'));
  ASSERT_TRUE(waited_at_least(5));
  EXPECT_EQ(waited()[4].kind, Delay::Kind::Backoff);
  EXPECT_EQ(waited()[4].attempts, 0u);
}

// ---------------------------------------------------------------------------
// The supervisor

class RealtimeSupervisor : public RealtimeLoop {
 protected:
  void supervise() {
    loop = std::jthread([this](std::stop_token stop) { qs::realtime::run_forever(*app.state, timings, stop); });
  }
  // A multiset keeps duplicates, so two open sockets for one studio would read as A, A and fail
  // the comparison.
  std::multiset<std::string> open_studios() {
    std::multiset<std::string> out;
    for (const auto& s : app.service->sockets()) {
      if (s.open) out.insert(qs::test::SyncApp::studio_of(s.handshake));
    }
    return out;
  }
  bool open_are(const std::multiset<std::string>& expected) {
    return qs::test::eventually([&] { return open_studios() == expected; });
  }
};

TEST_F(RealtimeSupervisor, KeepsOneSocketPerStudioAndFollowsTheAccount) {
  app.mint_for_any_studio();
  app.sign_out();
  supervise();
  // Picked up at the next reading of the account; a studio listed twice is one.
  app.sign_in({{"A", "A", "owner", std::nullopt}, {"B", "B", "owner", std::nullopt}, {"A", "A again", "owner", std::nullopt}});
  ASSERT_TRUE(open_are({"A", "B"}));
  const auto first = app.service->sockets();

  // A new studio: every socket opens afresh.
  app.sign_in({{"A", "A", "owner", std::nullopt}, {"B", "B", "owner", std::nullopt}, {"C", "C", "owner", std::nullopt}});
  ASSERT_TRUE(open_are({"A", "B", "C"}));
  const auto now = app.service->sockets();
  // Closed sockets stay in the service's list, so each earlier one is found by its id and must now
  // be shut, even for studios that remained in the account.
  for (const auto& s : first) {
    const auto same = std::find_if(now.begin(), now.end(), [&](const SocketInfo& later) { return later.id == s.id; });
    ASSERT_NE(same, now.end());
    EXPECT_FALSE(same->open);
  }
  // Exactly three more sockets than before: one new connection per studio and no extra reconnects.
  EXPECT_EQ(now.size(), first.size() + 3);

  // Signed out: every socket closes.
  app.sign_out();
  EXPECT_TRUE(open_are({}));
}

TEST_F(RealtimeSupervisor, ASignOutClosesEverySocketLongBeforeTheNextReading) {
  // The program's own reading interval: only the sign-out's wake-up can close
  // the sockets in time.
  timings.watch = qs::realtime::Timings{}.watch;
  // This has to precede `supervise()`, since the loops ask for sessions of studios A and B as soon
  // as they start.
  app.mint_for_any_studio();
  app.sign_in({{"A", "A", "owner", std::nullopt}, {"B", "B", "owner", std::nullopt}});
  supervise();
  ASSERT_TRUE(open_are({"A", "B"}));
  const auto signing_out = Clock::now();
  qs::account::forget(app.state->account, app.state->store);
  EXPECT_TRUE(qs::test::eventually([&] { return open_studios().empty(); }, 5s));
  EXPECT_LT(Clock::now() - signing_out, 5s);
}

TEST_F(RealtimeSupervisor, AStopClosesEverySocketAtOnce) {
  app.mint_for_any_studio();
  app.sign_in({{"A", "A", "owner", std::nullopt}, {"B", "B", "owner", std::nullopt}});
  supervise();
  ASSERT_TRUE(open_are({"A", "B"}));
  const auto stopping = Clock::now();
  loop.request_stop();
  loop.join();
  EXPECT_LT(Clock::now() - stopping, 2s);
  // Polled even after the join, because the service may notice the closed connections a little
  // later than the client.
  EXPECT_TRUE(open_are({}));
}

}  // namespace
