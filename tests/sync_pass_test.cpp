/*
 * Runs whole sync passes against a scripted service in the same process, then checks which
 * requests it received and what the store holds. A pass has a fixed order that the tests rely on:
 * queued local operations are sent, the change feed is read page by page and applied to the
 * mirror, stale paths are fetched again, and media files are put in the cache. An operation or
 * feed page that fails ends the pass early, while a failed path lets its batch finish first. The
 * store outlives a pass, so a second pass in the same test goes on where the first stopped.
 * Clearing the request log in between limits the counts to the later pass.
 */
#include "sync_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "cache.h"
#include "generated.h"
#include "journal.h"
#include "media_cache.h"
#include "mirror.h"
#include "settings.h"
#include "support/store_rows.h"
#include "support/sync_app.h"

namespace {

using namespace std::chrono_literals;
using qs::dev::Recorded;
using qs::dev::Repeat;
using qs::dev::Reply;
using qs::json::Json;
using qs::sync::SyncError;
using Tier = qs::sync_map::Tier;

// GoogleTest builds a new fixture for each test, so every test has its own service, store and
// folder. Tests that shape the service first or need one app per case use plain TEST and build a
// SyncApp themselves.
class SyncPass : public ::testing::Test {
 protected:
  qs::store::Store& store() { return app.state->store; }
  const std::string& studio() { return app.studio_id; }
  qs::sync::Api api() { return {app.service->base_url(), "tok", qs::http::Client("QuillaronStudioDesktop/test")}; }

  // There are three outcomes: an error, success with the measured clock offset in milliseconds,
  // and success without one. ASSERT_TRUE(pass()) therefore checks only that the pass succeeded and
  // says nothing about the offset.
  std::expected<std::optional<std::int64_t>, SyncError> pass() {
    return qs::sync::sync_studio(api(), store(), studio(), app.dir.path(), app.workers, app.state->proxy.keeper);
  }

  // A studio already mirrored: a cursor at 0 and nothing stale.
  void settle() {
    // begin_full puts the studio's paths in the mirror as stale, and the update below turns them
    // fresh although nothing was fetched. The rows stay, so a test can make one stale again by its
    // path. A failed assertion leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(qs::mirror::begin_full(store(), studio(), 0));
    run_sql("UPDATE mirror_responses SET stale = 0");
  }
  void run_sql(const std::string& sql) {
    auto done = store().with([&](qs::store::Connection& conn) { return conn.exec(sql); });
    ASSERT_TRUE(done) << done.error();
  }
  // A path added here is stale and has no status until a fetch is answered.
  void add_stale(const std::vector<std::string>& paths, Tier tier) {
    std::vector<qs::sync_map::Route> routes;
    for (const auto& path : paths) routes.push_back({path, tier});
    auto done = store().with(
        [&](qs::store::Connection& conn) { return qs::mirror::add_paths(conn, studio(), routes); });
    ASSERT_TRUE(done) << done.error();
  }
  // The limit is far above what a test adds, so the size of the result is the full count. The
  // paths come back sorted, which the tests that look at the front or compare whole lists depend
  // on.
  std::vector<std::string> stale(Tier tier) {
    return qs::mirror::next_stale(store(), studio(), tier, 1'000'000).value();
  }
  // No value means that the path was never answered, whether its row has no status yet or doesn't
  // exist. A test that must tell the two apart looks at stale() as well.
  std::optional<int> status_of(const std::string& path) {
    return store()
        .with([&](qs::store::Connection& conn) -> qs::sqlite::Result<std::optional<int>> {
          auto query = conn.prepare("SELECT status FROM mirror_responses WHERE studio_id = ?1 AND path = ?2");
          if (!query) return std::unexpected(query.error());
          query->bind(1, studio()).bind(2, path);
          auto row = query->step();
          if (!row) return std::unexpected(row.error());
          // The row is checked first because a column can be read only after step() has produced
          // one.
          if (!*row || query->column_is_null(0)) return std::optional<int>();
          return std::optional<int>(static_cast<int>(query->column_int64(0)));
        })
        .value();
  }
  // The query strings in the order the service received them. An empty one is the request for the
  // feed's head, which names no cursor.
  std::vector<std::string> feed_queries() {
    std::vector<std::string> out;
    for (const auto& r : app.sent("/v1/studio/sync/changes")) out.push_back(r.query);
    return out;
  }
  std::size_t sent_with_prefix(std::string_view prefix) {
    const auto all = app.service->requests();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const Recorded& r) { return r.target.starts_with(prefix); }));
  }

  qs::test::SyncApp app;
};

// Padding to four digits makes text order equal number order: 200 becomes "0200" and sorts right
// after "0199", where a plain "1000" would come before "200".
std::string numbered(std::string_view prefix, int n) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04d", n);
  return std::string(prefix) + digits;
}

