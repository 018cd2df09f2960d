// The API proxy against the development service, scripted per request: what
// is admitted, when a write waits or stays local, what is sent, and where an
// answer comes from (the service, the mirror, the media cache, or made up).
#include "proxy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <barrier>
#include <thread>

#include "commands.h"
#include "config.h"
#include "journal.h"
#include "media_cache.h"
#include "mirror.h"
#include "settings.h"
#include "shell.h"
#include "support/eventually.h"
#include "support/sync_app.h"

namespace qs::proxy {
namespace {

using namespace std::chrono_literals;
using dev::Recorded;
using dev::Reply;
using json::Json;

constexpr const char* library = "/v1/studio/libraries/L1";
constexpr const char* gallery_media = "/v1/studio/libraries/L1/albums/A1/galleries/G1/media";
// The variant in the query picks the image tier. The image tests cut this at the "?" before they
// script the service or count its requests, because both go by the path alone.
constexpr const char* thumb = "/v1/studio/libraries/L1/albums/A1/galleries/G1/media/m1/content?variant=thumb";

// Builds the exact bytes of an error the proxy makes up itself; the correlation id "desktop" sets
// these apart from the service's own errors, which pass through as they came. Code and message are
// pasted in unescaped, so neither may hold a quote or a backslash.
std::string error_body(std::string_view code, std::string_view message) {
  return R"({"error":{"code":")" + std::string(code) + R"(","message":")" + std::string(message) +
         R"("},"meta":{"correlationId":"desktop"}})";
}

// Each test gets a fresh application with its own state, store and scripted service. A test
// scripts replies or fills the journal and mirror, sends a page request through call(), then looks
// at three things: the answer, the requests the service recorded, and the flags and rows left
// behind.
class Proxy : public ::testing::Test {
 protected:
  Proxy() {
    // Lets a session be minted for whichever studio a test signs in. Tests of a failing mint must
    // clear the scripts first. Of the limits below, large_body is the boundary the write time-out
    // test steps over by one byte, and 40 polls of 1 ms keep a write waiting for about 40 ms at
    // most. keep_within is not named, so it has its own default until a test sets it.
    app.mint_for_any_studio();
    // Generous for a busy machine; the tests of time-outs shorten their own.
    limits() = Limits{.read = 20s, .write = 20s, .large_write = 20s, .media = 20s, .large_body = 262'144,
                      .journal_polls = 40, .journal_poll = 1ms};
  }

  // A worker still holding answers back ends at once, whatever a test left.
  ~Proxy() override { state().proxy.keeper.flush(); }

  AppState& state() { return *app.state; }
  store::Store& store() { return state().store; }
  const std::string& studio() const { return app.studio_id; }
  Limits& limits() { return app.state->proxy.limits; }
  dev::DevService& service() { return *app.service; }

  // Enters where the page's requests do, so admission, the account check, the journal wait and
  // sending all run in their real order. It returns once the answer is complete, so flags and
  // request counts can be checked straight after it.
  ApiResponse call(std::string method, std::string path, std::vector<app::Header> headers = {},
                   std::string body = {}) {
    return shell::api(state(), method, path, headers, std::move(body));
  }

  // Queues one PATCH of the library. Without patches the operation only makes writes wait; with
  // patches it also changes what reads of the patched path return. A failed assertion here leaves
  // just this helper, and the test goes on.
  void queue_edit(std::string key = "edit-1", std::vector<journal::Patch> patches = {}) {
    const journal::NewOperation edit{"PATCH", library, std::move(key), R"({"name":"queued"})", Json::object()};
    ASSERT_TRUE(journal::enqueue(store(), studio(), edit, patches, "2026-01-01T00:00:00.000Z"));
  }
  // A gallery made on this computer and not yet sent.
  void create_locally(const std::string& parent, const std::string& id) {
    // The entityId is what links the queued creation to a path: a POST to ".../galleries" with id
    // G9 makes ".../galleries/G9" and the paths below it count as made here.
    const journal::NewOperation made{"POST", parent, "make-" + id, R"({"name":"n"})", Json{{"entityId", id}}};
    ASSERT_TRUE(journal::enqueue(store(), studio(), made, {}, "2026-01-01T00:00:00.000Z"));
  }
  // Writes straight into the mirror, past the keeper that holds live answers back. The time given
  // here is what comes back in the x-quillaron-mirror header when the proxy serves the row.
  void keep(const std::string& path, const Json& data, const std::string& at = "2026-02-03T04:05:06.007Z") {
    ASSERT_TRUE(mirror::keep_answer(store(), studio(), path, data, at));
  }
  // What the mirror holds once the answers given to the page are written.
  std::optional<mirror::Answer> kept(const std::string& path) {
    // A live answer may still be waiting in the keeper when the reply returns; without the flush
    // this would report a missing or older row. Tests about the delay itself must use written()
    // instead.
    state().proxy.keeper.flush();
    return written(path);
  }
  // What the mirror holds now.
  std::optional<mirror::Answer> written(const std::string& path) { return *mirror::read_answer(store(), studio(), path); }

  // Polls without waiting and uses the wake-up up: a second call right after a true one gives
  // false unless something woke the loop again. Earlier wake-ups must therefore be drained before
  // a test can tell which request caused one.
  bool woke_sync() { return state().sync.notify.wait_for(0ms); }
  // The recorded requests are found by path for all methods together, so this narrows them to one
  // method.
  std::size_t sent(std::string_view method, std::string_view path) {
    std::size_t count = 0;
    for (const auto& request : app.sent(path)) count += request.method == method ? 1 : 0;
    return count;
  }

  // Destroyed after the body of ~Proxy has run, so the flush there still has a live store to write
  // to.
  test::SyncApp app;
};

// ---------------------------------------------------------------------------
// Admission

