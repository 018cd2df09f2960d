/*
 * Queues writes in a temporary catalog, replays them over HTTP against a development service in
 * the test process, and checks the requests received, the state left in the operations table and
 * the stored answers marked stale. The base fixture starts the service before building the client,
 * which needs its base URL, then opens the catalog. A test queues, scripts the replies, calls
 * replay and reads back. Tests that loop over cases must clear rows and the request log between
 * rounds, because service and catalog last for the whole test. A second fixture adds a server
 * library for revision conflicts.
 */
#include "journal_replay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "devservice.h"
#include "support/store_rows.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using qs::dev::DevService;
using qs::dev::Recorded;
using qs::dev::Repeat;
using qs::dev::Reply;
using qs::journal::Json;
using qs::sqlite::Connection;
using qs::sync::SyncError;

constexpr const char* kStudio = "s1";
// The edit time lies between kBefore and kAfter, so a server copy stamped kAfter is newer than the
// edit and one stamped kBefore is older. The merge tests depend on this order.
constexpr const char* kEdited = "2024-05-01T10:00:00.000Z";
constexpr const char* kBefore = "2024-04-30T00:00:00.000Z";
constexpr const char* kAfter = "2024-05-02T00:00:00.000Z";
// Handed to replay as its start time and expected back as resolved_at in field_history, which lets
// the tests compare history rows exactly.
constexpr const char* kStarted = "2024-06-01T08:00:00.000Z";
const std::string kLibs = "/v1/studio/libraries";

