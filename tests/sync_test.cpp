/*
 * Checks the sync layer from pure helpers up to whole sessions: error words, envelope parsing, URL
 * building and change filtering need no server, while the two fixtures start a DevService and send
 * real HTTP requests to it. In the session tests a call goes through a token cache and, when that
 * has nothing usable, to a mint that sends the device credential from an in-memory keyring. Time
 * comes from a manual clock, so ages and expiries are exact to the millisecond. Tests with threads
 * order their steps with latches, stop tokens and recorded requests.
 */
#include "sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "account.h"
#include "devservice.h"
#include "platform/clock.h"
#include "platform/keyring.h"
#include "platform/url.h"
#include "store.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using qs::dev::DevService;
using qs::dev::Recorded;
using qs::dev::Reply;
using qs::json::Json;
using qs::sync::SyncError;

// A failed start becomes an exception, because the fixtures call this from member initializers,
// where an ASSERT cannot be used. Later initializers can therefore use the pointer without
// checking it.
std::unique_ptr<DevService> start_service() {
  auto service = DevService::start(0);
  if (!service) throw std::runtime_error(service.error());
  return std::move(*service);
}

// The cast ties each word to the numeric value of its enumerator: 3 must give "not_available" and
// 6 "local". Inserting or reordering enumerators shifts the pairs and fails here.
TEST(SyncWords, EveryErrorHasItsWordInOrder) {
  const char* words[] = {"network", "rejected", "upgrade_required", "not_available", "rate_limited", "server", "local"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(qs::sync::word(static_cast<SyncError>(i)), words[i]);
}

// Both readers run on every body, so a row also proves that the other reader finds nothing.
// Unknown extra keys are accepted, while trailing text, a repeated key or a top-level array makes
// the whole body unreadable.
TEST(SyncEnvelope, ReadsDataAndErrorCodesStrictly) {
  struct Case {
    const char* body;
    std::optional<Json> data;
    std::optional<std::string> code;
  };
  // Json(nullptr) and std::nullopt mean different things here: {"data":null} is a successful read
  // whose value is null, while {"items":[]} has no data at all. An error needs a string code
  // inside an object, so the number 7 or a bare string gives none.
  const Case cases[] = {
      {R"({"data":null})", Json(nullptr), std::nullopt},
      {R"({"data":{"a":1},"extra":2})", Json{{"a", 1}}, std::nullopt},
      {R"( {"data":[1]} )", Json::array({1}), std::nullopt},
      {R"({"data":1} x)", std::nullopt, std::nullopt},
      {R"({"data":1,"data":2})", std::nullopt, std::nullopt},
      {R"({"items":[]})", std::nullopt, std::nullopt},
      {R"([{"data":1}])", std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {R"({"error":{"code":"SYNC_RESET","message":"m"}})", std::nullopt, "SYNC_RESET"},
      {R"({"error":{"message":"m"}})", std::nullopt, std::nullopt},
      {R"({"error":{"code":7}})", std::nullopt, std::nullopt},
      {R"({"error":"SYNC_RESET"})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qs::sync::read_envelope(c.body), c.data) << c.body;
    const auto error = qs::sync::read_error(c.body);
    EXPECT_EQ(error ? std::optional(error->code) : std::nullopt, c.code) << c.body;
  }
}

// The path is appended to the base, so it must begin with a slash: "@evil.example/v1" would
// otherwise turn the base's host into user info and send the request elsewhere.
TEST(SyncUrl, EncodesOnlyWhatCannotStandInAUrlAndKeepsTheHost) {
  const std::string base = "http://127.0.0.1:4567";
  struct Case {
    std::string path;
    std::optional<std::string> url;
  };
  // Two literals need care when edited. The control-byte path passes its length, 4 + 3 = 7,
  // because a plain C string would end at the zero byte. The "\x99" "cie" literal is split because
  // c is a hex digit and would be read as part of the escape. Bytes from 0x80 up are encoded one
  // at a time, without a check for valid UTF-8, so a lone 0xFF becomes %FF.
  const Case cases[] = {
      {"/v1/studio/me", base + "/v1/studio/me"},
      {"/v1/studio/x?limit=200&status=ready&cursor=a:b~c", base + "/v1/studio/x?limit=200&status=ready&cursor=a:b~c"},
      {"/v1/studio/a b", base + "/v1/studio/a%20b"},
      {"/v1/studio/a%2Fb%zz", base + "/v1/studio/a%2Fb%zz"},  // "%" goes as stored
      {"/v1/studio/a#b", base + "/v1/studio/a%23b"},
      {"/v1/studio/\"<>[\\]^`{|}", base + "/v1/studio/%22%3C%3E%5B%5C%5D%5E%60%7B%7C%7D"},
      {"/v1/studio/!$&'()*+,;=:@-._~", base + "/v1/studio/!$&'()*+,;=:@-._~"},
      {std::string("/v1/\x00\x1f\x7f", 7), base + "/v1/%00%1F%7F"},
      {"/v1/studio/zdj\xc4\x99" "cie", base + "/v1/studio/zdj%C4%99cie"},
      {"/v1/studio/\xff", base + "/v1/studio/%FF"},
      {"/v1/studio/x?q=a b#c", base + "/v1/studio/x?q=a%20b%23c"},
      {"//evil.example/v1", base + "//evil.example/v1"},  // still a path on the base host
      {"https://evil.example/v1/studio/me", std::nullopt},
      {"evil.example/v1", std::nullopt},
      {"@evil.example/v1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(qs::sync::url_for(base, c.path), c.url) << c.path;

  // Whatever an id holds, its path still makes a URL on the service's host.
  for (int byte = 0; byte < 256; ++byte) {
    // The id is placed in both the path and the query, so a byte such as "?", "#" or "/" is tried
    // in both positions. The two fixed ids cover dot segments and a percent sign with no hex
    // digits after it.
    for (const std::string& id : {std::string(1, static_cast<char>(byte)), std::string(".."), std::string("%")}) {
      const std::string path = "/v1/studio/libraries/" + id + "/albums?x=" + id;
      const auto url = qs::sync::url_for(base, path);
      ASSERT_TRUE(url) << byte << " " << id;
      const auto parsed = qs::platform::parse_url(*url);
      ASSERT_TRUE(parsed) << *url;
      EXPECT_EQ(parsed->host, "127.0.0.1") << *url;
    }
  }
}

// One unreadable item must not cost the rest of the page. Of six items two survive: "b" has no
// seq, "c" has a fractional one, "d" has a number as its entity, and "junk" is not an object.
TEST(SyncChanges, KeepsTheItemsThatReadInFeedOrder) {
  const auto items = *qs::json::parse_strict(R"([
    {"seq":1,"entity":"library","id":"a","op":"create"},
    {"entity":"library","id":"b","op":"create"},
    {"seq":1.5,"entity":"library","id":"c","op":"create"},
    {"seq":3,"entity":7,"id":"d","op":"create"},
    "junk",
    {"seq":5,"entity":"album","id":"e","op":"delete","libraryId":"a"}
  ])");
  const auto changes = qs::sync::known_changes(items);
  // The size is asserted, not just expected, because the lines below index the vector. The object
  // passed at the end shows that input other than an array gives an empty result, not an error.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].id, "a");
  EXPECT_EQ(changes[1].id, "e");
  EXPECT_EQ(changes[1].library_id, "a");
  EXPECT_TRUE(qs::sync::known_changes(Json::object()).empty());
}

// Gives each test its own service and client, so scripts and recorded requests do not carry over
// between tests.
class SyncApi : public ::testing::Test {
 protected:
  std::unique_ptr<DevService> service = start_service();
  // Must stay below `service`: members are initialized in declaration order, and this one reads
  // the service's base URL.
  qs::sync::Api api{service->base_url(), "tok-1", qs::http::Client("QuillaronStudioDesktop/test")};
};

TEST_F(SyncApi, MapsEveryAnswerToAReplyOrAWord) {
  // A row with an error leaves data and status unchecked, so its 0 is just a filler. A row without
  // an error and without data expects the reply's data to be null.
  struct Case {
    const char* name;
    Reply reply;
    std::optional<Json> data;
    int status;
    std::optional<SyncError> error;
  };
  // The body is far longer than the cut, so the answer ends in the middle of the JSON. It counts
  // as a server error, unlike a dropped connection, which is a network error.
  Reply cut = Reply::data(Json{{"a", std::string(2000, 'x')}});
  cut.cut_after = 10;
  Reply oversized = Reply::data(Json{{"a", 1}});
  // Padding equal to the whole limit, added to a small JSON body, puts the total just past what
  // the client accepts.
  oversized.padding = qs::sync::json_body_limit;
  // Statuses 400, 403 and 404 come back as replies for the caller to interpret, even when the body
  // is not JSON. The other statuses outside 200 become error words, including 201 and 204, and a
  // 200 still needs a readable envelope.
  const Case cases[] = {
      {"data null", Reply::text(200, R"({"data":null})", "application/json"), Json(nullptr), 200, {}},
      {"data", Reply::data(Json{{"items", Json::array()}}), Json{{"items", Json::array()}}, 200, {}},
      {"no data", Reply::json(200, Json{{"items", 1}}), {}, 0, SyncError::server},
      {"not json", Reply::text(200, "<html>"), {}, 0, SyncError::server},
      {"cut body", cut, {}, 0, SyncError::server},
      {"body over the limit", oversized, {}, 0, SyncError::server},
      {"400", Reply::text(400, "not json either"), {}, 400, {}},
      {"403", Reply::error(403, "FORBIDDEN", "no"), {}, 403, {}},
      {"404", Reply::error(404, "NOT_FOUND", "no"), {}, 404, {}},
      {"410", Reply::error(410, "GONE", "no"), {}, 0, SyncError::server},
      {"204", Reply::text(204, ""), {}, 0, SyncError::server},
      {"201", Reply::data(Json(1), 201), {}, 0, SyncError::server},
      {"302 without a place", Reply::text(302, ""), {}, 0, SyncError::server},
      {"401", Reply::error(401, "UNAUTHENTICATED", "no"), {}, 0, SyncError::rejected},
      {"426", Reply::error(426, "UPGRADE", "no"), {}, 0, SyncError::upgrade_required},
      {"429", Reply::error(429, "SLOW", "no"), {}, 0, SyncError::rate_limited},
      {"500", Reply::error(500, "OOPS", "no"), {}, 0, SyncError::server},
      {"503", Reply::error(503, "DOWN", "no"), {}, 0, SyncError::server},
      {"dropped", Reply::dropped(), {}, 0, SyncError::network},
  };
  for (const auto& c : cases) {
    // All rows use the same path, so the previous row's repeating script has to go before the next
    // one is added.
    service->clear_scripts();
    // Always: libcurl asks again once when a reused connection drops.
    service->script("GET", "/v1/studio/thing", c.reply, qs::dev::Repeat::always);
    const auto got = api.get("/v1/studio/thing");
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.error) << c.name;
      // An error result holds no reply, so the value checks below must be skipped.
      continue;
    }
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(got) << c.name << ": " << qs::sync::word(got.error());
    EXPECT_EQ(got->status, c.status) << c.name;
    EXPECT_EQ(got->data, c.data.value_or(nullptr)) << c.name;
  }
}

TEST_F(SyncApi, SendsTheBearerAndClientHeaderAndThePathAsStored) {
  // The script is matched on the decoded path, with a plain space, while `target` further down is
  // the text as sent, with %20. The %2F in the cursor must arrive unchanged, not as %252F.
  service->script("GET", "/v1/studio/libraries/a b/albums", Reply::data(Json::array()), qs::dev::Repeat::always);
  const std::string path = "/v1/studio/libraries/a b/albums?archived=include&cursor=x:y~z%2F";
  ASSERT_TRUE(api.get(path));
  const auto requests = service->requests();
  ASSERT_EQ(requests.size(), 1u);
  const Recorded& sent = requests.front();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, "/v1/studio/libraries/a%20b/albums?archived=include&cursor=x:y~z%2F");
  EXPECT_EQ(sent.header("authorization"), "Bearer tok-1");
  EXPECT_EQ(sent.header("x-quillaron-client"), "desktop");

  // A path that is not a path never leaves with the token.
  service->clear_requests();
  // Neither string starts with a slash, so no URL can be built. The word is `local`, not
  // `network`, because the call ends before anything is sent.
  for (const char* bad : {"http://127.0.0.1:1/v1/studio/me", "v1/studio/me"}) {
    const auto refused = api.get(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), SyncError::local);
  }
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(SyncApi, AStopEndsAWaitingRequestAsNoAnswer) {
  service->script("GET", "/v1/studio/slow", Reply::stalled());
  std::stop_source stop;
  auto got = std::async(std::launch::async, [&] { return api.get("/v1/studio/slow", stop.get_token()); });
  // Waiting until the service has seen the request makes the stop hit a call in flight, not one
  // that has yet to start.
  ASSERT_TRUE(service->wait_for_request([](const Recorded& r) { return r.path == "/v1/studio/slow"; }, 10s));
  stop.request_stop();
  // The bounded wait comes before get(), which would otherwise block without limit if the stop had
  // no effect.
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  const auto reply = got.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), SyncError::network);
}