// A page needs all four members with the right types, but nothing looks inside them here. The list
// may hold items that aren't changes and the time may be any text; an item is judged by
// read_change when it is used.
TEST(SyncPassReading, ReadsChangesPagesWithEveryMemberRequired) {
  struct Case {
    const char* data;
    bool reads;
  };
  const Case cases[] = {
      {R"({"changes":[],"cursor":5,"more":false,"serverTime":"2024-01-01T00:00:00.000Z"})", true},
      {R"({"changes":[1,"x"],"cursor":-3,"more":true,"serverTime":"no time","extra":1})", true},
      {R"({"cursor":5,"more":false,"serverTime":"t"})", false},
      {R"({"changes":{},"cursor":5,"more":false,"serverTime":"t"})", false},
      {R"({"changes":[],"cursor":"5","more":false,"serverTime":"t"})", false},
      {R"({"changes":[],"cursor":5.5,"more":false,"serverTime":"t"})", false},
      {R"({"changes":[],"cursor":5,"serverTime":"t"})", false},
      {R"({"changes":[],"cursor":5,"more":1,"serverTime":"t"})", false},
      {R"({"changes":[],"cursor":5,"more":false})", false},
      {R"({"changes":[],"cursor":5,"more":false,"serverTime":null})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qs::sync::read_changes_page(*qs::json::parse_strict(c.data)).has_value(), c.reads) << c.data;
  }
}

// Without a stored cursor the pass asks for the feed's head first and mirrors everything from
// there. The cursor is taken before the fetches, so a change made while they run has a higher
// number and is read later instead of being missed.
TEST_F(SyncPass, AFreshStudioReadsTheFeedHeadThenAfterItAndMirrorsEverything) {
  // The first page already says there is nothing more; the pass still asks
  // after the cursor it got.
  ASSERT_TRUE(pass());
  // This must stop the test when it fails, because the next two lines index the list.
  ASSERT_GE(feed_queries().size(), 2u);
  EXPECT_EQ(feed_queries()[0], "");
  EXPECT_EQ(feed_queries()[1], "after=0&limit=500");
  EXPECT_EQ(feed_queries().size(), 2u);

  const auto state = qs::mirror::read_state(store(), studio()).value();
  EXPECT_EQ(state.cursor, 0);
  // The demo studio's tree down to its photos, and their thumbnails.
  EXPECT_TRUE(stale(Tier::Structure).empty());
  EXPECT_EQ(qs::mirror::counts(store(), studio())->media, 3);
  EXPECT_EQ(qs::media_cache::pending(store(), studio(), "thumbs").value(), 0);
  std::size_t thumbs = 0;
  // Each comparison adds 0 or 1, so the sum counts the thumbnail downloads.
  for (const auto& r : app.service->requests()) thumbs += r.path.ends_with("/content") && r.query == "variant=thumb";
  EXPECT_EQ(thumbs, 3u);

  // Nothing of the structure is left, so the next pass reads only the feed.
  app.service->clear_requests();
  ASSERT_TRUE(pass());
  EXPECT_EQ(feed_queries(), std::vector<std::string>{"after=0&limit=500"});
}

TEST_F(SyncPass, ASyncResetStartsAFullMirrorInTheSamePass) {
  settle();
  run_sql("UPDATE sync_state SET cursor = 7");
  // The changes name an entity that the map doesn't know, so they touch no path. What counts is
  // that the feed's head is now at 9, away from the stored cursor 7.
  app.service->with_model([](qs::dev::Model& model) {
    for (int seq = 1; seq <= 9; ++seq) model.changes.push_back({{"seq", seq}, {"entity", "nothing"}, {"id", "x"}, {"op", "update"}});
  });
  // The scripted answer is used up by the first feed request. The head request after it reaches
  // the model and gets cursor 9, which leads to the three queries expected below.
  app.service->script("GET", "/v1/studio/sync/changes", Reply::error(409, "SYNC_RESET", "start again"));
  ASSERT_TRUE(pass());
  EXPECT_EQ(feed_queries(), (std::vector<std::string>{"after=7&limit=500", "", "after=9&limit=500"}));
  EXPECT_EQ(qs::mirror::read_state(store(), studio())->cursor, 9);
  // The full mirror fetched the studio's structure again.
  EXPECT_EQ(app.sent("/v1/studio/me").size(), 1u);
  EXPECT_TRUE(stale(Tier::Structure).empty());
}

// Only a 409 with the code SYNC_RESET restarts the mirror, and a 409 with another code or
// unreadable text is an ordinary server error. A 404 on the feed has a word of its own,
// not_available, while a 403 counts as a server error.
TEST_F(SyncPass, MapsEveryFeedAnswerToTheWordThatEndsThePass) {
  struct Case {
    const char* name;
    Reply reply;
    SyncError error;
  };
  // A good page that would move the cursor to 1. The check after the loop finds the cursor still
  // at 0, so no broken variant of it was taken as read.
  const Reply page = Reply::data(Json{{"changes", Json::array()}, {"cursor", 1}, {"more", false}, {"serverTime", "t"}});
  Reply cut_feed = page;
  cut_feed.cut_after = cut_feed.body.size() / 2;
  Reply oversized_feed = page;
  // One byte of padding more than the limit puts the body over it, whatever the page itself adds.
  oversized_feed.padding = qs::sync::json_body_limit + 1;
  const Case cases[] = {
      {"404", Reply::error(404, "NOT_FOUND", "x"), SyncError::not_available},
      {"403", Reply::error(403, "FORBIDDEN", "x"), SyncError::server},
      {"401", Reply::error(401, "UNAUTHENTICATED", "x"), SyncError::rejected},
      {"426", Reply::error(426, "UPGRADE", "x"), SyncError::upgrade_required},
      {"429", Reply::error(429, "SLOW_DOWN", "x"), SyncError::rate_limited},
      {"503", Reply::error(503, "DOWN", "x"), SyncError::server},
      {"409 other code", Reply::error(409, "CONFLICT", "x"), SyncError::server},
      {"409 not json", Reply::text(409, "reset please"), SyncError::server},
      {"more missing", Reply::data(Json{{"changes", Json::array()}, {"cursor", 1}, {"serverTime", "t"}}),
       SyncError::server},
      {"cursor text",
       Reply::data(Json{{"changes", Json::array()}, {"cursor", "1"}, {"more", false}, {"serverTime", "t"}}),
       SyncError::server},
      {"no answer", Reply::dropped(), SyncError::network},
      // A body that breaks off after the status is an answer that does not read.
      {"body cut short", cut_feed, SyncError::server},
      {"body over the limit", oversized_feed, SyncError::server},
  };
  settle();
  // All cases share one store. That works because a failed pass leaves the cursor where it was, so
  // each case starts from the same state as the first.
  for (const auto& c : cases) {
    app.service->script("GET", "/v1/studio/sync/changes", c.reply);
    const auto outcome = pass();
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error(), c.error) << c.name;
  }
  EXPECT_EQ(qs::mirror::read_state(store(), studio())->cursor, 0);
}