// A text that does not parse records a failure without ending the test and yields a null value, so
// the caller can go on.
Json parse(std::string_view text) {
  auto value = qs::json::parse_strict(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

class JournalReplay : public ::testing::Test {
 protected:
  // The service has to run first, because the client takes its base URL. A failed ASSERT here
  // keeps the test body from running on empty members.
  void SetUp() override {
    auto started = DevService::start(0);
    ASSERT_TRUE(started) << started.error();
    service_ = std::move(*started);
    api_.emplace(qs::sync::Api{service_->base_url(), "tok-r", qs::http::Client("QuillaronStudioDesktop/test")});
    auto opened = qs::store::Store::open(dir_ / "catalog.sqlite");
    ASSERT_TRUE(opened) << opened.error();
    store_.emplace(std::move(*opened));
  }

  qs::store::Store& store() { return *store_; }
  const qs::sync::Api& api() { return *api_; }
  DevService& service() { return *service_; }

  // The default token has no stop source behind it, so a replay started without an argument cannot
  // be stopped from outside.
  std::expected<void, SyncError> replay(std::stop_token stop = {}) {
    return qs::journal::replay(api(), store(), kStudio, kStarted, stop);
  }

  // Queues an unheld write (anything but a creation) the way the journal endpoint does.
  void queue(const std::string& method, const std::string& target, const std::string& key, const std::string& body,
             Json meta = Json::object(), const std::string& patches = "[]", const char* edited = kEdited,
             const std::string& studio = kStudio) {
    // Patches are given as text and pass through the strict reader, so a misspelt patch fails here
    // and queues nothing. ASSERT_TRUE leaves this helper only; the test body still runs on.
    auto read = qs::journal::read_patches(patches);
    ASSERT_TRUE(read) << patches;
    auto written = qs::journal::enqueue(store(), studio, {method, target, key, body, std::move(meta)}, *read, edited);
    ASSERT_TRUE(written) << written.error();
  }

  // Accepts several statements in one text, which reset and the tests with their own SQL rely on.
  void exec(const std::string& sql) {
    auto done = store_->with([&](Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(done) << done.error() << "\n" << sql;
  }

  std::vector<std::string> texts(const std::string& sql) { return qs::test::column_texts(*store_, sql); }

  // "state/attempts/last_error" of the operation with that key, "-" when it is gone.
  std::string row(const std::string& key) {
    // COALESCE is needed because joining NULL with || makes the whole text NULL in SQLite. An
    // untried write reads "pending/0/-", a refused one for example "failed/1/gone". The key is
    // pasted into the SQL, so test keys must hold no quote.
    auto found = texts("SELECT state || '/' || attempts || '/' || COALESCE(last_error, '-') FROM operations "
                       "WHERE operation_key = '" + key + "'");
    return found.empty() ? "-" : found.front();
  }

  // A fresh stored answer.
  void put_answer(const std::string& path, const std::string& studio = kStudio) {
    exec("INSERT INTO mirror_responses (studio_id, path, tier, status, body, fetched_at, stale) VALUES ('" + studio +
         "', '" + path + "', 0, 200, '{}', '2020-01-01T00:00:00.000Z', 0)");
  }

  // SQLite's default order compares bytes, so capitals sort before small letters and a path sorts
  // before the same path with a query. Expected lists follow that order.
  std::vector<std::string> stale_paths(const std::string& studio = kStudio) {
    return texts("SELECT path FROM mirror_responses WHERE stale = 1 AND studio_id = '" + studio + "' ORDER BY path");
  }

  // "METHOD target" of every request the service saw, in order.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const Recorded& r : service_->requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  std::vector<Json> bodies_of(const std::string& method) {
    std::vector<Json> out;
    for (const Recorded& r : service_->requests()) {
      // A request without a body becomes null instead of failing the strict parse, so it still
      // counts. That is how the number of GETs is taken from the size of this list.
      if (r.method == method) out.push_back(r.body.empty() ? Json() : parse(r.body));
    }
    return out;
  }

  // The lost value is stored as JSON text, so a string keeps its quotes: library|L1|name|"My
  // name"|local|2024-06-01T08:00:00.000Z.
  std::vector<std::string> history() {
    return texts("SELECT entity || '|' || entity_id || '|' || field || '|' || lost_value || '|' || lost_side || '|' || "
                 "resolved_at FROM field_history ORDER BY id");
  }

  // The ASSERT must come before error() is read, since an expected that holds a value has no error
  // to give. In the other branch the streamed message is evaluated only when the check fails, so
  // error() is valid there too.
  static void expect_outcome(const std::expected<void, SyncError>& replayed, std::optional<SyncError> error,
                             const char* name) {
    if (error) {
      ASSERT_FALSE(replayed) << name;
      EXPECT_EQ(replayed.error(), *error) << name;
    } else {
      EXPECT_TRUE(replayed) << name << ": " << qs::sync::word(replayed.error());
    }
  }

  // Puts the test back to an empty queue between table cases. Stored answers stay and just lose
  // their stale mark. Scripts go as well, because a reply left over from one case would answer the
  // next.
  void reset() {
    exec("DELETE FROM operations; DELETE FROM field_history; UPDATE mirror_responses SET stale = 0;");
    service_->clear_scripts();
    service_->clear_requests();
  }

  // Members are destroyed in reverse order, so the store closes its database before the directory
  // that holds it goes.
  qs::test::TempDir dir_;
  std::unique_ptr<DevService> service_;
  std::optional<qs::sync::Api> api_;
  std::optional<qs::store::Store> store_;
};

// ---------------------------------------------------------------------------
// One send and its answer

TEST_F(JournalReplay, EachAnswerSettlesTheOperationOrEndsTheReplay) {
  // Three outcomes are told apart. A success deletes the row. A refusal keeps it as failed with
  // one attempt and a reason, and the replay itself still succeeds. An answer that says nothing
  // about this write leaves it pending with no attempt counted and ends the replay with an error.
  struct Case {
    const char* name;
    Reply reply;
    std::string row;                 // after the replay
    std::optional<SyncError> error;  // of the replay
  };
  const Case cases[] = {
      {"204", Reply::text(204, ""), "-", {}},
      {"200", Reply::data(Json{{"id", "X"}}), "-", {}},
      {"400", Reply::error(400, "VALIDATION", "no"), "failed/1/invalid", {}},
      {"422", Reply::error(422, "VALIDATION", "no"), "failed/1/invalid", {}},
      {"403", Reply::error(403, "FORBIDDEN", "no"), "failed/1/forbidden", {}},
      {"404", Reply::error(404, "NOT_FOUND", "no"), "failed/1/gone", {}},
      {"410 is not gone", Reply::error(410, "GONE", "no"), "failed/1/refused", {}},
      {"418", Reply::error(418, "TEAPOT", "no"), "failed/1/refused", {}},
      {"302 without a place", Reply::text(302, ""), "failed/1/refused", {}},
      // A write is never re-sent to another address.
      {"303 with a place", Reply::redirect(303, "/v1/studio/elsewhere"), "failed/1/refused", {}},
      {"307 with a place", Reply::redirect(307, "/v1/studio/elsewhere"), "failed/1/refused", {}},
      {"308 to another host", Reply::redirect(308, "http://localhost:1/v1/studio/libraries/X"), "failed/1/refused",
       {}},
      {"409 not JSON", Reply::text(409, "conflict"), "failed/1/refused", {}},
      {"409 another code", Reply::error(409, "DUPLICATE", "no"), "failed/1/refused", {}},
      {"401", Reply::error(401, "UNAUTHENTICATED", "no"), "pending/0/-", SyncError::rejected},
      {"426", Reply::error(426, "UPGRADE", "no"), "pending/0/-", SyncError::upgrade_required},
      {"429", Reply::error(429, "SLOW", "no"), "pending/0/-", SyncError::rate_limited},
      {"500", Reply::error(500, "OOPS", "no"), "pending/0/-", SyncError::server},
      {"599", Reply::text(599, ""), "pending/0/-", SyncError::server},
      {"no answer", Reply::dropped(), "pending/0/-", SyncError::network},
  };
  const std::string target = kLibs + "/X";
  // The list answer is stored too but is not named by the patch, so it must stay fresh in every
  // case, even when the library's own answer turns stale.
  put_answer(target);
  put_answer(kLibs);
  for (const auto& c : cases) {
    reset();
    queue("PATCH", target, "k", R"({"name":"N"})", Json::object(),
          R"([{"kind":"merge","path":")" + target + R"(","fields":{"name":"N"}}])");
    // Always: libcurl asks again once when a reused connection drops.
    service().script("PATCH", target, c.reply, Repeat::always);
    expect_outcome(replay(), c.error, c.name);
    EXPECT_EQ(row("k"), c.row) << c.name;
    // Only a refusal sends the touched answer back to be fetched again.
    const bool refused = c.row.starts_with("failed");
    EXPECT_EQ(stale_paths(), refused ? std::vector<std::string>{target} : std::vector<std::string>{}) << c.name;
    // The dropped connection is left out because the HTTP library may repeat the request by
    // itself, so the number of recorded requests is not fixed there.
    if (!c.error || *c.error != SyncError::network) {
      EXPECT_EQ(sent(), std::vector<std::string>{"PATCH " + target}) << c.name;
    }
  }
}

TEST_F(JournalReplay, SendsTheStoredWriteWithTheTokenAndABodyOnlyWhenThereIsOne) {
  queue("PATCH", kLibs + "/a b", "k1", R"({"name":"N"})");
  queue("DELETE", kLibs + "/Z", "k2", "");
  // Any method under the prefix succeeds, so one script serves both the PATCH and the DELETE.
  service().script_prefix("*", kLibs, Reply::text(204, ""), Repeat::always);
  ASSERT_TRUE(replay());
  const auto requests = service().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PATCH");
  // The target was stored with a plain space; it is percent-encoded when the request is made, not
  // when it is queued.
  EXPECT_EQ(requests[0].target, kLibs + "/a%20b");
  EXPECT_EQ(requests[0].body, R"({"name":"N"})");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[1].header("content-type"), std::nullopt);
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("authorization"), "Bearer tok-r");
    EXPECT_EQ(r.header("x-quillaron-client"), "desktop");
  }
  EXPECT_TRUE(texts("SELECT seq FROM operations").empty());
}