TEST(AllowList, MethodsAndPaths) {
  struct Case {
    const char* method;
    // A std::string and not a C string, because one case holds a NUL byte in its middle: 12
    // characters, the NUL and a "b" make the 14 given there. As a C string it would end at the NUL
    // and look like an allowed path.
    std::string path;
    bool allowed;
  };
  // /v1/plans is matched whole, /v1/studio/ as a prefix with its slash, so "/v1/studiox/a" fails.
  // Dot steps and doubled slashes are refused in the path but pass in the query, while spaces are
  // refused in both. Methods are compared with their case: "get" is refused.
  const Case cases[] = {
      {"GET", "/v1/plans", true},
      {"GET", "/v1/plans?x=1", true},
      {"GET", "/v1/plansx", false},
      {"GET", "/v1/plans/1", false},
      {"GET", "/v1/studio", false},
      {"GET", "/v1/studiox/a", false},
      {"GET", "/v1/studio/", true},
      {"DELETE", "/v1/studio/libraries/L1", true},
      {"PATCH", "/v1/studio/libraries/L1?a=../..", true},
      {"PATCH", "/v1/studio/libraries/../x", false},
      {"GET", "/v1/studio//libraries", false},
      {"GET", "/v1//plans", false},
      {"GET", "/v1/studio/a?b=//c", true},
      {"GET", "/v1/studio/a b", false},
      {"GET", "/v1/studio/a?b=c d", false},
      {"GET", "/v1/studio/\xC3\xA9", false},
      {"GET", "/v1/studio/a\t", false},
      {"GET", std::string("/v1/studio/a\0b", 14), false},
      {"OPTIONS", "/v1/studio/a", false},
      {"get", "/v1/studio/a", false},
      {"CONNECT", "/v1/plans", false},
      {"PUT", "/v1/other", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed(c.method, c.path), c.allowed) << c.method << " " << c.path;
}

// A server or front proxy that decodes escapes (or drops ";…") before it
// routes must see the same path as the allow-list did.
TEST(AllowList, EncodedStepsAndTheDevicesOwnEndpointsStayOut) {
  struct Case {
    const char* method;
    std::string path;
    bool allowed;
  };
  // An escape passes only for a byte that needs one: %20 and %C4%99 do, %6C (a plain "l") does
  // not. Escaped dots, slashes, backslashes, NUL and percent signs are refused too; "%252e" would
  // be "%2e" after one decoding and "." after two. A step is judged up to its ";", so ".;x" counts
  // as ".". The word "device" is refused in any case, but only as the whole first step after
  // /v1/studio/.
  const Case cases[] = {
      {"GET", "/v1/studio/%2e%2e/%2e%2e/v1/admin", false},
      {"GET", "/v1/studio/.%2e/device", false},
      {"GET", "/v1/studio/x%2f%2e%2e%2f%2e%2e%2fdevice", false},
      {"GET", "/v1/studio/%00/x", false},
      {"GET", "/v1/studio/%2E%2E/x", false},
      {"GET", "/v1/studio/libraries/%2E", false},
      {"GET", "/v1/studio/libraries%2Fx", false},
      {"GET", "/v1/studio/libraries%5cx", false},
      {"GET", "/v1/studio/libraries%5Cx", false},
      {"GET", "/v1/studio/libraries\\..\\x", false},
      {"GET", "/v1/studio/libraries\\x", false},
      {"GET", "/v1/studio/%252e%252e/x", false},
      {"GET", "/v1/studio/%6Cibraries", false},
      {"GET", "/v1/studio/libraries/%7E", false},
      {"GET", "/v1/studio/libraries/%zz", false},
      {"GET", "/v1/studio/libraries/%4", false},
      {"GET", "/v1/studio/libraries/%", false},
      {"GET", "/v1/studio/./libraries", false},
      {"GET", "/v1/studio/libraries/.", false},
      {"GET", "/v1/studio/.;x/libraries", false},
      {"GET", "/v1/studio/..;/v1/admin", false},
      {"POST", "/v1/studio/device/session", false},
      {"POST", "/v1/studio/device/token", false},
      {"DELETE", "/v1/studio/device", false},
      {"GET", "/v1/studio/device/", false},
      {"POST", "/v1/studio/DEVICE/session", false},
      {"POST", "/v1/studio/Device;x/session", false},
      {"POST", "/v1/studio/%64evice/session", false},
      {"POST", "/v1/studio/device?x=1", false},
      // Escapes of bytes that need one, steps and the devices' word elsewhere.
      {"GET", "/v1/studio/libraries/a%20b", true},
      {"GET", "/v1/studio/libraries/zdj%C4%99cie", true},
      {"GET", "/v1/studio/libraries/a%3Ab", true},
      {"GET", "/v1/studio/libraries?q=%2e%2e%2f%00", true},
      {"GET", "/v1/studio/libraries/.hidden", true},
      {"GET", "/v1/studio/libraries/a.b;c", true},
      {"GET", "/v1/studio/devices", true},
      {"GET", "/v1/studio/my-device/session", true},
      {"GET", "/v1/studio/libraries/device", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed(c.method, c.path), c.allowed) << c.method << " " << c.path;
}

// Many polls at the same moment: one of them starts the probe, whatever the
// order in which they meet the lock. Each round, every poller waits for the
// others and then asks at once.
TEST(HealthProbe, OneStartAmongPollsArrivingTogether) {
  ProxyRuntime runtime;
  // start_probe is handed its time by the caller, so the rounds run on a made-up clock: 20,000
  // rounds three seconds apart span over 16 hours without any sleep.
  const auto start = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  // hardware_concurrency may return 0 when the number is unknown; the floor of 4 keeps the pollers
  // competing even then.
  const int pollers = static_cast<int>(std::max(4u, std::thread::hardware_concurrency()));
  constexpr int rounds = 20000;
  std::barrier together(pollers);
  // One counter per round, starting at zero. Atomics can be neither copied nor moved, so the
  // vector gets its full size here and never grows.
  std::vector<std::atomic<int>> started(rounds);
  std::vector<std::thread> threads;
  for (int i = 0; i < pollers; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < rounds; ++round) {
        // A poller reaches the barrier for the next round only after its call of the round before
        // has returned, so calls of two rounds never overlap and each counter belongs to one
        // moment.
        together.arrive_and_wait();
        // All pollers of a round pass the same time, exactly 3 s after the last start, so a probe
        // is due and each of them could claim it. If checking and claiming were separate steps,
        // two could see it due and the counter would reach 2.
        if (runtime.start_probe(start + round * 3s, 3s)) ++started[round];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int round = 0; round < rounds; ++round) ASSERT_EQ(started[round], 1) << "round " << round;
  // The last start was at (rounds - 1) * 3 s. One millisecond short of the interval is refused,
  // the full interval is accepted. The refused poll must not move the remembered start, or the
  // next line, just 1 ms later, would be refused as well.
  EXPECT_FALSE(runtime.start_probe(start + (rounds - 1) * 3s + 2999ms, 3s));
  EXPECT_TRUE(runtime.start_probe(start + rounds * 3s, 3s));
}

TEST(Envelope, ErrorsAndLocalAnswersHaveTheirExactShape) {
  const auto missing = envelope_error(404, "NOT_FOUND", "Not found");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.content_type, "application/json");
  EXPECT_TRUE(missing.headers.empty());
  EXPECT_EQ(missing.body, error_body("NOT_FOUND", "Not found"));
  // A write that stays local and a write that fails offline share status 503 and the code
  // INTERNAL_ERROR. The header and the message are what tell them apart, so both are pinned here.
  const auto local = local_write();
  EXPECT_EQ(local.status, 503);
  EXPECT_EQ(local.body, error_body("INTERNAL_ERROR", "Local"));
  EXPECT_EQ(local.headers, (Headers{{"x-quillaron-local", "1"}}));
}

TEST(MediaRequest, RecognisesImagePathsAndTheirTier) {
  const std::string base = "/v1/studio/libraries/L/albums/A/galleries/G/";
  struct Case {
    std::string path;
    std::optional<MediaRequest> expected;
  };
  // The first variant in the query wins: "x=1&variant=preview&variant=thumb" gives previews. No
  // variant at all means originals, but an unknown one such as "huge" gives no match and does not
  // fall back. A repeated /v1/studio/ prefix is accepted only with the double slash between the
  // two; recognising a path is separate from admitting it.
  const Case cases[] = {
      {base + "media/m1/content?variant=thumb", MediaRequest{"media", "m1", "thumbs"}},
      {base + "publication-media/p1/content?x=1&variant=preview&variant=thumb",
       MediaRequest{"publication", "p1", "previews"}},
      {base + "media/m1/content", MediaRequest{"media", "m1", "originals"}},
      {"/v1/studio//v1/studio/libraries/L/albums/A/galleries/G/media/m1/content?variant=original",
       MediaRequest{"media", "m1", "originals"}},
      {"/v1/studio/v1/studio/libraries/L/albums/A/galleries/G/media/m1/content", std::nullopt},
      {base + "media/m1/content?variant=huge", std::nullopt},
      {base + "media/m1/content/", std::nullopt},
      {base + "media/m1", std::nullopt},
      {base + "other/m1/content", std::nullopt},
      {"/v1/plans", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(media_request(c.path), c.expected) << c.path;
}

TEST_F(Proxy, WithoutAnAccountEveryRequestIsUnauthenticated) {
  app.sign_out();
  // Even the plans, which belong to no studio, need an account.
  for (const char* path : {"/v1/plans", library}) {
    const auto answer = call("GET", path);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body, error_body("UNAUTHENTICATED", "Unauthenticated"));
  }
  EXPECT_TRUE(service().requests().empty());
  EXPECT_EQ(call("OPTIONS", library).status, 404) << "the allow-list comes first";
}

TEST_F(Proxy, EncodedStepsAndDeviceCallsNeverLeaveWithTheSession) {
  // Were any of them sent, the service would answer 401 and the proxy would
  // mint a session and send it again.
  service().on_prefix("*", "/v1/", [](const Recorded&) { return Reply::error(401, "UNAUTHENTICATED", "no"); });
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/studio/%2e%2e/%2e%2e/v1/admin"},
           {"GET", "/v1/studio/.%2e/device"},
           {"GET", "/v1/studio/x%2f%2e%2e%2f%2e%2e%2fdevice"},
           {"GET", "/v1/studio/%00/x"},
           {"POST", "/v1/studio/device/session"},
           {"DELETE", "/v1/studio/device"},
           {"POST", "/v1/studio/./device/token"}}) {
    SCOPED_TRACE(method + " " + path);
    const auto answer = call(method, path, {}, method == "GET" ? "" : "{}");
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, error_body("NOT_FOUND", "Not found"));
  }
  // Minting a session is itself a POST to this service, so an empty record also shows that none
  // was tried.
  EXPECT_TRUE(service().requests().empty());
  EXPECT_EQ(app.mints, 0);
}