TEST_F(SyncPass, ReadsAtMostTwoHundredPagesAndMeasuresTheClockOnTheWay) {
  settle();
  // One hour, far more than the time a pass takes, so the measured offset can't be mistaken for
  // delay.
  const std::int64_t ahead_ms = 3'600'000;
  // The service answers while the pass is still running in sync_studio, so the counter is shared
  // between threads.
  std::atomic<int> pages = 0;
  app.service->on("GET", "/v1/studio/sync/changes", [&](const Recorded& r) {
    const int n = ++pages;
    // Only the first page's time reads; the later ones keep its offset.
    const std::string time = n == 1 ? qs::sync::iso_from_ms(qs::sync::now_ms() + ahead_ms) : "not a time";
    // Each answer moves the cursor by one and promises more, so only the pass's own limit ends the
    // reading: from cursor 0, the 200th page leaves it at 200. The "after" parameter is always
    // there because settle() stored a cursor.
    return Reply::data(Json{{"changes", Json::array()},
                            {"cursor", std::stoll(*r.param("after")) + 1},
                            {"more", true},
                            {"serverTime", time}});
  });
  add_stale({"/v1/studio/bulk/one"}, Tier::Details);
  const auto offset = pass();
  ASSERT_TRUE(offset);
  EXPECT_EQ(pages.load(), 200);
  EXPECT_EQ(qs::mirror::read_state(store(), studio())->cursor, 200);
  ASSERT_TRUE(offset->has_value());
  // The offset is the service's clock minus the local one, so a service that is ahead gives a
  // positive number. A minute of tolerance covers the time between writing the answer and reading
  // it.
  EXPECT_NEAR(static_cast<double>(**offset), static_cast<double>(ahead_ms), 60'000.0);
  // The refresh still ran after the last page.
  EXPECT_EQ(app.sent("/v1/studio/bulk/one").size(), 1u);

  // No page's time reads: no offset at all.
  app.service->clear_scripts();
  app.service->script("GET", "/v1/studio/sync/changes",
                      Reply::data(Json{{"changes", Json::array()}, {"cursor", 300}, {"more", false}, {"serverTime", ""}}));
  // The outer result says that the pass succeeded and the inner one that no offset was measured. A
  // time that can't be read is no reason for the pass to fail.
  const auto none = pass();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(SyncPass, RefreshesTwoHundredDetailsAPassFourAtATime) {
  settle();
  std::vector<std::string> paths;
  // One and a half times what a pass takes, so the first pass has to leave exactly 100 paths
  // behind.
  for (int i = 0; i < 300; ++i) paths.push_back(numbered("/v1/studio/bulk/", i));
  add_stale(paths, Tier::Details);
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  constexpr auto answer_time = 40ms;
  app.service->on_prefix("GET", "/v1/studio/bulk/", [&](const Recorded&) {
    {
      // The clock is read while the lock is held, so arrivals is in time order even when several
      // requests come in together. The count further down needs that order.
      std::lock_guard lock(mutex);
      arrivals.push_back(std::chrono::steady_clock::now());
    }
    Reply reply = Reply::data(Json{{"ok", true}});
    // The arrival is noted before the delay begins, so each request holds its place for at least
    // the 40 ms that follow its entry.
    reply.delay = answer_time;
    return reply;
  });
  ASSERT_TRUE(pass());
  EXPECT_EQ(sent_with_prefix("/v1/studio/bulk/"), 200u);
  EXPECT_EQ(stale(Tier::Details).size(), 100u);
  // The first 200 by path were taken.
  EXPECT_EQ(stale(Tier::Details).front(), numbered("/v1/studio/bulk/", 200));

  // Every request is in flight for at least the answer time, so arrivals
  // closer together than that were in flight together.
  std::size_t most = 0;
  // For each arrival this counts those less than the answer time after it, itself included.
  // Arrivals at 0, 1, 2, 3 and 41 ms give four from the first one, as 41 lies outside its window.
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    std::size_t together = 0;
    for (std::size_t j = i; j < arrivals.size() && arrivals[j] - arrivals[i] < answer_time; ++j) ++together;
    most = std::max(most, together);
  }
  // The upper bound is strict, since four open requests leave no place for a fifth until one is
  // answered. The lower bound stays at two because a busy machine can spread out the starts.
  EXPECT_LE(most, 4u);
  EXPECT_GE(most, 2u);  // side by side, not one after the other

  // The next pass takes the rest.
  ASSERT_TRUE(pass());
  EXPECT_EQ(sent_with_prefix("/v1/studio/bulk/"), 300u);
  EXPECT_TRUE(stale(Tier::Details).empty());
}

// Something created offline lives under an id that the service doesn't know yet, so asking for its
// path would fetch nothing useful. The pass clears the stale mark instead and keeps the stored
// answer.
TEST_F(SyncPass, APathUnderALocalRootIsMarkedFreshWithoutARequest) {
  settle();
  const std::string root = "/v1/studio/libraries/L-local";
  const Json created = {{"id", "L-local"}, {"name", "Made offline"}};
  qs::journal::NewOperation creation{"POST", "/v1/studio/libraries", "key-local", R"({"name":"Made offline"})",
                                     Json{{"entityId", "L-local"}}};
  // The patch writes the created object into the mirror at the root path together with the queued
  // operation, so the path has an answer before the service has given one.
  ASSERT_TRUE(qs::journal::enqueue(store(), studio(), creation, {qs::journal::Patch{qs::journal::Patch::Set{root, created}}},
                                   "2024-01-01T00:00:00.000Z"));
  const auto before = qs::mirror::read_answer(store(), studio(), root).value();
  ASSERT_TRUE(before);
  // Marked stale by hand so that the pass has to decide about it. Together with the three paths
  // added below, this makes the four that the next check counts.
  run_sql("UPDATE mirror_responses SET stale = 1 WHERE path = '" + root + "'");
  // One local path among three remote ones, and a look-alike that is not local.
  add_stale({"/v1/studio/bulk/a", "/v1/studio/bulk/b", "/v1/studio/libraries/L-local0"}, Tier::Details);
  ASSERT_EQ(stale(Tier::Details).size(), 4u);

  ASSERT_TRUE(pass());
  // Three requests for four stale paths: the look-alike is asked for although its text begins with
  // the local root, since a root ends at a segment boundary.
  EXPECT_EQ(sent_with_prefix("/v1/studio/bulk/") + app.sent("/v1/studio/libraries/L-local0").size(), 3u);
  EXPECT_TRUE(app.sent(root).empty());
  EXPECT_TRUE(stale(Tier::Details).empty());
  const auto after = qs::mirror::read_answer(store(), studio(), root).value();
  ASSERT_TRUE(after);
  // Only the mark changed. Data and time of fetching are the same as before, so nothing was
  // written as if it were a new answer.
  EXPECT_EQ(after->data, before->data);
  EXPECT_EQ(after->fetched_at, before->fetched_at);
}

TEST_F(SyncPass, AnOversizedAnswerIsStoppedEarlyAndFailsOnlyItsPath) {
  settle();
  add_stale({"/v1/studio/big/1", "/v1/studio/big/2"}, Tier::Details);
  Reply huge = Reply::data(Json{{"n", 2}});
  // 256 MiB of padding, so that reading to the end and stopping at the limit differ clearly in the
  // number of bytes sent.
  huge.padding = std::size_t{256} << 20;
  // Answered the same way every time, so a repeated request within the pass would not change the
  // result.
  app.service->script("GET", "/v1/studio/big/1", Reply::data(Json{{"n", 1}}), Repeat::always);
  app.service->script("GET", "/v1/studio/big/2", huge, Repeat::always);
  const auto outcome = pass();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), SyncError::server);
  EXPECT_EQ(status_of("/v1/studio/big/1"), 200);
  EXPECT_EQ(status_of("/v1/studio/big/2"), std::nullopt);
  EXPECT_EQ(stale(Tier::Details), std::vector<std::string>{"/v1/studio/big/2"});
  // The transfer was stopped near the limit, not read to its end.
  EXPECT_LT(app.service->padding_sent(), std::uint64_t{2} * qs::sync::json_body_limit);
}