// ---------------------------------------------------------------------------
// Sessions

constexpr std::int64_t start_ms = 1'900'000'000'000;

// Holds back the service's answers that wait on it until opened; it opens at
// the latest when it goes, so that the service can always stop.
class Gate {
 public:
  ~Gate() { open(); }
  void open() {
    // Opening twice is normal, as a test opens the gate and the destructor does so again. Counting
    // a latch below zero is undefined behaviour, so call_once limits it to one decrement.
    std::call_once(once_, [this] { latch_.count_down(); });
  }
  // Once the gate is open this returns at once, so later answers pass straight through.
  void wait() { latch_.wait(); }

 private:
  std::latch latch_{1};
  std::once_flag once_;
};

// Sets up a signed-in device: a credential in the keyring, an account row in the store and a
// service that answers mints. The cache starts empty, so the first session() call in a test mints
// "t1" unless the test changes the answer.
class SyncSessions : public ::testing::Test {
 protected:
  SyncSessions() {
    // The service name and entry must match what the account runtime looks up, hence the same
    // "test.app" in the edges below. Without this entry a mint is refused before any request is
    // made.
    keyring->write("test.app", "device-credential", "cred-1");
    qs::account::Edges edges;
    edges.keyring = keyring;
    edges.clock = &clock;
    edges.service_base = service->base_url();
    edges.keyring_service = "test.app";
    edges.system_language = [] { return std::optional<std::string>(); };
    edges.computer_name = [] { return std::string("test"); };
    account = std::make_unique<qs::account::AccountRuntime>(std::move(edges));
    const qs::account::Account stored{"a@b.c", "A", "dev-1", "2031-01-01T00:00:00.000Z",
                                      {{"s1", "One", "owner", std::nullopt}}};
    EXPECT_TRUE(qs::account::write_account(store, stored));
    // Each mint answers a new token that expires `life_ms` after the clock.
    service->on("POST", "/v1/studio/device/session", [this](const Recorded&) {
      // A scripted reply takes precedence and does not advance the token counter, so the first
      // good mint after a run of failures still gets the next number.
      if (auto scripted = mint_reply()) return *scripted;
      return next_token();
    });
  }