TEST_F(Proxy, StudioSwitchIsRememberedAndReadsTheNewStudiosSession) {
  // The first studio in the list is the one in use as long as no choice is stored.
  app.sign_in({{studio(), "Demo", "owner", std::nullopt}, {"t2", "Second", "owner", std::nullopt}});
  // Answers with the studio that the request's token belongs to, so the body proves whose session
  // was used for the read.
  service().on("GET", "/v1/studio/session", [](const Recorded& request) {
    return Reply::data({{"tenantId", test::SyncApp::studio_of(request)}});
  });
  const std::vector<app::Header> page = {{"Content-Type", "application/json"}, {"Accept-Language", "pl"},
                                         {"x-quillaron-operation-key", "k1"}};
  // Three ways to be refused: a studio the account does not have, a body that is no JSON, and a
  // valid body sent with the wrong method. The key/value row checked after the loop must still be
  // missing, so a refused switch leaves no trace.
  for (const auto& [method, body] : std::vector<std::pair<std::string, std::string>>{
           {"POST", R"({"tenantId":"t9"})"}, {"POST", "not json"}, {"GET", R"({"tenantId":"t2"})"}}) {
    SCOPED_TRACE(method + " " + body);
    const auto refused = call(method, "/v1/studio/session/switch", page, body);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, error_body("FORBIDDEN", "Forbidden"));
  }
  EXPECT_FALSE(store().kv_get("active_studio").value());
  EXPECT_EQ(call("DELETE", "/v1/studio/session").status, 403);

  const auto switched = call("POST", "/v1/studio/session/switch", page, R"({"tenantId":"t2"})");
  EXPECT_EQ(switched.status, 200);
  EXPECT_EQ(switched.body, R"({"data":{"tenantId":"t2"}})");
  // The choice is stored as JSON text, so the quotes are part of the value.
  EXPECT_EQ(store().kv_get("active_studio").value(), R"("t2")");
  // The switch itself is never sent. The proxy stores the choice and answers with a GET of the
  // session under the new studio's token. That GET has no body, so the content type and the
  // operation key of the page's POST are dropped, while the language still travels.
  const auto read = app.sent("/v1/studio/session");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].method, "GET");
  EXPECT_TRUE(read[0].body.empty());
  EXPECT_FALSE(read[0].header("content-type"));
  EXPECT_FALSE(read[0].header("x-quillaron-operation-key"));
  EXPECT_EQ(read[0].header("accept-language"), "pl");
  EXPECT_TRUE(app.sent("/v1/studio/session/switch").empty());

  // The next request of any kind works on the new studio.
  service().script("GET", library, Reply::data({{"id", "L1"}}));
  EXPECT_EQ(call("GET", library).status, 200);
  EXPECT_EQ(test::SyncApp::studio_of(app.sent(library).at(0)), "t2");
  // A studio the account lost: back to the first one, the row kept.
  app.sign_in({{studio(), "Demo", "owner", std::nullopt}});
  service().script("GET", library, Reply::data({{"id", "L1"}}));
  EXPECT_EQ(call("GET", library).status, 200);
  // The stored row still says t2, yet the request goes out for the first studio: the fallback is
  // worked out for the request and does not rewrite the choice.
  EXPECT_EQ(test::SyncApp::studio_of(app.sent(library).at(1)), studio());
  EXPECT_EQ(store().kv_get("active_studio").value(), R"("t2")");
}

// Start-up mints the session the page's first request needs while the page
// still loads; that request then uses it and mints nothing itself.
TEST_F(Proxy, TheSessionPreparedAtStartIsTheOneThePageUses) {
  shell::prepare_session(state());
  // The session is prepared in the background, so the test waits until it is cached. A request
  // sent earlier could mint one of its own and blur the count.
  ASSERT_TRUE(test::eventually([&] { return state().sync.cached(studio()).has_value(); }, 20s));
  EXPECT_EQ(app.mints, 1);
  service().script("GET", library, Reply::data({{"id", "L1"}}));
  EXPECT_EQ(call("GET", library).status, 200);
  // Still 1: the page's request used the cached session. A second mint would have raised the count
  // to 2.
  EXPECT_EQ(app.mints, 1);
  EXPECT_EQ(app.sent(library).at(0).header("authorization"), "Bearer tok-" + studio() + "-1");
}

TEST_F(Proxy, PageHeadersTravelOnlyWhenKeptAndVisible) {
  service().script("PATCH", library, Reply::data({{"id", "L1"}}));
  // The file name literal is split in two because a hex escape takes in every hex digit after it:
  // joined, the "c" of "cie" would become part of \x99. The tab in accept-language counts as
  // visible, so that header travels unchanged.
  const auto answer = call("PATCH", library,
                           {{"content-type", "application/json"},
                            {"x-quillaron-file-name", "zdj\xC4\x99" "cie.jpg"},
                            {"x-quillaron-operation-key", "op-1"},
                            {"x-other", "dropped"},
                            {"cookie", "a=b"},
                            {"accept-language", "en\tpl"}},
                           R"({"name":"x"})");
  EXPECT_EQ(answer.status, 200);
  const auto sent_requests = app.sent(library);
  ASSERT_EQ(sent_requests.size(), 1u);
  const auto& request = sent_requests[0];
  // Only the header is dropped; the request itself still goes out, with the others in place.
  EXPECT_FALSE(request.header("x-quillaron-file-name")) << "a byte outside ASCII drops the header";
  EXPECT_EQ(request.header("x-quillaron-operation-key"), "op-1");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.header("accept-language"), "en\tpl");
  // The page did not send this one; the proxy adds it, together with the authorization below.
  EXPECT_EQ(request.header("x-quillaron-client"), "desktop");
  EXPECT_FALSE(request.header("x-other"));
  EXPECT_FALSE(request.header("cookie"));
  EXPECT_EQ(request.body, R"({"name":"x"})");
  EXPECT_TRUE(request.header("authorization").value_or("").starts_with("Bearer tok-"));
}