// The four paths fit in one batch. Path 2 fails with rate_limited and path 4 with server, and the
// pass ends with the later of the two. Path 1 is stored all the same, so a failure doesn't undo or
// cancel its neighbours.
TEST_F(SyncPass, ABatchFinishesItsFetchesAndEndsWithTheLastFailure) {
  settle();
  add_stale({"/v1/studio/bulk/1", "/v1/studio/bulk/2", "/v1/studio/bulk/3", "/v1/studio/bulk/4"}, Tier::Details);
  app.service->script("GET", "/v1/studio/bulk/1", Reply::data(Json{{"n", 1}}), Repeat::always);
  app.service->script("GET", "/v1/studio/bulk/2", Reply::error(429, "SLOW", "x"), Repeat::always);
  app.service->script("GET", "/v1/studio/bulk/3", Reply::error(404, "NOT_FOUND", "x"), Repeat::always);
  app.service->script("GET", "/v1/studio/bulk/4", Reply::error(500, "BROKEN", "x"), Repeat::always);
  const auto outcome = pass();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), SyncError::server);
  EXPECT_EQ(status_of("/v1/studio/bulk/1"), 200);
  EXPECT_EQ(status_of("/v1/studio/bulk/3"), 404);  // an answer too: not asked again
  // The two failed paths stay stale, which is all a later pass needs to ask for them again.
  EXPECT_EQ(stale(Tier::Details), (std::vector<std::string>{"/v1/studio/bulk/2", "/v1/studio/bulk/4"}));
}

