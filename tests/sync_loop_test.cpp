/*
 * Checks the sync pass, and the loop that repeats it, against a scripted service and a catalog on
 * disk. The pass tests call run_once and then compare its result with the requests the service
 * received and the state recorded per studio. The loop tests run passes on other threads and poll
 * the run counter up to a deadline, since they do not control when a pass ends. LocalCopy adds a
 * mirrored studio with queued work to the same fixture, to see what a sign-out deletes and what it
 * leaves.
 */
#include "sync_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "cache.h"
#include "commands.h"
#include "journal.h"
#include "media_cache.h"
#include "mirror.h"
#include "settings.h"
#include "support/eventually.h"
#include "support/sync_app.h"

namespace {

using namespace std::chrono_literals;
using qs::dev::Recorded;
using qs::dev::Repeat;
using qs::dev::Reply;
using qs::json::Json;
using qs::sync::LoopTimings;

// ---------------------------------------------------------------------------
// Timing

TEST(SyncLoopWait, FollowsTheBackoffTable) {
  struct Case {
    std::uint32_t failures;
    bool focused;
    std::chrono::seconds wait;
  };
  // With focus the wait is 30 s × 2^failures, capped at 300 s: three failures give 240 s, four
  // would give 480 s and so give 300 s. Without focus it is 300 s whatever the count. The last row
  // is the largest 32-bit count, where doubling without a bound would overflow.
  const Case cases[] = {
      {0, true, 30s},  {1, true, 60s},  {2, true, 120s},  {3, true, 240s},  {4, true, 300s},  {9, true, 300s},
      {0, false, 300s}, {1, false, 300s}, {2, false, 300s}, {3, false, 300s}, {4, false, 300s},
      {4'294'967'295u, true, 300s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qs::sync::wait_after(c.failures, c.focused), c.wait) << c.failures << " " << c.focused;
  }
}

// Only the change from no focus to focus may signal; a repeated report of the same state must not.
// The zero wait also uses up the signal, otherwise the second step would still see the one raised
// by the first.
TEST(SyncLoopFocus, GainingFocusFromNoneStartsAPass) {
  qs::platform::ManualClock clock;
  qs::sync::SyncRuntime sync(clock);
  struct Step {
    bool focused;
    bool wakes;
  };
  const Step steps[] = {{true, true}, {true, false}, {false, false}, {false, false}, {true, true}};
  for (const auto& step : steps) {
    qs::sync::window_focus(sync, step.focused);
    EXPECT_EQ(sync.focused.load(), step.focused);
    EXPECT_EQ(sync.notify.wait_for(0ms), step.wakes);
  }
}

// ---------------------------------------------------------------------------
// Passes

class SyncLoop : public ::testing::Test {
 protected:
  // The fixture is built anew for each test, so the catalog, the kept sessions and the request
  // counts start fresh.
  qs::AppState& state() { return *app.state; }
  // A catalog that cannot be read makes value() throw, which fails the test instead of passing for
  // an empty state.
  qs::mirror::SyncState sync_state(const std::string& studio) {
    return qs::mirror::read_state(state().store, studio).value();
  }
  std::size_t mint_requests() { return app.sent("/v1/studio/device/session").size(); }

  qs::test::SyncApp app;
};

// The session kept for "s" is there to be seen to vanish. Having nothing to synchronise counts as
// success, so it does not lengthen the loop's wait, and the service must not be contacted at all.
TEST_F(SyncLoop, WithoutAnAccountAPassForgetsTheSessionsAndIsGood) {
  state().sync.keep("s", {"old", 9'000'000'000'000, 0});
  app.sign_out();
  EXPECT_TRUE(qs::sync::run_once(state()));
  EXPECT_FALSE(state().sync.cached("s"));
  EXPECT_TRUE(app.service->requests().empty());

  // An account without studios is as good.
  app.sign_in({});
  EXPECT_TRUE(qs::sync::run_once(state()));
  EXPECT_TRUE(app.service->requests().empty());
}

TEST_F(SyncLoop, ACatalogThatCannotBeReadMakesThePassFailWithoutForgetting) {
  state().sync.keep("s", {"old", 9'000'000'000'000, 0});
  // Renaming the table makes reading the account fail. That must not be taken for "no account",
  // which would drop the sessions as in the test above.
  ASSERT_TRUE(state().store.with([](qs::store::Connection& conn) { return conn.exec("ALTER TABLE settings RENAME TO gone"); }));
  EXPECT_FALSE(qs::sync::run_once(state()));
  EXPECT_TRUE(state().sync.cached("s"));
}

TEST_F(SyncLoop, AGoodPassRecordsEveryStudioAndItsClockOffset) {
  EXPECT_TRUE(qs::sync::run_once(state()));
  const auto recorded = sync_state(app.studio_id);
  EXPECT_TRUE(recorded.last_ok_at);
  EXPECT_FALSE(recorded.last_error);
  EXPECT_TRUE(recorded.full_synced_at);
  ASSERT_TRUE(recorded.clock_offset_ms);
  EXPECT_LT(std::abs(*recorded.clock_offset_ms), 60'000);
  // One session serves all requests of the studio's pass.
  EXPECT_EQ(mint_requests(), 1u);
}

TEST_F(SyncLoop, ARejectedPassIsTriedOnceMoreWithAFreshSession) {
  // A token minted long ago, so that the forced retry mints a new one.
  state().sync.keep(app.studio_id, {"stale-token", app.clock.now_ms() + 3'600'000, app.clock.now_ms() - 60'000});
  // Refusing every time shows that the retry happens once only: two feed requests, then the pass
  // gives up. The first uses the kept token, so the single mint belongs to the retry.
  app.service->script("GET", "/v1/studio/sync/changes", Reply::error(401, "UNAUTHENTICATED", "x"), Repeat::always);
  EXPECT_FALSE(qs::sync::run_once(state()));
  const auto feed = app.sent("/v1/studio/sync/changes");
  ASSERT_EQ(feed.size(), 2u);
  EXPECT_EQ(feed[0].header("authorization"), "Bearer stale-token");
  EXPECT_NE(feed[1].header("authorization"), "Bearer stale-token");
  EXPECT_EQ(mint_requests(), 1u);
  EXPECT_EQ(sync_state(app.studio_id).last_error, "rejected");

  // A failed pass keeps the time of the last good one.
  app.service->clear_scripts();
  EXPECT_TRUE(qs::sync::run_once(state()));
  const auto ok_at = sync_state(app.studio_id).last_ok_at;
  // Runs after a good pass, so there is a last_ok_at that the failure could wrongly overwrite or
  // clear.
  app.service->script("GET", "/v1/studio/sync/changes", Reply::error(503, "DOWN", "x"));
  EXPECT_FALSE(qs::sync::run_once(state()));
  EXPECT_EQ(sync_state(app.studio_id).last_error, "server");
  EXPECT_EQ(sync_state(app.studio_id).last_ok_at, ok_at);
}

// Unlike a rejected feed request, a failed mint gets no second attempt in the same pass, and
// without a token the feed is not asked. The cause still reaches the studio's state.
TEST_F(SyncLoop, ASessionThatCannotBeHadIsNotTriedAgain) {
  app.service->script("POST", "/v1/studio/device/session", Reply::error(429, "SLOW", "x"), Repeat::always);
  EXPECT_FALSE(qs::sync::run_once(state()));
  EXPECT_EQ(mint_requests(), 1u);
  EXPECT_TRUE(app.sent("/v1/studio/sync/changes").empty());
  EXPECT_EQ(sync_state(app.studio_id).last_error, "rate_limited");
}

TEST_F(SyncLoop, AFailingStudioDoesNotStopTheOthers) {
  app.mint_for_any_studio();
  // The failing studio is listed first, so a pass that stopped at the first error would leave beta
  // without a last_ok_at.
  app.sign_in({{"alpha", "Alpha", "owner", std::nullopt}, {"beta", "Beta", "owner", std::nullopt}});
  app.service->on("GET", "/v1/studio/sync/changes", [](const Recorded& r) {
    if (qs::test::SyncApp::studio_of(r) == "alpha") return Reply::error(500, "BROKEN", "x");
    // An empty page with "more" false ends beta's feed after one request.
    return Reply::data(Json{{"changes", Json::array()}, {"cursor", 1}, {"more", false}, {"serverTime", ""}});
  });
  EXPECT_FALSE(qs::sync::run_once(state()));
  EXPECT_EQ(sync_state("alpha").last_error, "server");
  EXPECT_FALSE(sync_state("beta").last_error);
  EXPECT_TRUE(sync_state("beta").last_ok_at);
}

TEST_F(SyncLoop, ASignOutDuringThePassLeavesTheOtherStudiosAlone) {
  // The service refuses the device on the first mint: it is signed out.
  app.service->script("POST", "/v1/studio/device/session", Reply::error(401, "UNAUTHENTICATED", "x"));
  app.mint_for_any_studio();
  app.sign_in({{"alpha", "Alpha", "owner", std::nullopt}, {"beta", "Beta", "owner", std::nullopt}});
  EXPECT_FALSE(qs::sync::run_once(state()));
  // A single mint means beta was not even tried. Its state stays without an error, because the
  // sign-out is no failure of that studio; only alpha, whose request was refused, records
  // "rejected".
  EXPECT_EQ(mint_requests(), 1u);
  EXPECT_FALSE(qs::account::read_account(state().store));
  EXPECT_EQ(sync_state("alpha").last_error, "rejected");
  EXPECT_FALSE(qs::mirror::read_state(state().store, "beta")->last_error);
}

TEST_F(SyncLoop, AnnounceClearsTheOfflineFlagOnlyAfterAGoodPass) {
  qs::test::RecordingHost host;
  struct Case {
    bool running;
    std::uint32_t failures;
    std::uint32_t runs;
    bool cleared;
  };
  // The first row clears the flag: no pass running, no failures, at least one finished run. Each
  // other row changes one of these three and must leave the flag set. The row with zero runs
  // matters at start-up, when zero failures prove nothing yet.
  const Case cases[] = {{false, 0, 1, true}, {true, 0, 1, false}, {false, 1, 1, false}, {false, 0, 0, false}};
  int announced = 0;
  for (const auto& c : cases) {
    // Set again for every row, since an earlier one may have cleared it.
    state().proxy.offline = true;
    state().sync.running = c.running;
    state().sync.failures = c.failures;
    state().sync.runs = c.runs;
    qs::sync::announce(state(), host);
    ++announced;
    EXPECT_EQ(!state().proxy.offline, c.cleared) << c.running << c.failures << c.runs;
    // The window and the tray are told on every call, whether or not the flag changed.
    EXPECT_EQ(host.changes(), announced);
    EXPECT_EQ(host.trays(), announced);
  }
}

TEST_F(SyncLoop, TheLoopRunsAtOnceWaitsAndIsCutShortBySignals) {
  // With hours for every wait, a second pass within the deadline can only come from a signal.
  const LoopTimings long_waits{1h, 1h, 1h, 1h};
  std::atomic<int> announces = 0;
  std::jthread loop([&](std::stop_token stop) {
    qs::sync::run_forever(state(), [&] { ++announces; }, long_waits, stop);
  });
  ASSERT_TRUE(qs::test::eventually([&] { return state().sync.runs.load() == 1; }));
  // Each pass announces twice, once when it starts and once when it has ended.
  EXPECT_EQ(announces.load(), 2);
  EXPECT_FALSE(state().sync.running);
  EXPECT_EQ(state().sync.failures.load(), 0u);

  // Only a signal can end an hour's wait within the deadline.
  state().sync.notify.notify();
  ASSERT_TRUE(qs::test::eventually([&] { return state().sync.runs.load() == 2; }));

  // A signal given during a pass starts the next pass as soon as it ends.
  std::atomic<bool> held = false;
  // Pass 3 meets this handler and signals while the loop is not waiting. The signal has to be kept
  // until the loop waits again, or run 4 would be an hour away. Repeat::once keeps pass 4 from
  // signalling in turn, which would go on without end.
  app.service->on("GET", "/v1/studio/sync/changes", [&](const Recorded&) {
    held = true;
    state().sync.notify.notify();
    return Reply::data(Json{{"changes", Json::array()}, {"cursor", 0}, {"more", false}, {"serverTime", ""}});
  }, Repeat::once);
  state().sync.notify.notify();
  ASSERT_TRUE(qs::test::eventually([&] { return state().sync.runs.load() >= 4; }));
  EXPECT_TRUE(held);

  // A stop ends the loop while it waits.
  loop.request_stop();
  // Returns only if the stop request interrupts the hour's wait.
  loop.join();
}

TEST_F(SyncLoop, FailedPassesWaitLongerWhileAWindowHasFocus) {
  // Every pass fails for want of a session.
  app.service->script("POST", "/v1/studio/device/session", Reply::error(500, "DOWN", "x"), Repeat::always);
  state().sync.focused = true;
  // Choosing one of the one-hour values as the wait would miss the 30 s deadline below.
  const LoopTimings timings{40ms, 1h, 40ms, 1h};
  // Declared before the thread, so that they outlive it: if an assertion leaves the test early,
  // the jthread's destructor stops and joins the loop while both still exist.
  std::mutex mutex;
  std::vector<std::pair<bool, std::chrono::steady_clock::time_point>> marks;  // (starting, when)
  std::jthread loop([&](std::stop_token stop) {
    qs::sync::run_forever(
        state(),
        [&] {
          std::lock_guard lock(mutex);
          marks.emplace_back(state().sync.running.load(), std::chrono::steady_clock::now());
        },
        timings, stop);
  });
  ASSERT_TRUE(qs::test::eventually([&] { return state().sync.runs.load() >= 4; }, 30s));
  loop.request_stop();
  loop.join();
  std::lock_guard lock(mutex);
  // After failure f the wait is 40 ms × 2^f: 80, 160, 320 ms.
  for (std::size_t pass = 1; pass <= 3; ++pass) {
    // The marks alternate between start and end, with pass 1 at indexes 0 and 1. For pass = 1 the
    // gap runs from index 1 to index 2 and must last at least 80 ms; for pass = 3 it runs from 5
    // to 6, at least 320 ms. Run 4 has therefore to be reached before the marks are read.
    const auto ended = marks.at(2 * pass - 1);
    const auto started = marks.at(2 * pass);
    ASSERT_FALSE(ended.first);
    ASSERT_TRUE(started.first);
    EXPECT_GE(started.second - ended.second, 40ms * (1 << pass)) << pass;
    // The upper bound is wide, to allow for slow machines.
    EXPECT_LT(started.second - ended.second, 30s) << pass;
  }
}

TEST_F(SyncLoop, StartSyncRunsThePassesAndEndsItsLoopsOnRequest) {
  // Declared before the tasks, which call it from their threads, so that it is destroyed after
  // them.
  qs::test::RecordingHost host;
  state().proxy.offline = true;
  qs::sync::Timings timings;
  auto tasks = qs::sync::start_sync(state(), host, timings);
  // Two tray updates are awaited, one for the start and one for the end of the pass, because the
  // offline flag is cleared only by the second.
  ASSERT_TRUE(qs::test::eventually([&] { return state().sync.runs.load() >= 1 && host.trays() >= 2; }));
  EXPECT_FALSE(state().proxy.offline);
  EXPECT_GE(host.changes(), 2);
  // The realtime channel and the alerts poll came up too.
  EXPECT_TRUE(app.service->wait_for_socket([](const qs::dev::SocketInfo& s) { return s.open; }, 10s));
  EXPECT_TRUE(app.service->wait_for_request([](const Recorded& r) { return r.path == "/v1/studio/alerts"; }, 10s));
  const auto stopping = std::chrono::steady_clock::now();
  // Releasing the tasks ends the loops. The time limit shows that none of them sits out its wait
  // first.
  tasks.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
  // Polled, as the service may notice the closed connection a little later than this side.
  EXPECT_TRUE(qs::test::eventually([&] {
    const auto sockets = app.service->sockets();
    return std::none_of(sockets.begin(), sockets.end(), [](const auto& s) { return s.open; });
  }));
}

// ---------------------------------------------------------------------------
// Status

TEST_F(SyncLoop, TheSnapshotOfANeverSynchronisedStudioIsNullsAndZeros) {
  app.sign_in({{"s1", "One", "owner", std::nullopt}});
  // No pass has run, so the studio can come only from the stored account. Comparing the whole text
  // also fixes the key order and that unknown values are written as null, not left out.
  const auto taken = qs::sync::snapshot(state().sync, state().store);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(qs::json::dump(qs::sync::to_json(*taken)),
            R"({"running":false,"studios":[{"tenantId":"s1","studioName":"One","cursor":null,"lastOkAt":null,)"
            R"("lastError":null,"clockOffsetMs":null,"fullSyncedAt":null,"counts":{"paths":0,"staleCore":0,)"
            R"("staleDeep":0,"media":0},"filesPending":0}]})");
  app.sign_out();
  EXPECT_EQ(qs::json::dump(qs::sync::to_json(qs::sync::snapshot(state().sync, state().store).value())),
            R"({"running":false,"studios":[]})");
}

TEST_F(SyncLoop, TheSnapshotCountsPendingFilesOverTheTiersOfTheCacheLevel) {
  // Mirror the demo studio without filling the cache.
  const auto blocker = app.dir.path() / "blocker";
  { std::ofstream(blocker) << "x"; }
  // An assertion leaves only the lambda it stands in, so a failed update is reported here and the
  // test goes on.
  const auto set = [&](auto change) {
    ASSERT_TRUE(qs::settings::update(state().store, [&](qs::settings::Settings& s) -> std::expected<void, std::string> {
      change(s);
      return {};
    }));
  };
  set([&](qs::settings::Settings& s) { s.cacheDir = (blocker / "Quillaron Cache").string(); });
  // The cache folder would lie below a regular file and cannot be created, so the pass stores no
  // files; it still has to succeed.
  ASSERT_TRUE(qs::sync::run_once(state()));
  // One preview is already cached.
  ASSERT_TRUE(state().store.with([](qs::store::Connection& conn) {
    // Only the row is added, with no file behind it, so the count below follows the index and not
    // the disk.
    return conn.exec("INSERT INTO cache_entries (tier, key, size_bytes, last_used_at) SELECT 'previews', cache_key, 1, "
                     "'2024-01-01T00:00:00.000Z' FROM mirror_media LIMIT 1");
  }));
  struct Case {
    qs::settings::CacheLevel level;
    std::int64_t pending;
  };
  // The studio has three media items. Thumbs are all missing, 3. Previews add 3 − 1 = 2 for the
  // one recorded above. Originals add 3 to the thumbs and no previews, as those would bring the
  // sum to 8.
  const Case cases[] = {{qs::settings::CacheLevel::thumbs, 3},
                        {qs::settings::CacheLevel::previews, 3 + 2},
                        {qs::settings::CacheLevel::originals, 3 + 3}};
  for (const auto& c : cases) {
    set([&](qs::settings::Settings& s) { s.cacheLevel = c.level; });
    const auto taken = qs::sync::snapshot(state().sync, state().store).value();
    ASSERT_EQ(taken.studios.size(), 1u);
    EXPECT_EQ(taken.studios[0].filesPending, c.pending) << static_cast<int>(c.level);
    EXPECT_EQ(taken.studios[0].counts.media, 3);
  }
  state().sync.running = true;
  EXPECT_TRUE(qs::sync::snapshot(state().sync, state().store)->running);
}

// ---------------------------------------------------------------------------
// The local copy

class LocalCopy : public SyncLoop {
 protected:
  void SetUp() override {
    // A mirrored studio with its thumbnails, a queued edit and a queued upload.
    ASSERT_TRUE(qs::sync::run_once(state()));
    qs::journal::NewOperation edit{"PATCH", "/v1/studio/libraries/L1", "key-1", R"({"name":"x"})", Json::object()};
    ASSERT_TRUE(qs::journal::enqueue(state().store, app.studio_id, edit, {}, "2024-01-01T00:00:00.000Z"));
    ASSERT_TRUE(state().store.with([](qs::store::Connection& conn) {
      return conn.exec("INSERT INTO upload_queue (studio_id, gallery_id, path, operation_key, size_bytes, created_at) "
                       "VALUES ('s', 'g', '/p.jpg', 'k', 1, 't')");
    }));
  }
  // A table name cannot be bound as a parameter, so it is pasted into the statement; pass only
  // fixed names. COUNT(*) yields one row even for an empty table, so a single step is enough
  // before reading the column.
  std::int64_t rows(const std::string& table) {
    return state()
        .store
        .with([&](qs::store::Connection& conn) -> qs::sqlite::Result<std::int64_t> {
          auto query = conn.prepare("SELECT COUNT(*) FROM " + table);
          if (!query) return std::unexpected(query.error());
          if (auto row = query->step(); !row) return std::unexpected(row.error());
          return query->column_int64(0);
        })
        .value();
  }
  // Looks into the cache folder, while rows("cache_entries") looks at the index, so the tests can
  // tell the two apart.
  std::uint64_t thumbs_on_disk() { return qs::cache::stats(app.dir.path() / "cache")[0].files; }
};

// The counterpart to the tests below: the same call with the account still stored removes nothing.
TEST_F(LocalCopy, StaysWhileAnAccountIsStored) {
  qs::commands::forget_local_copy_if_disconnected(state());
  EXPECT_GT(rows("mirror_responses"), 0);
  EXPECT_EQ(rows("operations"), 1);
  EXPECT_EQ(thumbs_on_disk(), 3u);
}

TEST_F(LocalCopy, GoesWithTheAccountButUploadsAndSettingsStay) {
  ASSERT_TRUE(qs::settings::update(state().store, [](qs::settings::Settings& s) -> std::expected<void, std::string> {
    s.cacheLimitGb = 7;
    return {};
  }));
  // Has to come before the call, which otherwise does nothing.
  app.sign_out();
  qs::commands::forget_local_copy_if_disconnected(state());
  for (const char* table : {"mirror_responses", "mirror_media", "mirror_blobs", "sync_state", "operations",
                            "field_history", "cache_entries"}) {
    EXPECT_EQ(rows(table), 0) << table;
  }
  EXPECT_EQ(thumbs_on_disk(), 0u);
  // The files go but the folder of the tier stays.
  EXPECT_TRUE(std::filesystem::is_directory(app.dir.path() / "cache" / "thumbs"));
  EXPECT_EQ(rows("upload_queue"), 1);
  EXPECT_EQ(qs::settings::load(state().store)->cacheLimitGb, 7u);
}

// The account really is gone here, yet the check cannot read that. Not knowing must count as a
// reason to keep everything, since the queued edit exists nowhere else in this setup.
TEST_F(LocalCopy, ACatalogThatCannotTellWhetherAnAccountIsStoredDeletesNothing) {
  app.sign_out();
  ASSERT_TRUE(state().store.with([](qs::store::Connection& conn) { return conn.exec("ALTER TABLE settings RENAME TO hidden"); }));
  qs::commands::forget_local_copy_if_disconnected(state());
  ASSERT_TRUE(state().store.with([](qs::store::Connection& conn) { return conn.exec("ALTER TABLE hidden RENAME TO settings"); }));
  EXPECT_GT(rows("mirror_responses"), 0);
  EXPECT_EQ(rows("operations"), 1);
  EXPECT_EQ(thumbs_on_disk(), 3u);
}

TEST_F(LocalCopy, FilesWithoutIndexRowsAreLeftForTheNextCheck) {
  // This first call empties the tables, so the second one finds no rows and has nothing that would
  // make it look at the folder.
  app.sign_out();
  qs::commands::forget_local_copy_if_disconnected(state());
  // Files put back without rows: the check looks at the rows only.
  const auto stray = app.dir.path() / "cache" / "thumbs" / "ab" / "abc";
  std::filesystem::create_directories(stray.parent_path());
  { std::ofstream(stray) << "x"; }
  qs::commands::forget_local_copy_if_disconnected(state());
  EXPECT_TRUE(std::filesystem::exists(stray));
}

TEST_F(LocalCopy, TheLoopDeletesItAtTheStartOfThePassAfterASignOut) {
  qs::test::RecordingHost host;
  app.sign_out();
  auto tasks = qs::sync::start_sync(state(), host);
  // A run is counted once its pass has ended, so the deletion at its start is over by the time the
  // rows are counted.
  ASSERT_TRUE(qs::test::eventually([&] { return state().sync.runs.load() >= 1; }));
  EXPECT_EQ(rows("mirror_responses"), 0);
  EXPECT_EQ(rows("operations"), 0);
  // A pass without an account counts as good, also when it had a copy to delete.
  EXPECT_EQ(state().sync.failures.load(), 0u);
}

}  // namespace