TEST_F(Proxy, CreationsStayLocalUnlessTheServerIsAsked) {
  const std::string libraries = "/v1/studio/libraries";
  service().script("POST", libraries, Reply::data({{"id", "L9"}}, 201), dev::Repeat::always);
  struct Case {
    const char* name;
    std::vector<app::Header> headers;
    int status;
  };
  // What counts is that the header is there with a visible value, whatever it says: an empty value
  // asks the server, and the name may be in any case. A value with a control byte drops the
  // header, so \x01 behaves as if it were not sent.
  const Case cases[] = {
      {"no header", {}, 503},
      {"invisible value", {{"x-quillaron-ask-server", "\x01"}}, 503},
      {"empty value", {{"x-quillaron-ask-server", ""}}, 201},
      {"any value", {{"X-Quillaron-Ask-Server", "yes"}}, 201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The service records requests over all cases, so each case compares with the count just
    // before it.
    const auto before = sent("POST", libraries);
    const auto answer = call("POST", libraries, c.headers, "{}");
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 503) {
      EXPECT_EQ(answer.body, error_body("INTERNAL_ERROR", "Local"));
      EXPECT_EQ(answer.header("x-quillaron-local"), "1");
      EXPECT_EQ(sent("POST", libraries), before);
    } else {
      EXPECT_EQ(sent("POST", libraries), before + 1);
    }
  }
}

TEST_F(Proxy, ThingsMadeOnThisComputerAreAnsweredHere) {
  // G9 is new inside an album the service knows, while L7 is a whole new library; everything below
  // either of them must be answered here.
  create_locally("/v1/studio/libraries/L1/albums/A1/galleries", "G9");
  create_locally("/v1/studio/libraries", "L7");
  const std::string gallery = "/v1/studio/libraries/L1/albums/A1/galleries/G9";
  struct Case {
    const char* method;
    std::string path;
    std::vector<app::Header> headers;
    int status;
    std::string body;
  };
  // Lists below a new thing are empty, each in the shape the page expects of that list: an object
  // with items and a cursor for media, a bare array for albums, an object for translations. The
  // thing itself has no such empty form, so reading it gives the local 503. Even the header that
  // asks the server does not send a change, since the service has not heard of the thing yet.
  const Case cases[] = {
      {"GET", gallery + "/media?limit=20", {}, 200,
       R"({"data":{"items":[],"nextCursor":null},"meta":{"correlationId":"local"}})"},
      {"GET", "/v1/studio/libraries/L7/albums", {}, 200, R"({"data":[],"meta":{"correlationId":"local"}})"},
      {"GET", gallery + "/translations/pl", {}, 200,
       R"({"data":{"translations":[]},"meta":{"correlationId":"local"}})"},
      {"GET", gallery, {}, 503, error_body("INTERNAL_ERROR", "Local")},
      {"PATCH", gallery, {{"x-quillaron-ask-server", ""}}, 503, error_body("INTERNAL_ERROR", "Local")},
      {"DELETE", "/v1/studio/libraries/L7", {}, 503, error_body("INTERNAL_ERROR", "Local")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto answer = call(c.method, c.path, c.headers, c.method == std::string("GET") ? "" : "{}");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.header("x-quillaron-local"), "1");
  }
  // A stored answer under a local thing is served without the mirror's mark.
  keep(gallery + "/media", Json{{"items", Json::array({{{"id", "x"}}})}, {"nextCursor", nullptr}});
  // The row is stored without a query and still answers a request with limit=5. Its correlation id
  // says "mirror", but the header is the local mark and not the mirror's time.
  const auto stored = call("GET", gallery + "/media?limit=5");
  EXPECT_EQ(stored.body, R"({"data":{"items":[{"id":"x"}],"nextCursor":null},"meta":{"correlationId":"mirror"}})");
  EXPECT_EQ(stored.headers, (Headers{{"x-quillaron-local", "1"}}));
  EXPECT_TRUE(service().requests().empty()) << "nothing local reaches the service";
}

TEST_F(Proxy, WritesWaitForTheJournal) {
  service().script("PATCH", library, Reply::data({{"id", "L1"}}), dev::Repeat::always);

  // Offline with queued operations: "Offline" at once, without a poll's sleep.
  queue_edit();
  // A single sleep between polls would now last an hour, so the test finishes only if the offline
  // check comes before the first sleep.
  limits().journal_poll = 1h;
  state().proxy.offline = true;
  auto answer = call("PATCH", library, {}, "{}");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, error_body("INTERNAL_ERROR", "Offline"));
  EXPECT_EQ(answer.header("x-quillaron-offline"), "1");
  EXPECT_TRUE(woke_sync()) << "the replay is asked to start";

  // Online, and the queue never drains within the polls.
  state().proxy.offline = false;
  limits().journal_poll = 1ms;
  limits().journal_polls = 3;
  // Three polls of 1 ms pass with the operation still queued, so the write is given up and never
  // sent. It gets the same offline mark as above although the flag is off: sending it now would
  // overtake the queued edit.
  answer = call("PATCH", library, {}, "{}");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.header("x-quillaron-offline"), "1");
  EXPECT_TRUE(woke_sync());
  EXPECT_FALSE(woke_sync()) << "one wake-up per waiting write";
  EXPECT_EQ(sent("PATCH", library), 0u);

  // The replay empties the queue while the write waits: then it is sent.
  limits().journal_polls = 40;
  limits().journal_poll = 100ms;
  // Plays the part of the sync loop: it waits for the wake-up that the waiting write gives, then
  // empties the journal. The checks above have used up all earlier wake-ups; one left over would
  // clear the queue before the write began to wait. The write has 40 polls of 100 ms, about 4 s,
  // to notice.
  std::jthread replay([this] {
    if (!state().sync.notify.wait_for(30s)) return;
    (void)store().with([](sqlite::Connection& conn) { return conn.exec("DELETE FROM operations"); });
  });
  answer = call("PATCH", library, {}, "{}");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(sent("PATCH", library), 1u);
}

// ---------------------------------------------------------------------------
// Sending writes

TEST_F(Proxy, RefusedTokenIsTriedOnceMoreWithAFreshSessionOnlyWhenItIsOld) {
  for (const bool old : {false, true}) {
    SCOPED_TRACE(old ? "old token" : "token just minted");
    service().clear_requests();
    // Each round must begin with a newly minted token; one left from the round before would blur
    // how old it is.
    state().sync.forget_sessions();
    service().on(
        "PATCH", library,
        [this, old](const Recorded&) {
          // Moves the clock while the request is under way, so the token was fresh when sent and
          // is old by the time its refusal is handled.
          if (old) app.clock.advance(10'000);
          return Reply::error(401, "UNAUTHENTICATED", "expired");
        },
        dev::Repeat::once);
    // Scripted replies are used in order: the handler above serves the first attempt, this one the
    // second.
    service().script("PATCH", library, Reply::data({{"id", "L1"}}));
    (void)woke_sync();
    const auto answer = call("PATCH", library, {}, R"({"name":"x"})");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"data":{"id":"L1"}})");
    const auto attempts = app.sent(library);
    ASSERT_EQ(attempts.size(), 2u);
    // Both rounds send twice. An old token is replaced before the second attempt; one just minted
    // is sent again as it is, because another mint would gain nothing.
    EXPECT_EQ(attempts[0].header("authorization") != attempts[1].header("authorization"), old);
    EXPECT_TRUE(woke_sync());
    EXPECT_FALSE(state().proxy.offline);
  }
  // Two refusals: the page gets the second as the service sent it.
  service().script("PATCH", library, Reply::error(401, "UNAUTHENTICATED", "first"));
  service().script("PATCH", library, Reply::error(401, "UNAUTHENTICATED", "second"));
  const auto refused = call("PATCH", library, {}, "{}");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":{"code":"UNAUTHENTICATED","message":"second"}})");
  EXPECT_FALSE(woke_sync()) << "only a 2xx write wakes the sync loop";
}