// Order in the queue must hold across a server failure: B could have succeeded, but sending it
// before A would reorder the writes. Both rows stay untouched, so the next pass sends A and then
// B.
TEST_F(JournalReplay, A503StopsTheReplayAndNothingAfterItIsSent) {
  queue("PATCH", kLibs + "/A", "first", R"({"name":"A"})");
  queue("PATCH", kLibs + "/B", "second", R"({"name":"B"})");
  service().script("PATCH", kLibs + "/A", Reply::error(503, "DOWN", "later"), Repeat::always);
  service().script("PATCH", kLibs + "/B", Reply::text(204, ""), Repeat::always);

  const auto replayed = replay();
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error(), SyncError::server);
  EXPECT_EQ(sent(), std::vector<std::string>{"PATCH " + kLibs + "/A"});
  EXPECT_EQ(row("first"), "pending/0/-");
  EXPECT_EQ(row("second"), "pending/0/-");

  // The next pass starts again with the oldest.
  service().clear_scripts();
  service().clear_requests();
  service().script_prefix("PATCH", kLibs, Reply::text(204, ""), Repeat::always);
  ASSERT_TRUE(replay());
  EXPECT_EQ(sent(), (std::vector<std::string>{"PATCH " + kLibs + "/A", "PATCH " + kLibs + "/B"}));
  EXPECT_TRUE(texts("SELECT seq FROM operations").empty());
}