// A next page is kept in the mirror as one more path. When a page names the cursor it was fetched
// with, it points at the row that was just answered and adds nothing new, so the list comes to an
// end.
TEST_F(SyncPass, AListWhoseNextCursorNeverChangesStillEndsThePass) {
  ASSERT_TRUE(pass());
  const auto media_lists = [&] {
    std::vector<Recorded> out;
    for (auto& r : app.service->requests()) {
      if (r.path.ends_with("/media")) out.push_back(std::move(r));
    }
    return out;
  };
  // Taken from the log of the first pass, so the test needs no knowledge of the demo gallery's
  // ids.
  const std::string first = media_lists().front().target;
  app.service->clear_requests();
  // Every page of the gallery's list points at the same next page.
  app.service->on_prefix("GET", std::string(qs::sync_map::without_query(first)), [](const Recorded&) {
    return Reply::data(Json{{"items", Json::array()}, {"nextCursor", "same"}});
  });
  // A media change with all three parents marks the gallery's media path without its query, which
  // turns both the ready and the deleted list stale for the next pass.
  app.service->with_model([](qs::dev::Model& model) {
    model.changes.push_back({{"seq", 1},
                             {"entity", "media"},
                             {"id", model.media[0]["id"]},
                             {"op", "update"},
                             {"libraryId", model.media[0]["libraryId"]},
                             {"albumId", model.media[0]["albumId"]},
                             {"galleryId", model.media[0]["galleryId"]}});
  });
  ASSERT_TRUE(pass());
  const auto lists = media_lists();
  ASSERT_FALSE(lists.empty());
  // Each of the gallery's two lists (ready and deleted media): the first page,
  // then its one next page, whose own next page is itself.
  EXPECT_EQ(std::count_if(lists.begin(), lists.end(),
                          [](const Recorded& r) { return r.query.find("cursor=same") != std::string::npos; }),
            2);
  EXPECT_TRUE(stale(Tier::Structure).empty());

  // And the next pass runs and ends.
  ASSERT_TRUE(pass());
}

TEST_F(SyncPass, FollowsAtMostAThousandNextPagesOfOneListAPass) {
  settle();
  // Later pages of the publications list are structure rows, which a pass has
  // no limit for; this list names a new cursor every time.
  const std::string list = "/v1/studio/publications";
  run_sql("UPDATE mirror_responses SET stale = 1 WHERE path = '" + list + "'");
  // Without a cursor the answer names "1", and with cursor n it names n + 1. No page repeats an
  // earlier one, so the rule that ends a list pointing at itself doesn't apply here.
  app.service->on("GET", list, [](const Recorded& r) {
    const int n = r.param("cursor") ? std::stoi(*r.param("cursor")) : 0;
    return Reply::data(Json{{"items", Json::array()}, {"nextCursor", std::to_string(n + 1)}});
  });
  ASSERT_TRUE(pass());
  std::size_t next_pages = 0;
  int last = 0;
  for (const auto& r : app.sent(list)) {
    // The list's first page carries no cursor and isn't one of the next pages that the limit
    // counts.
    if (!r.param("cursor")) continue;
    ++next_pages;
    last = std::max(last, std::stoi(*r.param("cursor")));
  }
  EXPECT_EQ(next_pages, static_cast<std::size_t>(qs::sync::max_next_pages));
  // The cursors asked for run from 1 up to the limit. The last answer names the number after it,
  // which is stored as a stale path but not fetched any more in this pass.
  EXPECT_EQ(last, qs::sync::max_next_pages);

  // The rest of the list waits for the next pass, which goes on from there.
  app.service->clear_requests();
  ASSERT_TRUE(pass());
  const auto later = app.sent(list);
  ASSERT_FALSE(later.empty());
  // The next pass begins with the page that was named last, so no page before it is asked for
  // again.
  EXPECT_EQ(later.front().param("cursor"), std::to_string(qs::sync::max_next_pages + 1));
}