  ~SyncSessions() override { service->stop(); }  // before the runtime waits for mints in flight

  // A mint's answer: the next token "t1", "t2" … expiring `life_ms` after the clock.
  Reply next_token() {
    // The counter rises only when a token is handed out, so `mints` counts successes, while
    // posts() also counts refused and held requests.
    return Reply::data(Json{{"session", {{"token", "t" + std::to_string(++mints)}, {"expiresAt", expires_at()}}},
                            {"studios", Json::array()},
                            {"deviceExpiresAt", "2032-01-01T00:00:00.000Z"}});
  }

  // A text set with expire_at() is sent word for word and stays in force for the rest of the test.
  // Otherwise the expiry follows the manual clock at the moment of the mint.
  std::string expires_at() {
    std::lock_guard lock(mutex);
    return expiry ? *expiry : qs::sync::iso_from_ms(clock.now_ms() + life_ms);
  }
  std::optional<Reply> mint_reply() {
    // The reply is copied and the lock released before the handler goes on. The mutex is not
    // recursive, and next_token() takes it again through expires_at().
    std::lock_guard lock(mutex);
    return scripted_reply;
  }
  // Passing std::nullopt goes back to handing out tokens.
  void answer_mints_with(std::optional<Reply> reply) {
    std::lock_guard lock(mutex);
    scripted_reply = std::move(reply);
  }
  void expire_at(std::string text) {
    std::lock_guard lock(mutex);
    expiry = std::move(text);
  }