TEST_F(JournalReplay, HeldOperationsAreNeverSent) {
  const std::string root = kLibs + "/NEW";
  // A POST to the libraries collection is a creation, and creations are queued held. entityId
  // makes /v1/studio/libraries/NEW a local root, so the PATCH below that path is held with it,
  // while the one for OLD is free.
  auto created = qs::journal::enqueue(store(), kStudio, {"POST", kLibs, "create", R"({"name":"New"})", {{"entityId", "NEW"}}},
                                      {}, kEdited);
  ASSERT_TRUE(created) << created.error();
  queue("PATCH", root, "inside", R"({"name":"Newer"})");  // held: under the local root
  queue("PATCH", kLibs + "/OLD", "outside", R"({"name":"Old"})");
  // Every request would succeed, so a held write sent by mistake would show twice: in the request
  // log and as a missing row.
  service().script_prefix("*", kLibs, Reply::text(204, ""), Repeat::always);

  ASSERT_TRUE(replay());
  EXPECT_EQ(sent(), std::vector<std::string>{"PATCH " + kLibs + "/OLD"});
  EXPECT_EQ(row("create"), "pending/0/-");
  EXPECT_EQ(row("inside"), "pending/0/-");
  EXPECT_EQ(row("outside"), "-");
}

TEST_F(JournalReplay, AMethodThatIsNoHttpMethodEndsTheReplayLocally) {
  queue("PATCH", kLibs + "/A", "k", "{}");
  // The method is changed in the table after queuing. A space cannot stand in an HTTP method, so
  // no request can be built: the replay ends with a local error, and the row stays pending because
  // the server never judged it.
  exec("UPDATE operations SET method = 'PA TCH'");
  const auto replayed = replay();
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error(), SyncError::local);
  EXPECT_TRUE(service().requests().empty());
  EXPECT_EQ(row("k"), "pending/0/-");
}

TEST_F(JournalReplay, AStopEndsAWaitingSendAsNoAnswer) {
  queue("PATCH", kLibs + "/A", "k", "{}");
  service().script("PATCH", kLibs + "/A", Reply::stalled());
  // The stop source is declared before the future on purpose. If an ASSERT leaves the test early,
  // the future is destroyed first and waits for its thread, which still refers to the source.
  std::stop_source stop;
  auto replayed = std::async(std::launch::async, [&] { return replay(stop.get_token()); });
  // The stop has to arrive while the send is waiting for its answer. Waiting until the service has
  // recorded the PATCH makes sure of that; stopping earlier would test a replay that has not sent
  // anything.
  ASSERT_TRUE(service().wait_for_request([](const Recorded& r) { return r.method == "PATCH"; }, 10s));
  stop.request_stop();
  ASSERT_EQ(replayed.wait_for(30s), std::future_status::ready);
  const auto result = replayed.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), SyncError::network);
  EXPECT_EQ(row("k"), "pending/0/-");
}

// ---------------------------------------------------------------------------
// Refusals and the answers they touched

TEST_F(JournalReplay, A404FailsGoneAndMarksTheTouchedAnswersByExactPath) {
  // The touched library has "_" in its id: as a LIKE pattern it would also
  // take "axB", and LIKE ignores case.
  const std::string target = kLibs + "/a_B";
  // Touched paths are the library and the list. Each takes its own stored answer and those that
  // differ by a query, such as ?archived=include or ?cursor=2. Paths below it, longer ids and
  // other spellings of the id stay fresh.
  for (const std::string& path : {target, target + "?archived=include", target + "/albums", kLibs + "/axB?x=1",
                                  kLibs + "/a_b?x=1", kLibs + "/a_B2", kLibs, kLibs + "?cursor=2"}) {
    put_answer(path);
  }
  // The same path stored for another studio shows that marking stays within the studio being
  // replayed.
  put_answer(target, "s2");
  queue("PATCH", target, "k", R"({"name":"N"})", {{"entity", "library"}},
        R"([{"kind":"merge","path":")" + target + R"(","fields":{"name":"N"}},)"
        R"({"kind":"merge","path":")" + kLibs + R"(","id":"a_B","fields":{"name":"N"}}])");

  ASSERT_TRUE(replay());  // the model has no such library
  EXPECT_EQ(sent(), std::vector<std::string>{"PATCH " + target});
  EXPECT_EQ(row("k"), "failed/1/gone");
  EXPECT_EQ(stale_paths(), (std::vector<std::string>{kLibs, kLibs + "/a_B", kLibs + "/a_B?archived=include",
                                                     kLibs + "?cursor=2"}));
  EXPECT_TRUE(stale_paths("s2").empty());
  auto failed = qs::journal::failed(store());
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->size(), 1u);
  EXPECT_EQ(failed->front().error, "gone");
  EXPECT_EQ(qs::journal::pending(store(), kStudio), 0);
}