TEST(SyncPassPageAnswers, AnAnswerThePageWasGivenNeverLandsOverWhatThePassWrote) {
  // The page was answered "old" live; the service has since renamed or
  // deleted the library. The answer is held back for longer than any test
  // runs, so only the pass's own flushes write it before the pass's marks,
  // drops and answers.
  constexpr const char* library = "/v1/studio/libraries/L1";
  // The three moments at which a page's answer can come in during a pass: before its first step,
  // between its start and the marks the feed makes, and while the new answer for the same path is
  // on its way. Flushing once at the start would cover only the first.
  enum class Given { before_the_pass, while_the_feed_is_read, while_the_refresh_asks };
  struct Case {
    const char* name;
    Given given;
    bool deleted;
  };
  // Deletion isn't paired with the last moment, because a deleted library's paths are dropped and
  // the refresh never asks for them.
  const Case cases[] = {
      {"given before the pass, then renamed", Given::before_the_pass, false},
      {"given before the pass, then deleted", Given::before_the_pass, true},
      {"given while the feed is read, then renamed", Given::while_the_feed_is_read, false},
      {"given while the feed is read, then deleted", Given::while_the_feed_is_read, true},
      {"given while the refresh asks for it anew", Given::while_the_refresh_asks, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qs::test::SyncApp app;
    auto& state = *app.state;
    // Whatever is still held back lands now, and the worker holding it ends.
    struct Flush {
      qs::AppState& state;
      ~Flush() { state.proxy.keeper.flush(); }
    } flush_at_end{state};
    // Hands over the old answer as the service would have worded it, wrapped in "data", to be
    // written after ten minutes unless a flush comes first.
    const auto give_page = [&] {
      state.proxy.keeper.keep(state.store, state.workers, 10min,
                              {app.studio_id, library, R"({"data":{"id":"L1","name":"old"}})",
                               "2026-01-01T00:00:00.000Z"});
    };
    ASSERT_TRUE(qs::mirror::begin_full(state.store, app.studio_id, 0));
    app.service->on("GET", "/v1/studio/sync/changes", [&](const Recorded&) {
      if (c.given == Given::while_the_feed_is_read) give_page();
      // An update marks the library's path and adds it to the mirror, so the refresh asks for it;
      // a deletion drops it. In both cases the held answer has to be in the store before that
      // happens, or it would be written over the result.
      const Json change{{"seq", 1}, {"entity", "library"}, {"id", "L1"}, {"op", c.deleted ? "delete" : "update"}};
      return Reply::data(
          Json{{"changes", Json::array({change})}, {"cursor", 1}, {"more", false}, {"serverTime", "2026-01-01T00:00:01.000Z"}});
    });
    app.service->on("GET", library, [&](const Recorded&) {
      if (c.given == Given::while_the_refresh_asks) give_page();
      return Reply::data(Json{{"id", "L1"}, {"name", "new"}});
    });
    if (c.given == Given::before_the_pass) give_page();

    ASSERT_TRUE(qs::sync::sync_studio(
        {app.service->base_url(), "tok", qs::http::Client("QuillaronStudioDesktop/test")}, state.store,
        app.studio_id, app.dir.path(), app.workers, state.proxy.keeper));
    // Anything the pass left behind is written now. An old answer that was still held would
    // replace "new" here, or bring the deleted library back.
    state.proxy.keeper.flush();
    const auto stored = qs::mirror::read_answer(state.store, app.studio_id, library).value();
    if (c.deleted) {
      EXPECT_FALSE(stored) << "the deleted library is back";
    } else {
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->data.value("name", ""), "new");
    }
  }
}