TEST_F(Proxy, LargeBodiesGetTheLongWriteTimeOut) {
  limits().write = 200ms;
  limits().large_write = 30s;
  auto slow = Reply::data({{"ok", true}});
  // Longer than the short write time-out of 200 ms and well within the long one of 30 s, so the
  // outcome tells which of them applied.
  slow.delay = 1500ms;
  service().script("POST", "/v1/studio/uploads", slow, dev::Repeat::always);
  // Exactly large_body bytes still count as small; the request below is one byte longer and gets
  // the long time-out.
  const auto small = call("POST", "/v1/studio/uploads", {}, std::string(262'144, 'a'));
  EXPECT_EQ(small.status, 503);
  EXPECT_EQ(small.header("x-quillaron-offline"), "1");
  EXPECT_TRUE(state().proxy.offline) << "a time-out is a network failure";
  state().proxy.offline = false;
  const auto large = call("POST", "/v1/studio/uploads", {}, std::string(262'145, 'a'));
  EXPECT_EQ(large.status, 200);
  EXPECT_FALSE(state().proxy.offline);
}

TEST_F(Proxy, ServiceErrorsPassWithTheirTypeAndRetryAfter) {
  auto limited = Reply::error(429, "RATE_LIMITED", "slow down");
  limited.headers.emplace_back("retry-after", "7");
  service().script("DELETE", library, limited);
  state().proxy.offline = true;  // any answer of the service clears it
  // The journal is empty, so the offline flag alone does not hold a write back: it is sent, and
  // the answer clears the flag. Reads behave differently and do not try the network while the flag
  // is set.
  const auto answer = call("DELETE", library);
  EXPECT_EQ(answer.status, 429);
  EXPECT_EQ(answer.content_type, "application/json");
  // The whole list is compared, so no other header of the service may slip through to the page.
  EXPECT_EQ(answer.headers, (Headers{{"retry-after", "7"}}));
  EXPECT_FALSE(state().proxy.offline);
  const auto reply = shell::from_api(answer);
  EXPECT_EQ(reply.headers.back().name, "retry-after");
}

TEST_F(Proxy, AStatusThatIsNoHttpStatusReachesThePageAs500) {
  for (const int status : {600, 777, 999}) {
    SCOPED_TRACE(status);
    service().script("GET", library, Reply::json(status, Json{{"data", Json::object()}}));
    const auto reply = shell::handle(state(), app::StudioRequest{.label = "main",
                                                                 .method = "GET",
                                                                 .uri = std::string("studio://localhost") + library,
                                                                 .headers = {},
                                                                 .body = {}});
    EXPECT_EQ(reply.status, 500);
    EXPECT_TRUE(reply.body.empty());
  }
  EXPECT_EQ(app.sent(library).size(), 3u);
}

TEST_F(Proxy, WithoutASessionNothingIsSentWithAnEmptyToken) {
  // The service cannot mint now: not a refusal of the device.
  service().clear_scripts();
  service().script("POST", "/v1/studio/device/session", Reply::error(500, "INTERNAL_ERROR", "down"),
                   dev::Repeat::always);
  service().script("PATCH", library, Reply::data({}), dev::Repeat::always);
  const auto write = call("PATCH", library, {}, "{}");
  // A session that cannot be had is treated like a lost connection: the flag is set and the write
  // is answered as offline. The PATCH is scripted to succeed, so a request sent without a token
  // would show up in the count below.
  EXPECT_EQ(write.status, 503);
  EXPECT_EQ(write.header("x-quillaron-offline"), "1");
  EXPECT_EQ(sent("PATCH", library), 0u);
  EXPECT_TRUE(state().proxy.offline);
  // A read in the same state has somewhere to fall back to: it is answered from the mirror with
  // status 200.
  keep(library, Json{{"id", "L1"}});
  const auto read = call("GET", library);
  EXPECT_EQ(read.status, 200);
  EXPECT_TRUE(read.header("x-quillaron-mirror"));
}

TEST_F(Proxy, ARefusedDeviceSignsOutAndDeletesTheLocalCopy) {
  keep(library, Json{{"id", "L1"}});
  service().clear_scripts();
  // A 401 to the mint means the device itself is refused, unlike the 500 in the test above. It
  // deletes the account and the mirror, and it leaves the offline flag alone because the service
  // did answer.
  service().script("POST", "/v1/studio/device/session", Reply::error(401, "UNAUTHENTICATED", "revoked"),
                   dev::Repeat::always);
  const auto answer = call("GET", library);
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.body, error_body("UNAUTHENTICATED", "Unauthenticated"));
  EXPECT_FALSE(account::read_account(store()));
  EXPECT_FALSE(kept(library));
  EXPECT_FALSE(state().proxy.offline);
}

// ---------------------------------------------------------------------------
// Reads

TEST_F(Proxy, LiveJsonIsKeptWithQueuedPatchesLaidOver) {
  // Nothing queued: the body passes byte for byte, the data is kept.
  const std::string spaced = R"({ "data" : {"name":"live","id":"L1"},  "meta": {"correlationId":"c"} })";
  service().script("GET", library, Reply::text(200, spaced, "application/json; charset=utf-8"));
  auto answer = call("GET", library);
  // The odd spaces and the key order would be lost if the body were parsed and written out again,
  // so equality proves it was passed on untouched.
  EXPECT_EQ(answer.body, spaced);
  EXPECT_EQ(answer.content_type, "application/json; charset=utf-8");
  ASSERT_TRUE(kept(library));
  EXPECT_EQ(kept(library)->data, (Json{{"id", "L1"}, {"name", "live"}}));

  // A queued rename of something not stored yet: the network is asked, the
  // page and the mirror see the rename.
  ASSERT_TRUE(store().with([](sqlite::Connection& conn) { return conn.exec("DELETE FROM mirror_responses"); }));
  // The patch merges a new name into the data at the library's path. The mirror was emptied just
  // before, so the read cannot be served from there.
  queue_edit("rename", {journal::Patch{journal::Patch::Merge{library, std::nullopt, Json{{"name", "queued"}},
                                                             std::nullopt, std::nullopt}}});
  service().script("GET", library, Reply::text(200, spaced, "application/json"));
  answer = call("GET", library);
  // Laying a patch over means writing the body out anew: the spaces are gone and the keys come out
  // sorted, so "id" moves before "name". The meta part keeps the service's correlation id.
  EXPECT_EQ(answer.body, R"({"data":{"id":"L1","name":"queued"},"meta":{"correlationId":"c"}})");
  EXPECT_EQ(kept(library)->data, (Json{{"id", "L1"}, {"name", "queued"}}));

  // Stored and queued: the stored answer, as if live, without asking.
  const auto before = app.sent(library).size();
  answer = call("GET", library);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"data":{"id":"L1","name":"queued"},"meta":{"correlationId":"mirror"}})");
  EXPECT_TRUE(answer.headers.empty());
  EXPECT_EQ(app.sent(library).size(), before);
}

TEST_F(Proxy, LiveAnswersAreWrittenBehindTheReplyAndBeforeAnyReadOfTheMirror) {
  const auto named = [](std::string name) { return Reply::data(Json{{"id", "L1"}, {"name", std::move(name)}}); };
  // Written by themselves soon after the reply.
  limits().keep_within = 1ms;
  service().script("GET", library, named("first"));
  EXPECT_EQ(call("GET", library).status, 200);
  // Uses written() and not kept(): the flush in kept() would write the answer itself and hide
  // whether the keeper does so unaided.
  EXPECT_TRUE(test::eventually([&] {
    const auto answer = written(library);
    return answer && answer->data.value("name", "") == "first";
  }));

  // Held back for longer than any test runs: a read of the mirror for the page
  // still finds what the page was given, offline too.
  limits().keep_within = 10min;
  service().script("GET", library, named("second"));
  EXPECT_NE(call("GET", library).body.find("second"), std::string::npos);
  // The page already has "second" while the mirror still holds "first", so the offline read below
  // can succeed only if the proxy writes the waiting answer before it reads.
  EXPECT_EQ(written(library)->data.value("name", ""), "first") << "not written yet";
  state().proxy.offline = true;
  EXPECT_EQ(call("GET", library).body, R"({"data":{"id":"L1","name":"second"},"meta":{"correlationId":"mirror"}})");

  // An edit queued between the reply and the writing is laid over the answer
  // as it is written, and a read while it waits serves that.
  state().proxy.offline = false;
  service().script("GET", library, named("third"));
  EXPECT_NE(call("GET", library).body.find("third"), std::string::npos);
  // The queued tag was not there when "third" came from the service. With something queued the
  // next read is served from the mirror, which first forces the writing; the patches are looked up
  // at that moment, so the stored row has both the name and the tag.
  queue_edit("tag", {journal::Patch{journal::Patch::Merge{library, std::nullopt, Json{{"tag", "queued"}},
                                                          std::nullopt, std::nullopt}}});
  EXPECT_EQ(call("GET", library).body,
            R"({"data":{"id":"L1","name":"third","tag":"queued"},"meta":{"correlationId":"mirror"}})");
}

TEST_F(Proxy, AnswerGivenBeforeASignOutIsNotWrittenAfterTheLocalCopyIsDeleted) {
  // Holds the answer back long enough to be certain that it is still waiting when the account goes
  // away.
  limits().keep_within = 10min;
  service().script("GET", library, Reply::data(Json{{"id", "L1"}}));
  EXPECT_EQ(call("GET", library).status, 200);
  app.sign_out();
  // Deletes the local copy because no account is left. The flush after it gives the waiting answer
  // its chance to be written late, which would bring back data of an account that has signed out.
  commands::forget_local_copy_if_disconnected(state());
  state().proxy.keeper.flush();
  // Counts the rows of all studios and paths, where kept() would look at one path of one studio. A
  // failed query is an error value, which does not equal 0 either, so it cannot pass as an empty
  // table.
  const auto left = store().with([](sqlite::Connection& conn) -> sqlite::Result<std::int64_t> {
    auto query = conn.prepare("SELECT COUNT(*) FROM mirror_responses");
    if (!query) return std::unexpected(query.error());
    if (auto row = query->step(); !row) return std::unexpected(row.error());
    return query->column_int64(0);
  });
  EXPECT_EQ(left, 0);
}

TEST_F(Proxy, OfflineAndFailedReadsComeFromTheMirror) {
  keep(library, Json{{"id", "L1"}}, "2026-02-03T04:05:06.007Z");
  const std::string mirrored = R"({"data":{"id":"L1"},"meta":{"correlationId":"mirror"}})";
  const Headers marked = {{"x-quillaron-mirror", "2026-02-03T04:05:06.007Z"}};

  state().proxy.offline = true;
  auto answer = call("GET", library);
  EXPECT_EQ(answer.body, mirrored);
  EXPECT_EQ(answer.headers, marked);
  // Nothing is stored for this library, so the offline read has no fallback and ends in the
  // made-up error.
  EXPECT_EQ(call("GET", "/v1/studio/libraries/L2").body, error_body("INTERNAL_ERROR", "Offline"));
  EXPECT_EQ(sent("GET", library) + sent("GET", "/v1/studio/libraries/L2"), 0u)
      << "offline, the network is not tried";

  // A stalled service: the mirror after the read time-out, and the flag set.
  state().proxy.offline = false;
  limits().read = 200ms;
  // The service accepts the request and never finishes, so the shortened read time-out of 200 ms
  // ends it. The page still gets the stored answer with status 200; only the flag and the mark
  // show that the network failed.
  service().script("GET", library, Reply::stalled());
  answer = call("GET", library);
  EXPECT_EQ(answer.body, mirrored);
  EXPECT_EQ(answer.headers, marked);
  EXPECT_TRUE(state().proxy.offline);
  state().proxy.offline = false;
  service().script("GET", "/v1/studio/libraries/L2", Reply::stalled());
  answer = call("GET", "/v1/studio/libraries/L2");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.header("x-quillaron-offline"), "1");
  EXPECT_TRUE(state().proxy.offline);

  // A gateway error falls back too, and does not count as an answer that
  // clears the flag.
  limits().read = 20s;
  state().proxy.offline = false;
  // Each status is tried twice: with a stored answer the mirror hides the error, and without one
  // the service's own status and body pass unchanged, with no offline mark added.
  for (const int status : {502, 503, 504}) {
    SCOPED_TRACE(status);
    service().script("GET", library, Reply::error(status, "DOWN", "down"));
    EXPECT_EQ(call("GET", library).body, mirrored);
    service().script("GET", "/v1/studio/libraries/L2", Reply::error(status, "DOWN", "down"));
    const auto passed = call("GET", "/v1/studio/libraries/L2");
    EXPECT_EQ(passed.status, status);
    EXPECT_EQ(passed.body, R"({"error":{"code":"DOWN","message":"down"}})");
    EXPECT_TRUE(passed.headers.empty());
  }
  // Any other answer clears the flag.
  state().proxy.offline = false;
  // The library is still in the mirror, yet the 404 reaches the page: this is a real answer about
  // the library and must not be covered by an old copy.
  service().script("GET", library, Reply::error(404, "NOT_FOUND", "gone"));
  EXPECT_EQ(call("GET", library).status, 404);
  EXPECT_FALSE(state().proxy.offline);
}