// ---------------------------------------------------------------------------
// Conflicts merged against the development service's own library

class JournalMerge : public JournalReplay {
 protected:
  // The base fixture has to run first, since it starts the service this model belongs to. L1
  // stands at revision 2 and was updated after kEdited, so a write expecting revision 1 conflicts
  // and the server counts as newer by default.
  void SetUp() override {
    JournalReplay::SetUp();
    service().with_model([](qs::dev::Model& m) {
      m.libraries.push_back({{"id", "L1"},
                             {"name", "Server name"},
                             {"description", "Old description"},
                             {"price", 1.0},
                             {"archived", false},
                             {"revision", 2},
                             {"updatedAt", kAfter}});
    });
  }

  // Copies the library out inside the model callback, so the result stays valid after the model
  // changes. A missing library gives null.
  Json library() {
    return service().with_model([](qs::dev::Model& m) {
      for (const Json& l : m.libraries) {
        if (l["id"] == "L1") return l;
      }
      return Json();
    });
  }

  // base holds the field values the edit started from; comparing them with the fresh copy shows
  // what changed on the server. revisionFrom tells the replay where to read that copy after a
  // conflict.
  Json meta(Json base) {
    return {{"entity", "library"}, {"entityId", "L1"}, {"base", std::move(base)},
            {"revisionFrom", {{"path", kLibs + "/L1"}}}};
  }
};

// Expecting revision 1 against 2 gives a conflict, and the copy is read. The name moved from "Old
// name" to "Server name" and the server is newer, so the local name is dropped and recorded. The
// description still equals its base, so it goes out again with revision 2 and the key k1:r1, which
// lifts the server to revision 3.
TEST_F(JournalMerge, AFieldChangedOnANewerServerCopyIsDroppedAndTheRestSentAgain) {
  queue("PATCH", kLibs + "/L1", "k1",
        R"({"description":"Mine","expectedRevision":1,"name":"My name","operationKey":"k1"})",
        meta({{"description", "Old description"}, {"name", "Old name"}}));

  ASSERT_TRUE(replay());
  EXPECT_EQ(sent(), (std::vector<std::string>{"PATCH " + kLibs + "/L1", "GET " + kLibs + "/L1",
                                              "PATCH " + kLibs + "/L1"}));
  const auto patches = bodies_of("PATCH");
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[1], parse(R"({"description":"Mine","expectedRevision":2,"operationKey":"k1:r1"})"));
  EXPECT_EQ(service().requests().back().body,
            R"({"description":"Mine","expectedRevision":2,"operationKey":"k1:r1"})");  // compact, keys sorted
  EXPECT_EQ(history(), std::vector<std::string>{"library|L1|name|\"My name\"|local|" + std::string(kStarted)});
  EXPECT_EQ(row("k1"), "-");
  EXPECT_EQ(library()["description"], "Mine");
  EXPECT_EQ(library()["name"], "Server name");
  EXPECT_EQ(library()["revision"], 3);
}

// Once the name is dropped no edited field is left, so the operation is finished without a second
// PATCH. The server stays at revision 2, and the lost name is still recorded.
TEST_F(JournalMerge, WhenOnlyTheChangedFieldWasEditedNothingIsSentAgain) {
  queue("PATCH", kLibs + "/L1", "k1", R"({"expectedRevision":1,"name":"My name","operationKey":"k1"})",
        meta({{"name", "Old name"}}));

  ASSERT_TRUE(replay());
  EXPECT_EQ(sent(), (std::vector<std::string>{"PATCH " + kLibs + "/L1", "GET " + kLibs + "/L1"}));
  EXPECT_EQ(history(), std::vector<std::string>{"library|L1|name|\"My name\"|local|" + std::string(kStarted)});
  EXPECT_EQ(row("k1"), "-");
  EXPECT_EQ(library()["revision"], 2);
  EXPECT_EQ(library()["name"], "Server name");
}