  std::expected<std::string, SyncError> session(const std::string& studio = "s1", bool force = false,
                                                std::stop_token stop = {}) {
    return qs::sync::session_for(sync, *account, store, studio, force, stop);
  }

  // Counts arrivals at the service, so it shows whether a request was made at all, whatever the
  // answer was.
  std::size_t posts() {
    std::size_t n = 0;
    for (const auto& r : service->requests()) n += r.path == "/v1/studio/device/session";
    return n;
  }

  std::unique_ptr<DevService> service = start_service();
  qs::test::TempDir dir;
  qs::store::Store store = *qs::store::Store::open(dir / "catalog.sqlite");
  std::shared_ptr<qs::platform::MemoryKeyring> keyring = std::make_shared<qs::platform::MemoryKeyring>();
  // Declared before both runtimes, which are handed this clock, so it is destroyed after them.
  qs::platform::ManualClock clock{start_ms};
  std::unique_ptr<qs::account::AccountRuntime> account;
  qs::sync::SyncRuntime sync{clock};

  // The mint handler uses the members from here on. They are declared after `service` and so
  // destroyed before it, which is why the destructor body stops the service first.
  std::atomic<int> mints = 0;
  std::atomic<std::int64_t> life_ms = 3'600'000;
  std::mutex mutex;  // the service's thread reads what the test sets
  std::optional<std::string> expiry;
  std::optional<Reply> scripted_reply;
};