TEST_F(Proxy, HeadAndNonJsonAnswers) {
  state().proxy.offline = false;
  service().script("HEAD", library, Reply::text(200, "", "application/json"));
  const auto head = call("HEAD", library);
  EXPECT_EQ(head.status, 200);
  EXPECT_FALSE(kept(library)) << "a HEAD is never kept";
  EXPECT_FALSE(state().proxy.offline);

  // 5 MiB, the largest file the mirror keeps: 5 * 1,048,576 bytes. The limit includes its last
  // byte, so a.png is kept and b.png, one byte longer, is not, though both reach the page whole.
  const std::string limit(5'242'880, 'p');
  service().script("GET", "/v1/studio/a.png", Reply::text(200, limit, "image/png"));
  service().script("GET", "/v1/studio/b.png", Reply::text(200, limit + "p", "image/png"));
  service().script("GET", "/v1/studio/c", Reply::text(200, "no type", ""));
  EXPECT_EQ(call("GET", "/v1/studio/a.png").body.size(), limit.size());
  EXPECT_EQ(call("GET", "/v1/studio/b.png").body.size(), limit.size() + 1);
  state().proxy.offline = true;
  const auto blob = call("GET", "/v1/studio/a.png");
  EXPECT_EQ(blob.status, 200);
  EXPECT_EQ(blob.content_type, "image/png");
  EXPECT_EQ(blob.body.size(), limit.size());
  EXPECT_TRUE(blob.headers.empty()) << "a blob carries no mirror mark";
  EXPECT_EQ(call("GET", "/v1/studio/b.png").status, 503) << "too large to keep";
}