// The edit time equals the server's updatedAt. The tie goes to the edit, so the local name is sent
// again and the server's name is the value recorded as lost.
TEST_F(JournalMerge, AnEditAsRecentAsTheServerCopyKeepsItsValue) {
  queue("PATCH", kLibs + "/L1", "k1", R"({"expectedRevision":1,"name":"My name","operationKey":"k1"})",
        meta({{"name", "Old name"}}), "[]", kAfter);

  ASSERT_TRUE(replay());
  EXPECT_EQ(bodies_of("PATCH").back(), parse(R"({"expectedRevision":2,"name":"My name","operationKey":"k1:r1"})"));
  EXPECT_EQ(history(), std::vector<std::string>{"library|L1|name|\"Server name\"|server|" + std::string(kStarted)});
  EXPECT_EQ(row("k1"), "-");
  EXPECT_EQ(library()["name"], "My name");
}

TEST_F(JournalMerge, ValuesCompareByTypeAndValue) {
  // The server holds 1.0, the edit started from 1: a change, so the newer
  // server copy wins; the description equals the server's and stays quietly.
  queue("PATCH", kLibs + "/L1", "k1",
        R"({"description":"Old description","expectedRevision":1,"operationKey":"k1","price":2})",
        meta({{"description", "Older"}, {"price", 1}}));

  ASSERT_TRUE(replay());
  // There is one history row, for the price. The description also moved away from its base, but
  // both sides now hold the same text, so nothing was lost.
  EXPECT_EQ(history(), std::vector<std::string>{"library|L1|price|2|local|" + std::string(kStarted)});
  EXPECT_EQ(bodies_of("PATCH").back(),
            parse(R"({"description":"Old description","expectedRevision":2,"operationKey":"k1:r1"})"));
}

// Five libraries with two to a page put lib-5 on the third page. The replay keeps the given query
// and adds each nextCursor to it, 2 and then 4, until the item with the wanted id turns up with
// revision 4.
TEST_F(JournalMerge, ARevisionOnPageThreeIsReachedByFollowingNextCursor) {
  service().with_model([](qs::dev::Model& m) {
    m.libraries.clear();
    for (int i = 1; i <= 5; ++i) {
      m.libraries.push_back({{"id", "lib-" + std::to_string(i)}, {"name", "L"}, {"archived", false},
                             {"revision", 4}, {"updatedAt", kBefore}});
    }
  });
  queue("PATCH", kLibs + "/lib-5", "k1", R"({"expectedRevision":3,"name":"Mine","operationKey":"k1"})",
        {{"revisionFrom", {{"path", kLibs + "?limit=2"}, {"id", "lib-5"}}}});

  ASSERT_TRUE(replay());
  EXPECT_EQ(sent(), (std::vector<std::string>{"PATCH " + kLibs + "/lib-5", "GET " + kLibs + "?limit=2",
                                              "GET " + kLibs + "?limit=2&cursor=2",
                                              "GET " + kLibs + "?limit=2&cursor=4", "PATCH " + kLibs + "/lib-5"}));
  EXPECT_EQ(bodies_of("PATCH").back(), parse(R"({"expectedRevision":4,"name":"Mine","operationKey":"k1:r1"})"));
  EXPECT_EQ(row("k1"), "-");
}

TEST_F(JournalMerge, TheFourthConflictFailsSuperseded) {
  // Every send conflicts; the server's copy moves on each time it is read.
  const std::string target = kLibs + "/L4";
  service().script("PATCH", target, Reply::error(409, "CONFLICT", "changed"), Repeat::always);
  // The service keeps the handler after this scope ends, so the counter is shared by value. It is
  // atomic because the handler may run on a thread of the service.
  auto reads = std::make_shared<std::atomic<int>>(0);
  service().on("GET", target, [reads](const Recorded&) {
    return Reply::data({{"id", "L4"}, {"name", "S"}, {"revision", 7 + reads->fetch_add(1)}, {"updatedAt", kBefore}});
  });
  queue("PATCH", target, "k4", R"({"expectedRevision":6,"name":"Mine","operationKey":"k4"})",
        {{"base", {{"name", "B"}}}, {"revisionFrom", {{"path", target}}}});

  ASSERT_TRUE(replay());
  std::vector<std::string> keys;
  std::vector<std::int64_t> revisions;
  for (const Json& body : bodies_of("PATCH")) {
    keys.push_back(body["operationKey"]);
    revisions.push_back(body["expectedRevision"]);
  }
  // Three resends are allowed. Each takes the revision just read, 7, 8 and 9, and a key built from
  // the first one, not from the previous resend. The fourth conflict fails the write without
  // another read, hence three GETs.
  EXPECT_EQ(keys, (std::vector<std::string>{"k4", "k4:r1", "k4:r2", "k4:r3"}));
  EXPECT_EQ(revisions, (std::vector<std::int64_t>{6, 7, 8, 9}));
  EXPECT_EQ(bodies_of("GET").size(), 3u);
  EXPECT_EQ(row("k4"), "failed/1/superseded");
}