// Thumbnails don't depend on the size limit, while previews are fetched only as long as the tiers
// it covers are below it.
TEST_F(SyncPass, TheCacheFillStoresThumbnailsAlwaysAndOtherTiersUnderTheLimit) {
  ASSERT_TRUE(qs::settings::update(store(), [](qs::settings::Settings& s) -> std::expected<void, std::string> {
    s.cacheLevel = qs::settings::CacheLevel::previews;
    s.cacheLimitGb = 1;
    return {};
  }));
  // Previews and originals already use the whole limit.
  run_sql("INSERT INTO cache_entries (tier, key, size_bytes, last_used_at) VALUES ('previews', 'old', 1073741824, "
          "'2024-01-01T00:00:00.000Z')");
  ASSERT_TRUE(pass());
  const auto variants = [&](std::string_view variant) {
    std::size_t n = 0;
    for (const auto& r : app.service->requests()) n += r.path.ends_with("/content") && r.query == "variant=" + std::string(variant);
    return n;
  };
  EXPECT_EQ(variants("thumb"), 3u);
  EXPECT_EQ(variants("preview"), 0u);
  // The previews that were held back stay pending and aren't given up, so a later pass can fetch
  // them.
  EXPECT_EQ(qs::media_cache::pending(store(), studio(), "previews").value(), 3);

  // Once under the limit, the previews follow.
  run_sql("DELETE FROM cache_entries WHERE key = 'old'");
  ASSERT_TRUE(pass());
  // The log wasn't cleared between the passes, so these are totals. Three thumbnails still means
  // that the second pass fetched none of them again.
  EXPECT_EQ(variants("thumb"), 3u);
  EXPECT_EQ(variants("preview"), 3u);
  EXPECT_EQ(qs::media_cache::pending(store(), studio(), "previews").value(), 0);
  const auto root = app.dir.path() / "cache";
  EXPECT_EQ(qs::cache::stats(root)[0].files, 3u);
  EXPECT_EQ(qs::cache::stats(root)[1].files, 3u);
}

TEST(SyncPassCache, TakesTwoHundredFilesAPass) {
  auto service = qs::test::SyncApp::start_service();
  // The service gets its content before the app takes it over, so the first pass already sees all
  // 250 items.
  qs::dev::serve_generated(*service, {.libraries = 1, .albums = 1, .galleries = 1, .media = 250});
  qs::test::SyncApp app(std::move(service));
  qs::sync::Api api{app.service->base_url(), "tok", qs::http::Client("QuillaronStudioDesktop/test")};
  const auto thumbs = [&] {
    std::size_t n = 0;
    for (const auto& r : app.service->requests()) n += r.path.ends_with("/content");
    return n;
  };
  ASSERT_TRUE(qs::sync::sync_studio(api, app.state->store, app.studio_id, app.dir.path(), app.workers,
                                        app.state->proxy.keeper));
  EXPECT_EQ(thumbs(), 200u);
  // 250 items less the 200 files of one pass. All 250 are known by now, although one page of a
  // media list holds 200, so the list's second page was read in the same pass.
  EXPECT_EQ(qs::media_cache::pending(app.state->store, app.studio_id, "thumbs").value(), 50);
  ASSERT_TRUE(qs::sync::sync_studio(api, app.state->store, app.studio_id, app.dir.path(), app.workers,
                                        app.state->proxy.keeper));
  // Both passes together: the second fetched only the missing 50.
  EXPECT_EQ(thumbs(), 250u);
  EXPECT_EQ(qs::media_cache::pending(app.state->store, app.studio_id, "thumbs").value(), 0);
}