// The API's limit holds for JSON answers only: a JSON answer one byte past it
// is cut and answered 502, and neither it nor a long file leaves the program
// thinking it is offline.
TEST_F(Proxy, OnlyJsonAnswersHaveTheApiLimitAndACutAnswerIsNoLostConnection) {
  const std::size_t limit = config::api_answer_limit;
  const std::string json_start = R"({"data":{},"meta":{"correlationId":"c"}})";
  struct Case {
    const char* name;
    std::string type;
    std::size_t size;
    bool whole;
  };
  // The sizes step over the limit by one byte on each side. What decides is the type: parameters
  // such as a charset and types ending in "+json" count as JSON, while a file of another type may
  // be far larger.
  const Case cases[] = {
      {"JSON just under the limit", "application/json", limit - 1, true},
      {"JSON at the limit", "application/json; charset=utf-8", limit, true},
      {"JSON just over the limit", "application/json", limit + 1, false},
      {"problem JSON over the limit", "application/problem+json", limit + 1, false},
      {"a file of 40 MiB", "application/octet-stream", std::size_t{40} << 20, true},
  };
  int asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state().proxy.offline = false;
    Reply reply = Reply::text(200, json_start, c.type);
    // The padding makes up the difference, so the body sent has exactly the size of the case.
    reply.padding = c.size - json_start.size();  // spaces after the value: still JSON
    service().script("GET", "/v1/studio/usage", std::move(reply));
    // A path of its own each time: no earlier answer kept in the mirror stands in.
    const auto answer = call("GET", "/v1/studio/usage?asked=" + std::to_string(++asked));
    if (c.whole) {
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body.size(), c.size);
    } else {
      EXPECT_EQ(answer.status, 502);
      EXPECT_EQ(answer.body, error_body("INTERNAL_ERROR", "Answer too large"));
      EXPECT_FALSE(answer.header("x-quillaron-offline"));
    }
    // Holds for the cut answers too. If cutting one counted as a network failure, a single
    // oversized answer would turn all later reads over to the mirror.
    EXPECT_FALSE(state().proxy.offline);
  }
  // A write's answer is held to the same rule.
  Reply reply = Reply::text(200, json_start, "application/json");
  reply.padding = limit + 1 - json_start.size();
  service().script("PATCH", "/v1/studio/usage", std::move(reply));
  // The service answered this write with 200, yet the page gets 502, because the answer could not
  // be taken in whole.
  const auto written = call("PATCH", "/v1/studio/usage", {{"content-type", "application/json"}}, "{}");
  EXPECT_EQ(written.status, 502);
  EXPECT_FALSE(state().proxy.offline);
}

TEST_F(Proxy, MirrorPrefersAnswersToBlobsAndSkipsDamagedAnswers) {
  // Blobs and JSON answers are stored apart, so one path can have both. This one is written first,
  // and the answer kept later must win without removing it.
  ASSERT_TRUE(mirror::keep_blob(store(), studio(), library, "image/png", "png bytes", "2026-01-01T00:00:00.000Z"));
  state().proxy.offline = true;
  auto answer = call("GET", library);
  EXPECT_EQ(answer.body, "png bytes");
  EXPECT_EQ(answer.content_type, "image/png");
  keep(library, Json{{"id", "L1"}});
  answer = call("GET", library);
  EXPECT_EQ(answer.body, R"({"data":{"id":"L1"},"meta":{"correlationId":"mirror"}})");
  EXPECT_TRUE(answer.header("x-quillaron-mirror"));
  // A stored answer that is not JSON counts as not stored: the blob again.
  ASSERT_TRUE(store().with([](sqlite::Connection& conn) {
    // Cuts the stored JSON off after the colon so that it cannot be parsed. The read must go on to
    // the blob and neither fail nor hand the fragment to the page.
    return conn.exec("UPDATE mirror_responses SET body = '{\"id\":' WHERE path = '/v1/studio/libraries/L1'");
  }));
  EXPECT_EQ(call("GET", library).body, "png bytes");
}

TEST_F(Proxy, MediaListIsJoinedFromStoredPagesWhileOffline) {
  const std::string first = std::string(gallery_media) + "?limit=200&status=ready";
  keep(first, Json{{"items", Json::array({{{"id", "m1"}}, {{"id", "m2"}}})}, {"nextCursor", "c-1"}},
       "2026-01-01T00:00:00.000Z");
  // The second page is stored under the path of the first with its cursor added, and this is how
  // the join finds it: page one names "c-1", this page names none and ends the list.
  keep(mirror::with_cursor(first, "c-1"), Json{{"items", Json::array({{{"id", "m3"}}})}, {"nextCursor", nullptr}});
  state().proxy.offline = true;

  // The pages were stored with limit=200 and status=ready. The request asks for another limit and
  // gives no status, so the limit is ignored and a missing status means ready.
  const auto joined = call("GET", std::string(gallery_media) + "?limit=50");
  EXPECT_EQ(joined.status, 200);
  EXPECT_EQ(joined.body,
            R"({"data":{"items":[{"id":"m1"},{"id":"m2"},{"id":"m3"}],"nextCursor":null},"meta":{"correlationId":"mirror"}})");
  // The mark carries the time of the first page, which is also the older of the two, so the list
  // does not look newer than its oldest part.
  EXPECT_EQ(joined.headers, (Headers{{"x-quillaron-mirror", "2026-01-01T00:00:00.000Z"}}));
  EXPECT_EQ(call("GET", std::string(gallery_media) + "?status=ready&x=1").body, joined.body);

  struct Case {
    const char* name;
    std::string query;
  };
  // The join serves only a request for the start of a list. Asking for a page by its cursor gets
  // nothing, and neither does a status for which no first page is stored.
  const Case nothing[] = {
      {"a later page", "?limit=50&cursor=c-1"},
      {"deleted media, none stored", "?status=deleted"},
      {"another status", "?status=draft"},
  };
  for (const auto& c : nothing) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("GET", std::string(gallery_media) + c.query).status, 503);
  }

  // A cursor that leads nowhere: nothing, not a partial list.
  keep(mirror::with_cursor(first, "c-1"), Json{{"items", Json::array({{{"id", "m3"}}})}, {"nextCursor", "c-2"}});
  EXPECT_EQ(call("GET", gallery_media).status, 503);
  // Cursors that cannot be one end the join after their page.
  for (const std::string& bad : {std::string(513, 'c'), std::string("a/b"), std::string("a+b")}) {
    keep(mirror::with_cursor(first, "c-1"), Json{{"items", Json::array({{{"id", "m3"}}})}, {"nextCursor", bad}});
    EXPECT_EQ(call("GET", gallery_media).body, joined.body) << bad.substr(0, 10);
  }
}