// ---------------------------------------------------------------------------
// Conflicts against scripted copies

TEST_F(JournalReplay, ConflictResolutionsByMethodMetaAndCopy) {
  // The copy has a path of its own, so a GET there can be told from the write's target and
  // scripted separately.
  const std::string target = kLibs + "/T";
  const std::string copy_path = kLibs + "/T/copy";
  const Json from = {{"path", copy_path}};
  // resent is set for the cases that expect a second send; without it exactly one is expected.
  // gets is 0 where the stored body or meta already rules out a merge, so no copy may be asked
  // for.
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    Json meta;
    std::optional<Reply> copy;  // the answer at copy_path
    std::string row;
    std::optional<Json> resent = std::nullopt;  // the body of the second send
    std::optional<SyncError> error = std::nullopt;
    std::size_t gets = 1;
  };
  const Json newer = {{"id", "T"}, {"revision", 5}, {"updatedAt", kAfter}};
  const Json older = {{"id", "T"}, {"revision", 5}, {"updatedAt", kBefore}};
  // A resend needs an object body, a usable revisionFrom and a whole-number revision that differs
  // from the expected one. With a newer server, a DELETE gives way as superseded, while the POST
  // that names its revision field goes out again with 9. A copy that is refused fails the write as
  // gone; a 503 or 401 on the copy ends the replay and leaves the row pending.
  const Case cases[] = {
      {"DELETE of an object, server newer, no field", "DELETE", R"({"operationKey":"k"})", {{"revisionFrom", from}},
       Reply::data(newer), "failed/1/superseded"},
      {"DELETE of an object, server older", "DELETE", R"({"operationKey":"k"})", {{"revisionFrom", from}},
       Reply::data(older), "-", parse(R"({"expectedRevision":5,"operationKey":"k:r1"})")},
      {"an unreadable server time counts as newer", "DELETE", "{}", {{"revisionFrom", from}},
       Reply::data({{"revision", 5}, {"updatedAt", "yesterday"}}), "failed/1/superseded"},
      {"DELETE without a body", "DELETE", "", {{"revisionFrom", from}}, Reply::data(newer), "failed/1/refused",
       {}, {}, 0},
      {"a body that is not an object", "PUT", "[1]", {{"revisionFrom", from}}, Reply::data(older),
       "failed/1/refused", {}, {}, 0},
      {"POST naming its revision field is sent again though the server is newer", "POST",
       R"({"expectedRevision":1,"operationKey":"k"})",
       {{"revisionFrom", {{"path", copy_path}, {"field", "galleryRevision"}}}},
       Reply::data({{"galleryRevision", 9}, {"revision", 5}, {"updatedAt", kAfter}}), "-",
       parse(R"({"expectedRevision":9,"operationKey":"k:r1"})")},
      {"a PATCH without base is merged as a whole", "PATCH", R"({"name":"x"})", {{"revisionFrom", from}},
       Reply::data(older), "-", parse(R"({"expectedRevision":5,"name":"x","operationKey":"k:r1"})")},
      {"no revisionFrom", "PUT", "{}", Json::object(), std::nullopt, "failed/1/refused", {}, {}, 0},
      {"revision missing", "PUT", "{}", {{"revisionFrom", from}}, Reply::data({{"updatedAt", kBefore}}),
       "failed/1/refused"},
      {"revision a fraction", "PUT", "{}", {{"revisionFrom", from}},
       Reply::data({{"revision", 5.5}, {"updatedAt", kBefore}}), "failed/1/refused"},
      {"revision a text", "PUT", "{}", {{"revisionFrom", from}},
       Reply::data({{"revision", "5"}, {"updatedAt", kBefore}}), "failed/1/refused"},
      {"the expected revision is already the server's", "PUT", R"({"expectedRevision":5})", {{"revisionFrom", from}},
       Reply::data(older), "failed/1/refused"},
      {"the copy is 404", "PUT", "{}", {{"revisionFrom", from}}, Reply::error(404, "NOT_FOUND", "no"),
       "failed/1/gone"},
      {"the copy is 403", "PUT", "{}", {{"revisionFrom", from}}, Reply::error(403, "FORBIDDEN", "no"),
       "failed/1/gone"},
      {"revisionFrom without a text path", "PUT", "{}", {{"revisionFrom", {{"path", 5}}}}, std::nullopt,
       "failed/1/gone", {}, {}, 0},
      {"the copy answers 503", "PUT", "{}", {{"revisionFrom", from}}, Reply::error(503, "DOWN", "no"), "pending/0/-",
       {}, SyncError::server},
      {"the copy answers 401", "PUT", "{}", {{"revisionFrom", from}}, Reply::error(401, "NO", "no"), "pending/0/-",
       {}, SyncError::rejected},
  };
  for (const auto& c : cases) {
    reset();
    queue(c.method, target, "k", c.body, c.meta);
    // Replies for one target are used in the order they were scripted: the first send meets the
    // conflict, and a second, if there is one, succeeds. An unused 204 is cleared by the next
    // reset.
    service().script(c.method, target, Reply::error(409, "CONFLICT", "changed"));
    service().script(c.method, target, Reply::text(204, ""));
    if (c.copy) service().script("GET", copy_path, *c.copy, Repeat::always);

    expect_outcome(replay(), c.error, c.name);
    EXPECT_EQ(row("k"), c.row) << c.name;
    EXPECT_EQ(bodies_of("GET").size(), c.gets) << c.name;
    const auto sends = bodies_of(c.method);
    if (c.resent) {
      ASSERT_EQ(sends.size(), 2u) << c.name;
      EXPECT_EQ(sends[1], *c.resent) << c.name;
    } else {
      EXPECT_EQ(sends.size(), 1u) << c.name;
    }
  }
}