TEST(SyncPassLists, OnePassMirrorsEveryPageOfTheStudiosListsBeforeCallingItComplete) {
  // The service answers these lists 50 to a page.
  struct Case {
    const char* name;
    qs::dev::Shape shape;
  };
  // Each shape puts 60 entries in one kind of list, ten more than a page holds, and keeps the
  // other lists short. A case that fails therefore names the list whose second page was lost.
  const Case cases[] = {
      {"two pages of libraries", {.libraries = 60, .albums = 1, .galleries = 1, .media = 2}},
      {"two pages of albums in a library", {.libraries = 1, .albums = 60, .galleries = 1, .media = 10}},
      {"two pages of galleries in an album", {.libraries = 1, .albums = 1, .galleries = 60, .media = 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = qs::test::SyncApp::start_service();
    qs::dev::serve_generated(*service, c.shape);
    qs::test::SyncApp app(std::move(service));
    auto& store = app.state->store;
    // The product of all levels: 60 libraries with 2 items each make 120, 60 albums with 10 make
    // 600, and 60 galleries with 3 make 180. The first factor is 64 bits wide, so the whole
    // product is computed that way.
    const std::int64_t total =
        std::int64_t{c.shape.libraries} * c.shape.albums * c.shape.galleries * c.shape.media;
    const auto media = [&] {
      return qs::test::column_texts(store, "SELECT COUNT(*) FROM mirror_media WHERE source = 'media'").at(0);
    };
    qs::sync::Api api{app.service->base_url(), "tok", qs::http::Client("QuillaronStudioDesktop/test")};

    ASSERT_TRUE(qs::sync::sync_studio(api, store, app.studio_id, app.dir.path(), app.workers, app.state->proxy.keeper));
    // The run is closed before full_synced_at is read below. An album or gallery from a second
    // page that was never followed would show up as missing media in the count.
    ASSERT_TRUE(qs::mirror::finish_run(store, app.studio_id, "2024-01-01T00:00:00.000Z", std::nullopt, std::nullopt));
    // Every page of every list was fetched in this one pass: nothing of the
    // structure is left, the mirror is complete and holds every media item.
    EXPECT_EQ(qs::mirror::counts(store, app.studio_id)->stale_core, 0);
    EXPECT_EQ(media(), std::to_string(total));
    EXPECT_TRUE(qs::mirror::read_state(store, app.studio_id)->full_synced_at);
    // IS NOT also catches rows whose status is NULL, which means never fetched; with <> the
    // comparison would be NULL and the row would be left out. Tier 0 is the structure, where later
    // pages must be so that the pass counts them as its own work.
    EXPECT_EQ(qs::test::column_texts(store, "SELECT COUNT(*) FROM mirror_responses WHERE path LIKE '%cursor=%' "
                                            "AND (status IS NOT 200 OR tier <> 0)")
                  .at(0),
              "0")
        << "a later page of a list unfetched or left to the details";
  }
}

// A refusal is final for this file but not a failure of the pass: the run succeeds and the other
// files are still fetched. Each status gets a new app, so that one mark can't hide the next.
TEST(SyncPassCache, AVariantTheServiceRefusesIsMarkedMissingAndNeverAskedAgain) {
  for (const int status : {400, 403, 404}) {
    SCOPED_TRACE(status);
    qs::test::SyncApp fresh;
    qs::sync::Api api{fresh.service->base_url(), "tok", qs::http::Client("QuillaronStudioDesktop/test")};
    std::string refused;
    fresh.service->with_model([&](qs::dev::Model& model) {
      const auto& m = model.media[1];
      // The path is built by the function that the cache uses, from the ids of the model's second
      // item. The items around it keep their normal answers.
      refused = qs::media_cache::request_path("media", m["libraryId"].get<std::string>(), m["albumId"].get<std::string>(),
                                              m["galleryId"].get<std::string>(), m["id"].get<std::string>(), "thumbs");
    });
    fresh.service->script("GET", std::string(qs::sync_map::without_query(refused)), Reply::error(status, "NO", "x"),
                          Repeat::always);
    const auto run = [&] {
      return qs::sync::sync_studio(api, fresh.state->store, fresh.studio_id, fresh.dir.path(), fresh.workers,
                                   fresh.state->proxy.keeper);
    };
    ASSERT_TRUE(run());
    EXPECT_EQ(fresh.sent(qs::sync_map::without_query(refused)).size(), 1u);
    // A file marked missing no longer counts as pending, and that is why the second run leaves it
    // alone.
    EXPECT_EQ(qs::media_cache::pending(fresh.state->store, fresh.studio_id, "thumbs").value(), 0);
    ASSERT_TRUE(run());
    // Still the one request of the first run, as the log covers both runs.
    EXPECT_EQ(fresh.sent(qs::sync_map::without_query(refused)).size(), 1u);
  }
}

TEST_F(SyncPass, ACacheFolderThatCannotBeMadeSkipsTheFill) {
  // A regular file where the setting expects a folder. No folder can be made below a file, so
  // creating the cache folder has to fail.
  const auto blocker = app.dir.path() / "not-a-folder";
  { std::ofstream(blocker) << "x"; }
  ASSERT_TRUE(qs::settings::update(store(), [&](qs::settings::Settings& s) -> std::expected<void, std::string> {
    s.cacheDir = (blocker / "Quillaron Cache").string();
    return {};
  }));
  // The mirror is still brought up to date and the pass succeeds; a cache that can't be used costs
  // only the cached files. Nothing is downloaded that could not be stored.
  ASSERT_TRUE(pass());
  for (const auto& r : app.service->requests()) EXPECT_FALSE(r.path.ends_with("/content")) << r.target;
}

// Local changes go out before the feed is read. The other way round, refreshed answers that don't
// contain the queued change yet could replace what the user sees. When sending fails, the pass
// stops there and asks the feed nothing.
TEST_F(SyncPass, AFailingReplayEndsThePassBeforeTheFeed) {
  settle();
  qs::journal::NewOperation rename{"PATCH", "/v1/studio/libraries/a3e1b7c2-1f0d-4e5a-8b9c-2d3e4f5a6b7c", "key-rename",
                                   R"({"name":"Renamed"})", Json{{"entity", "library"}}};
  ASSERT_TRUE(qs::journal::enqueue(store(), studio(), rename, {}, "2024-01-01T00:00:00.000Z"));
  // Used up by one request, and the connection ends without an answer, so it can't be known
  // whether the service applied the change.
  app.service->script("PATCH", rename.target, Reply::dropped());
  const auto outcome = pass();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), SyncError::network);
  EXPECT_TRUE(feed_queries().empty());
  // The operation is still queued after a network failure and waits for the next pass.
  EXPECT_EQ(qs::journal::pending(store(), studio()), 1);

  // Sent first in the next pass; then the feed is read.
  app.service->clear_requests();
  app.service->script("PATCH", rename.target, Reply::data(Json{{"id", "x"}}));
  ASSERT_TRUE(pass());
  EXPECT_EQ(qs::journal::pending(store(), studio()), 0);
  ASSERT_FALSE(app.service->requests().empty());
  EXPECT_EQ(app.service->requests().front().method, "PATCH");
  // The feed is asked from cursor 0, the same place as before, since the failed pass never got far
  // enough to move it.
  EXPECT_EQ(feed_queries(), std::vector<std::string>{"after=0&limit=500"});
}

}  // namespace