TEST_F(Proxy, MediaListJoinStopsAfterFiveHundredPages) {
  const std::string first = std::string(gallery_media) + "?limit=200&status=deleted";
  ASSERT_TRUE(store().with([&](sqlite::Connection& conn) -> sqlite::Result<void> {
    return store::transaction(conn, [&](sqlite::Connection& c) -> sqlite::Result<void> {
      // Stores 501 pages, 0 to 500, one more than the join reads. Each has one item with its own
      // number and names the next page as its cursor, so page 0 leads to "p1".
      for (int page = 0; page <= 500; ++page) {
        const std::string path = page == 0 ? first : mirror::with_cursor(first, "p" + std::to_string(page));
        const Json data = {{"items", Json::array({{{"n", page}}})}, {"nextCursor", "p" + std::to_string(page + 1)}};
        auto insert = c.prepare(
            "INSERT INTO mirror_responses (studio_id, path, tier, status, body, fetched_at, stale) "
            "VALUES (?1, ?2, 2, 200, ?3, 't', 0)");
        if (!insert) return std::unexpected(insert.error());
        if (auto done = insert->bind(1, studio()).bind(2, path).bind(3, json::dump(data)).run();
            !done) {
          return done;
        }
      }
      return {};
    });
  }));
  state().proxy.offline = true;
  const auto joined = call("GET", std::string(gallery_media) + "?status=deleted");
  ASSERT_EQ(joined.status, 200) << joined.body;
  const auto items = Json::parse(joined.body)["data"]["items"];
  // Pages 0 to 499 are joined, so the last item is 499. Reading on would not just add an item:
  // page 500 names "p501", which is not stored, and the whole list would be answered with 503.
  ASSERT_EQ(items.size(), 500u);
  EXPECT_EQ(items.back()["n"], 499);
}

// ---------------------------------------------------------------------------
// Images

class Images : public Proxy {
 protected:
  Images() {
    // Ties the media id m1 to the cache key key-m1. The names of cached files come from the key
    // and not from the id, so without this row the image would have no place in the cache. EXPECT
    // is used because ASSERT cannot return from a constructor.
    EXPECT_TRUE(store().with([&](sqlite::Connection& conn) {
      return conn.exec("INSERT INTO mirror_media (studio_id, source, media_id, library_id, album_id, gallery_id, kind, "
                       "status, cache_key) VALUES ('" + studio() + "', 'media', 'm1', 'L1', 'A1', 'G1', 'photo', "
                       "'ready', 'key-m1')");
    }));
  }
  std::filesystem::path cached(std::string_view tier) {
    return *media_cache::file_path(state().data_dir / "cache", tier, "key-m1");
  }
  // Sets how far images are cached and how much room they may take. The settings are stored, so
  // they hold for the requests that follow in the same test.
  void level(settings::CacheLevel level, std::uint32_t limit_gb = 20) {
    ASSERT_TRUE(settings::update(store(), [&](settings::Settings& s) -> std::expected<void, std::string> {
      s.cacheLevel = level;
      s.cacheLimitGb = limit_gb;
      return {};
    }));
  }
  // Four bytes that open a JPEG file, then filler. The length is given explicitly for the first
  // part, and the whole is 104 bytes.
  static inline const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(100, 'j');
};

TEST_F(Images, ThumbnailsAreCachedAndServedOffline) {
  service().script("GET", std::string(thumb).substr(0, std::string(thumb).find('?')),
                   Reply::text(200, jpeg, "image/jpeg"));
  const auto live = call("GET", thumb);
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, jpeg);
  // Checked without waiting: by the time the page has its answer, the file is already in the
  // cache.
  EXPECT_TRUE(std::filesystem::exists(cached("thumbs")));

  state().proxy.offline = true;
  const auto offline = call("GET", thumb);
  EXPECT_EQ(offline.status, 200);
  EXPECT_EQ(offline.body, jpeg);
  EXPECT_EQ(offline.content_type, "image/jpeg");
  EXPECT_TRUE(offline.headers.empty());
  // A miss while offline is not asked for.
  const std::string preview = std::string(thumb).replace(std::string(thumb).find("thumb"), 5, "preview");
  const auto missing = call("GET", preview);
  EXPECT_EQ(missing.status, 503);
  EXPECT_EQ(missing.header("x-quillaron-offline"), "1");
  EXPECT_EQ(app.sent(std::string(thumb).substr(0, std::string(thumb).find('?'))).size(), 1u);
}

// An original well past the API's limit reaches the page whole, and the
// program stays online.
TEST_F(Images, AnOriginalOf40MiBIsAnsweredWhole) {
  const std::string content = std::string(thumb).substr(0, std::string(thumb).find('?'));
  // The opening bytes count towards the size, so the body is exactly 40 MiB, or 41,943,040 bytes.
  const std::string big = jpeg + std::string((std::size_t{40} << 20) - jpeg.size(), 'o');
  service().script("GET", content, Reply::text(200, big, "image/jpeg"));
  const auto answer = call("GET", content + "?variant=original");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body.size(), big.size());
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 40 MiB strings on a mismatch.
  EXPECT_TRUE(answer.body == big);
  EXPECT_FALSE(state().proxy.offline);
}

TEST_F(Images, OriginalsAndPreviewsAreKeptByTheCacheSettings) {
  const std::string content = std::string(thumb).substr(0, std::string(thumb).find('?'));
  service().script("GET", content, Reply::text(200, jpeg, "image/jpeg"), dev::Repeat::always);
  const std::string original = content + "?variant=original";
  const std::string preview = content + "?variant=preview";

  // At this level the original is fetched and shown but not stored, while a preview is still kept:
  // the level governs originals, and previews depend on the room left.
  level(settings::CacheLevel::thumbs);
  EXPECT_EQ(call("GET", original).body, jpeg);
  EXPECT_FALSE(std::filesystem::exists(cached("originals"))) << "originals only at the level \"originals\"";
  EXPECT_EQ(call("GET", preview).body, jpeg);
  EXPECT_TRUE(std::filesystem::exists(cached("previews"))) << "a preview that fits is kept";

  level(settings::CacheLevel::originals);
  EXPECT_EQ(call("GET", original).body, jpeg);
  EXPECT_TRUE(std::filesystem::exists(cached("originals")));

  // Beyond the limit (a full GiB held by a file that cannot be evicted): the
  // page gets the original, the cache does not.
  std::filesystem::remove(cached("originals"));
  level(settings::CacheLevel::originals, 1);
  // A directory with something inside stands where the cached file would be, so an ordinary file
  // removal fails and its space cannot be won back. The row below gives it 1,073,741,824 bytes,
  // the whole limit of 1 GiB, which leaves no room for even a 104-byte original.
  const auto held = *media_cache::file_path(state().data_dir / "cache", "previews", "held");
  std::filesystem::create_directories(held / "inside");
  ASSERT_TRUE(store().with([](sqlite::Connection& conn) {
    return conn.exec("INSERT INTO cache_entries (tier, key, size_bytes, last_used_at) "
                     "VALUES ('previews', 'held', 1073741824, '2000-01-01T00:00:00.000Z')");
  }));
  EXPECT_EQ(call("GET", original).body, jpeg);
  EXPECT_FALSE(std::filesystem::exists(cached("originals")));

  // A transport failure of an image is "Offline" and sets the flag.
  std::filesystem::remove(cached("originals"));
  service().clear_scripts();
  // Always: the client tries a dropped kept-alive connection once more.
  service().script("GET", content, Reply::dropped(), dev::Repeat::always);
  // The original is in neither the cache nor the mirror at this point, so a dropped connection
  // leaves nothing to fall back on.
  const auto failed = call("GET", original);
  EXPECT_EQ(failed.status, 503);
  EXPECT_TRUE(state().proxy.offline);
}

}  // namespace
}  // namespace qs::proxy