TEST_F(JournalReplay, TheFreshCopyIsAskedOnlyOfTheServicesApi) {
  const std::string target = kLibs + "/T";
  struct Case {
    const char* name;
    Json from;
    std::size_t gets;
  };
  // These GET scripts are set once and serve every round below. The /v2 answer holds a valid
  // revision, so a replay that went there would resolve the conflict and the case would fail.
  service().script("GET", "/v1/studio/bad-cursor",
                   Reply::data({{"items", Json::array({{{"id", "other"}}})}, {"nextCursor", "a/b"}}), Repeat::always);
  service().script("GET", "/v1/studio/same-cursor",
                   Reply::data({{"items", Json::array()}, {"nextCursor", ""}}), Repeat::always);
  service().script("GET", "/v1/studio/no-cursor", Reply::data({{"items", Json::array()}}), Repeat::always);
  service().script_prefix("GET", "/v2", Reply::data({{"revision", 1}}), Repeat::always);
  // The first four paths are rejected before any request. The others start reading pages and stop:
  // at a cursor that is not plain, at one that repeats the page just read, or when there is no
  // next page. All end as gone.
  const Case cases[] = {
      {"another API version", {{"path", "/v2/studio/libraries/T"}}, 0},
      {"another host", {{"path", "https://elsewhere.example/v1/studio/libraries/T"}}, 0},
      {"no leading slash", {{"path", "v1/studio/libraries/T"}}, 0},
      {"a protocol-relative path", {{"path", "//elsewhere.example/v1/x"}}, 0},
      {"a cursor with a slash", {{"path", "/v1/studio/bad-cursor"}, {"id", "T"}}, 1},
      {"a cursor that does not move on", {{"path", "/v1/studio/same-cursor"}, {"id", "T"}}, 2},
      {"no next page", {{"path", "/v1/studio/no-cursor"}, {"id", "T"}}, 1},
  };
  for (const auto& c : cases) {
    // Cleared by hand rather than with reset, which would also remove the GET scripts above. The
    // PUT script is used up by the one send of each round.
    exec("DELETE FROM operations");
    service().clear_requests();
    queue("PUT", target, "k", "{}", {{"revisionFrom", c.from}});
    service().script("PUT", target, Reply::error(409, "CONFLICT", "changed"));
    ASSERT_TRUE(replay()) << c.name;
    EXPECT_EQ(row("k"), "failed/1/gone") << c.name;
    EXPECT_EQ(bodies_of("GET").size(), c.gets) << c.name;
    // Checks the prefix at position 0 on every recorded request, so a call that strayed to another
    // API version is caught even if the counts happen to agree.
    for (const Recorded& r : service().requests()) EXPECT_EQ(r.path.rfind("/v1/", 0), 0u) << c.name;
  }
}

}  // namespace