TEST_F(SyncSessions, ReusesATokenOnlyWhileMoreThanFiveMinutesAreLeft) {
  struct Case {
    std::int64_t life_ms;
    bool minted_again;
  };
  // The clock stands still within a row, so the time left equals life_ms exactly. With 300'001
  // left the token is reused; with 300'000, five minutes to the millisecond, a new one is minted,
  // so the comparison is strict.
  const Case cases[] = {{300'001, false}, {300'000, true}, {299'999, true}, {3'600'000, false}};
  for (const auto& c : cases) {
    sync.forget_sessions();
    life_ms = c.life_ms;
    const auto first = session();
    ASSERT_TRUE(first);
    // Read after the first call, so the difference counts only what the second call minted.
    const int before = mints;
    const auto second = session();
    ASSERT_TRUE(second);
    EXPECT_EQ(mints - before, c.minted_again ? 1 : 0) << c.life_ms;
    EXPECT_EQ(*second == *first, !c.minted_again) << c.life_ms;
  }
  // The mint sent the device credential and the studio.
  const auto post = service->wait_for_request([](const Recorded& r) { return r.method == "POST"; }, 1s);
  ASSERT_TRUE(post);
  EXPECT_EQ(post->header("authorization"), "Bearer cred-1");
  EXPECT_EQ(qs::json::parse_strict(post->body)->value("tenantId", ""), "s1");
}

// Forcing is meant for a token the caller no longer wants, but one this young is returned anyway.
// At an age of 9'999 ms "t1" comes back; one millisecond later, at 10'000, the forced call mints
// "t2".
TEST_F(SyncSessions, AForcedCallTakesATokenMintedUnderTenSecondsAgo) {
  ASSERT_EQ(session(), "t1");
  clock.advance(9'999);
  EXPECT_EQ(session("s1", true), "t1");
  EXPECT_EQ(mints, 1);
  clock.advance(1);
  EXPECT_EQ(session("s1", true), "t2");
  EXPECT_EQ(mints, 2);
  // Not forced: the fresh token is reused.
  EXPECT_EQ(session(), "t2");
  EXPECT_EQ(posts(), 2u);
}

TEST_F(SyncSessions, ConcurrentCallersShareOneMint) {
  constexpr std::ptrdiff_t callers_count = 4;
  // Each caller counts down just before it asks, and the service holds the first mint until all
  // four have done so. A caller that reaches the cache late still finds "t1", so the result does
  // not depend on thread timing.
  std::latch arrived(callers_count);
  service->clear_scripts();
  // The service answers the first mint only once every caller has asked.
  service->on("POST", "/v1/studio/device/session", [&](const Recorded&) {
    arrived.wait();
    return next_token();
  });
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  std::vector<std::string> tokens(callers_count);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    callers.emplace_back([&, i] {
      arrived.count_down();
      // A failed call leaves "error" in its slot, which then shows up in the comparison with "t1".
      tokens[i] = session().value_or("error");
    });
  }
  for (auto& caller : callers) caller.join();
  for (const auto& token : tokens) EXPECT_EQ(token, "t1");
  EXPECT_EQ(posts(), 1u);
}

TEST_F(SyncSessions, ReadsTheExpiryOrAssumesOneHour) {
  // The expiry is read with or without milliseconds when it ends in Z. An offset such as +00:00 or
  // an empty text is not read, and the session then gets one hour from the clock, start_ms +
  // 3'600'000, instead of failing.
  struct Case {
    std::string expires_at;
    std::int64_t want;
  };
  const Case cases[] = {
      {"2031-05-04T10:00:00Z", *qs::sync::ms_from_iso("2031-05-04T10:00:00.000Z")},
      {"2031-05-04T10:00:00.250Z", *qs::sync::ms_from_iso("2031-05-04T10:00:00.000Z") + 250},
      {"2031-05-04T10:00:00+00:00", start_ms + 3'600'000},
      {"", start_ms + 3'600'000},
  };
  for (const auto& c : cases) {
    // Without this the token from the previous row would be reused and the new expiry text would
    // not be requested.
    sync.forget_sessions();
    expire_at(c.expires_at);
    ASSERT_TRUE(session()) << c.expires_at;
    const auto cached = sync.cached("s1");
    ASSERT_TRUE(cached) << c.expires_at;
    EXPECT_EQ(cached->expires_at_ms, c.want) << c.expires_at;
    EXPECT_EQ(cached->minted_at_ms, start_ms) << c.expires_at;
  }
}

TEST_F(SyncSessions, MintFailuresBecomeSyncWordsAndKeepTheCache) {
  // `want` is what the caller gets and `recorded` is what the account snapshot shows. The two
  // differ for a 500 or an unreadable body: the caller sees `local`, the account `unexpected`.
  struct Case {
    const char* name;
    Reply reply;
    SyncError want;
    qs::account::AccountError recorded;
  };
  const Case cases[] = {
      {"500", Reply::error(500, "OOPS", "x"), SyncError::local, qs::account::AccountError::unexpected},
      {"bad body", Reply::data(Json{{"session", 1}}), SyncError::local, qs::account::AccountError::unexpected},
      {"404", Reply::error(404, "NOPE", "x"), SyncError::not_available, qs::account::AccountError::not_available},
      {"426", Reply::error(426, "OLD", "x"), SyncError::upgrade_required,
       qs::account::AccountError::upgrade_required},
      {"429", Reply::error(429, "SLOW", "x"), SyncError::rate_limited, qs::account::AccountError::rate_limited},
      {"dropped", Reply::dropped(), SyncError::network, qs::account::AccountError::network},
  };
  ASSERT_EQ(session(), "t1");
  for (const auto& c : cases) {
    answer_mints_with(c.reply);
    // Moves past the ten-second window, or the forced call would get "t1" back without a mint. Six
    // rows use up one minute of the token's hour, so it stays well above the five-minute limit for
    // the unforced call below.
    clock.advance(10'000);
    const auto got = session("s1", true);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
    EXPECT_EQ(account->snapshot(store).lastError, c.recorded) << c.name;
    // The older token stays and still serves callers that are not forced.
    EXPECT_EQ(session(), "t1") << c.name;
  }
  // None of these failures may sign the device out: the credential was not removed and the account
  // row is still there.
  EXPECT_EQ(keyring->calls().removes, 0);
  EXPECT_TRUE(qs::account::read_account(store));
  // A good mint clears the recorded word.
  answer_mints_with(std::nullopt);
  clock.advance(10'000);
  EXPECT_EQ(session("s1", true), "t2");
  EXPECT_EQ(account->snapshot(store).lastError, std::nullopt);
  // No keyring at all is a local failure, not a sign-out.
  keyring->set_failing(qs::platform::MemoryKeyring::Failing::all);
  // "t2" is now exactly ten seconds old, so the forced call has to mint and reaches the failing
  // keyring.
  clock.advance(10'000);
  EXPECT_EQ(session("s1", true).error(), SyncError::local);
  EXPECT_TRUE(qs::account::read_account(store));
}

TEST_F(SyncSessions, ARefusedMintSignsTheDeviceOutOnce) {
  for (const int status : {403, 401}) {
    // The previous pass removed both the credential and the account row, so they are put back
    // before the next status is tried.
    keyring->write("test.app", "device-credential", "cred-1");
    ASSERT_TRUE(store.kv_set("account", R"({"x":1})"));
    const int removes_before = keyring->calls().removes;
    answer_mints_with(Reply::error(status, "REFUSED", "x"));
    // No token is cached for "s2", so a plain call is enough to cause a mint.
    const auto got = session("s2");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), SyncError::rejected) << status;
    EXPECT_EQ(keyring->calls().removes - removes_before, 1) << status;
    EXPECT_EQ(keyring->peek("test.app", "device-credential"), std::nullopt) << status;
    // The outer dereference takes the result of a read that worked; the inner optional is empty
    // because the row is gone.
    EXPECT_EQ(*store.kv_get("account"), std::nullopt) << status;
    EXPECT_EQ(account->snapshot(store).lastError, qs::account::AccountError::rejected) << status;
  }
  // Without a credential the mint is refused without asking the service.
  const std::size_t before = posts();
  // The service would now hand out a token, so the rejection can only come from the missing
  // credential. The unchanged post count confirms it.
  answer_mints_with(std::nullopt);
  EXPECT_EQ(session("s2").error(), SyncError::rejected);
  EXPECT_EQ(posts(), before);
}

TEST_F(SyncSessions, MintsWithoutAStoredAccountAndAfterTheCacheIsForgotten) {
  // Only the account row goes; the credential stays in the keyring, and that is all a mint needs.
  // The last check shows that minting does not write the row back.
  ASSERT_TRUE(store.kv_delete("account"));
  EXPECT_EQ(session(), "t1");
  EXPECT_EQ(session(), "t1");
  sync.forget_sessions();
  EXPECT_EQ(session(), "t2");
  EXPECT_FALSE(qs::account::read_account(store));
}

TEST_F(SyncSessions, AStoppedCallerLeavesWhileItsMintKeepsTheLockAndIsRecorded) {
  // Studio "slow" is refused, but only once the test lets the service answer;
  // the others answer at once.
  Gate release;
  // Takes away the fixture's handler, so the one below answers all mints in this test.
  service->clear_scripts();
  service->on("POST", "/v1/studio/device/session", [&](const Recorded& r) {
    if (qs::json::parse_strict(r.body)->value("tenantId", "") == "slow") {
      release.wait();
      return Reply::error(403, "DEVICE_REVOKED", "x");
    }
    return next_token();
  });
  // Puts a token for "s1" in the cache while the mint lock is still free; the `usable` call below
  // depends on it.
  ASSERT_EQ(session("s1"), "t1");
  std::stop_source mid_mint;
  std::stop_source waiting;
  auto slow = std::async(std::launch::async, [&] { return session("slow", false, mid_mint.get_token()); });
  ASSERT_TRUE(service->wait_for_request(
      [](const Recorded& r) { return r.method == "POST" && r.body.find("slow") != std::string::npos; }, 10s));
  // A usable token never waits behind another studio's mint.
  auto usable = std::async(std::launch::async, [&] { return session("s1"); });
  ASSERT_EQ(usable.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(usable.get(), "t1");
  // This caller has no cached token, so it needs the lock that the slow mint holds. The stop may
  // land before or during that wait, and the answer is `local` either way.
  auto queued = std::async(std::launch::async, [&] { return session("s2", false, waiting.get_token()); });
  // Stopping a caller that waits for the lock ends only its wait.
  waiting.request_stop();
  ASSERT_EQ(queued.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(queued.get().error(), SyncError::local);
  // A zero wait just polls: the slow caller must still be waiting, untouched by the stop given to
  // the other one.
  EXPECT_NE(slow.wait_for(0s), std::future_status::ready);
  // Stopping the caller mid-mint lets it leave at once ...
  mid_mint.request_stop();
  ASSERT_EQ(slow.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(slow.get().error(), SyncError::local);
  // ... while its mint keeps the lock: the next caller waits for that mint to
  // end instead of minting beside it.
  auto next = std::async(std::launch::async, [&] { return session("s2"); });
  EXPECT_NE(next.wait_for(0s), std::future_status::ready);
  release.open();
  ASSERT_EQ(next.wait_for(30s), std::future_status::ready);
  // The abandoned mint's refusal was recorded: the device is signed out, so
  // the next caller is refused without a mint of its own.
  EXPECT_EQ(next.get().error(), SyncError::rejected);
  // The two posts are the first "s1" mint and the slow one. Had the queued or the next caller
  // minted beside it, the count would be higher.
  EXPECT_EQ(posts(), 2u);
  EXPECT_EQ(keyring->peek("test.app", "device-credential"), std::nullopt);
  EXPECT_EQ(*store.kv_get("account"), std::nullopt);
  EXPECT_EQ(account->snapshot(store).lastError, qs::account::AccountError::rejected);
  // A refused mint leaves no session behind for its studio.
  EXPECT_FALSE(sync.cached("slow"));
}

TEST_F(SyncSessions, AMintWhoseCallerStoppedStillCachesItsSession) {
  Gate release;
  service->clear_scripts();
  service->on("POST", "/v1/studio/device/session", [&](const Recorded&) {
    release.wait();
    return next_token();
  });
  std::stop_source stop;
  auto gone = std::async(std::launch::async, [&] { return session("s1", false, stop.get_token()); });
  // The mint has to be in flight before the stop, or the caller could leave without having started
  // one.
  ASSERT_TRUE(service->wait_for_request([](const Recorded& r) { return r.method == "POST"; }, 10s));
  stop.request_stop();
  ASSERT_EQ(gone.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(gone.get().error(), SyncError::local);
  release.open();
  // The next caller takes the token of the mint it waited for.
  EXPECT_EQ(session("s1"), "t1");
  // One post means the second call did not mint: it found the session that the abandoned mint had
  // cached after its own caller had already left with `local`.
  EXPECT_EQ(posts(), 1u);
}

}  // namespace
