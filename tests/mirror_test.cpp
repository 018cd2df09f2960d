/*
 * Tests the local mirror of a studio's service answers: which answers are stored, which further
 * paths they imply, how the media index follows them, and how a page of changes marks or drops
 * rows. The fixtures read the tables back with plain SQL into maps, so a test can compare stored
 * state directly. A row begins stale and empty, turns fresh when an answer is recorded, and may go
 * stale again through a list or a change. Failures are provoked by SQLite triggers that abort a
 * chosen write, after which the tables must equal a snapshot taken before. The paths of a studio,
 * library, album or gallery come from sync_map, so literal counts such as 33 depend on that
 * catalogue.
 */
#include "mirror.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <set>

#include "journal.h"
#include "support/temp_dir.h"

namespace {

using qs::json::Json;
using qs::mirror::Counts;
using qs::mirror::SyncState;
using qs::sqlite::Connection;
using qs::sync_map::Change;
using qs::sync_map::Tier;

const std::string S = "s1";
const std::string T0 = "2026-01-01T00:00:00.000Z";
const std::string LIB = "/v1/studio/libraries/L";
const std::string GAL = "/v1/studio/libraries/L/albums/A/galleries/G";

// The text must be valid JSON, because the result is dereferenced without a check.
Json parse(const char* text) { return *qs::json::parse_strict(text); }

// One mirror_responses row without its path. Tier is kept as the stored number, 0 for Structure
// and 1 for Details. An absent body (SQL NULL) differs from the text "null", which is a real
// answer.
struct Row {
  int tier = 0;
  bool stale = false;
  std::optional<std::int64_t> status;
  std::optional<std::string> body;
  bool operator==(const Row&) const = default;
};

// Used by the test library when a comparison fails. It leaves out status and body, so two rows
// that differ only there print alike.
std::ostream& operator<<(std::ostream& out, const Row& row) {
  return out << "{tier " << row.tier << (row.stale ? ", stale" : ", fresh") << "}";
}

// One mirror_media row without its source and id. The tests fill it by position, so the field
// order here must stay in step with the initializers in media() and in the expected maps.
struct MediaRow {
  std::string library, album, gallery, kind, status, key;
  std::optional<std::int64_t> size;
  std::int64_t misses = 0;
  bool operator==(const MediaRow&) const = default;
};

// The test library builds a new fixture object for each test, so each test starts with an empty
// catalog in its own directory.
class Mirror : public ::testing::Test {
 protected:
  // Durability is not under test; many small autocommits are.
  Mirror() { exec("PRAGMA synchronous = OFF"); }

  // A failed ASSERT inside a helper returns from the helper only. The test is marked as failed but
  // goes on with its next line.
  void exec(const std::string& sql) {
    auto done = store.with([&](Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(done) << done.error();
  }

  // Puts the routes in as stale rows without an answer. A path that is stored already keeps its
  // row, tier and answer included.
  void add(const std::vector<qs::sync_map::Route>& routes, const std::string& studio = S) {
    auto done = store.with([&](Connection& c) { return qs::mirror::add_paths(c, studio, routes); });
    ASSERT_TRUE(done) << done.error();
  }

  // Each call reads the table anew and returns a copy, so a result held in a variable is a
  // snapshot. Indexing the result with an unknown path gives a default Row (tier 0, fresh, no
  // status), not an error, so absence has to be tested with contains or the size.
  std::map<std::string, Row> rows(const std::string& studio = S) {
    auto found = store.with([&](Connection& c) -> qs::sqlite::Result<std::map<std::string, Row>> {
      auto q = c.prepare("SELECT path, tier, stale, status, body FROM mirror_responses WHERE studio_id = ?1");
      if (!q) return std::unexpected(q.error());
      q->bind(1, studio);
      std::map<std::string, Row> out;
      while (true) {
        auto row = q->step();
        if (!row) return std::unexpected(row.error());
        // A successful step that holds false means there are no more rows. This is the loop's only
        // exit without an error.
        if (!*row) return out;
        out[q->column_text(0)] = {static_cast<int>(q->column_int64(1)), q->column_int64(2) == 1,
                                  q->column_optional_int64(3), q->column_optional_text(4)};
      }
    });
    EXPECT_TRUE(found);
    // A failed read counts against the test through the EXPECT above, and the empty map lets the
    // remaining checks run without dereferencing an error.
    return found ? *found : std::map<std::string, Row>{};
  }

  // Keyed by source + ":" + media id.
  std::map<std::string, MediaRow> media(const std::string& studio = S) {
    // The source belongs in the key because the same id can be indexed twice, once as uploaded
    // media and once as a published photo.
    auto found = store.with([&](Connection& c) -> qs::sqlite::Result<std::map<std::string, MediaRow>> {
      auto q = c.prepare(
          "SELECT source, media_id, library_id, album_id, gallery_id, kind, status, cache_key, size_bytes, misses "
          "FROM mirror_media WHERE studio_id = ?1");
      if (!q) return std::unexpected(q.error());
      q->bind(1, studio);
      std::map<std::string, MediaRow> out;
      while (true) {
        auto row = q->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return out;
        out[q->column_text(0) + ":" + q->column_text(1)] = {
            q->column_text(2), q->column_text(3), q->column_text(4), q->column_text(5),
            q->column_text(6), q->column_text(7), q->column_optional_int64(8), q->column_int64(9)};
      }
    });
    EXPECT_TRUE(found);
    return found ? *found : std::map<std::string, MediaRow>{};
  }

  // Takes a Json and not an optional, so data is always present here, even when it is a JSON null.
  // Tests of an answer without data, or of a failing recording, call qs::mirror::record directly.
  void record(const std::string& path, const Json& data, std::uint16_t status = 200) {
    auto done = qs::mirror::record(store, S, path, status, data, T0);
    ASSERT_TRUE(done) << done.error();
  }

  // Records a path that has a row already.
  void known(const std::string& path, const Json& data, Tier tier = Tier::Structure) {
    // The tier counts only when the path is new, since a stored row is left alone. A test that
    // wants a path in the other tier must therefore name it so the first time.
    add({{path, tier}});
    record(path, data);
  }

  // Declared before the store, so it is destroyed after it: the database is closed before its
  // directory goes away.
  qs::test::TempDir dir;
  qs::store::Store store = *qs::store::Store::open(dir / "catalog.sqlite");
};

// ---------------------------------------------------------------------------
// Answers and discovery

TEST_F(Mirror, RecordsIntoExistingRowsOnly) {
  // No row: nothing is stored and nothing discovered.
  record("/v1/studio/libraries", parse(R"({"items":[{"id":"L"}]})"));
  // The call itself succeeded, so recording for a path without a row is a quiet no-op and not an
  // error.
  EXPECT_TRUE(rows().empty());

  // One path of each tier, to show the stored numbers: Structure becomes 0 and Details becomes 1.
  add({{"/v1/studio/me", Tier::Structure}, {"/v1/studio/usage", Tier::Details}});
  EXPECT_EQ(rows()["/v1/studio/me"], (Row{0, true, {}, {}}));
  record("/v1/studio/me", parse(R"({"name":"Ann"})"));
  EXPECT_EQ(rows()["/v1/studio/me"], (Row{0, false, 200, R"({"name":"Ann"})"}));
  auto answer = qs::mirror::read_answer(store, S, "/v1/studio/me");
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->data, parse(R"({"name":"Ann"})"));
  EXPECT_EQ((*answer)->fetched_at, T0);

  // An answer without data still settles the row: it turns fresh and keeps the 404, but has no
  // body.
  auto stored = qs::mirror::record(store, S, "/v1/studio/usage", 404, std::nullopt, T0);
  ASSERT_TRUE(stored);
  EXPECT_EQ(rows()["/v1/studio/usage"], (Row{1, false, 404, {}}));
  // A row without a body and a path without a row read the same to the caller: no answer, and no
  // error either.
  EXPECT_EQ(*qs::mirror::read_answer(store, S, "/v1/studio/usage"), std::nullopt);
  EXPECT_EQ(*qs::mirror::read_answer(store, S, "/v1/studio/none"), std::nullopt);
  EXPECT_EQ(rows().size(), 2u);

  // A null answer is stored as the text null; another studio sees nothing.
  record("/v1/studio/me", Json(nullptr));
  EXPECT_EQ(rows()["/v1/studio/me"].body, "null");
  EXPECT_EQ(*qs::mirror::read_answer(store, "other", "/v1/studio/me"), std::nullopt);
}

// Paths are added in key order, not as named: a path named twice still takes
// the tier of its first naming, and a stored path keeps its row.
TEST_F(Mirror, APathNamedTwiceTakesItsFirstTier) {
  // Stored as a detail and answered, then named again below as Structure. It must come through
  // with tier 1, its status and its body.
  add({{"/v1/studio/kept", Tier::Details}});
  record("/v1/studio/kept", parse(R"({"a":1})"));
  std::vector<qs::sync_map::Route> routes{{"/v1/studio/kept", Tier::Structure}};
  std::map<std::string, Row> want{{"/v1/studio/kept", {1, false, 200, R"({"a":1})"}}};
  // The first 30 steps name p29 down to p0 and the last ten name p9 down to p0 again. For example
  // p9 comes at step 20 as Structure and at step 30 as Details, so it must end as Structure; p0
  // comes at 29 as Details and at 39 as Structure, so it must end as Details.
  for (int i = 0; i < 40; ++i) {
    // Paths named in falling order, each of the first ten again further down
    // with the other tier.
    const std::string path = "/v1/studio/p" + std::to_string(i < 30 ? 29 - i : 39 - i);
    const Tier tier = i < 30 ? (i % 2 == 0 ? Tier::Structure : Tier::Details)
                             : (i % 2 == 0 ? Tier::Details : Tier::Structure);
    routes.push_back({path, tier});
    // try_emplace leaves an existing entry alone, which is the very rule under test: the first
    // naming wins.
    want.try_emplace(path, Row{static_cast<int>(tier), true, {}, {}});
  }
  add(routes);
  EXPECT_EQ(rows(), want);
}

TEST_F(Mirror, AFreshCatalogLearnsTheStudioThenEachLibrary) {
  // The cursor given to a full start is stored at once, before a single answer has arrived.
  ASSERT_TRUE(qs::mirror::begin_full(store, S, 41));
  auto learned = rows();
  // The studio's own paths: 14 of the structure tier and 19 of the detail tier.
  EXPECT_EQ(learned.size(), 33u);
  EXPECT_TRUE(learned["/v1/studio/libraries?archived=include"].stale);
  EXPECT_EQ(learned["/v1/studio/card"].tier, 1);
  EXPECT_EQ(qs::mirror::read_state(store, S)->cursor, 41);

  // Only the entries whose id is a text lead to new paths. The one without an id and the one with
  // the number 7 are passed over without spoiling the rest.
  record("/v1/studio/libraries", parse(R"({"items":[{"id":"L1"},{"id":"L2"},{"name":"no id"},{"id":7}]})"));
  learned = rows();
  // Each of the two libraries brings 20 paths.
  EXPECT_EQ(learned.size(), 33u + 40u);
  for (const auto& route : qs::sync_map::library_paths("L2")) {
    ASSERT_TRUE(learned.contains(route.path)) << route.path;
    EXPECT_EQ(learned[route.path], (Row{static_cast<int>(route.tier), true, {}, {}})) << route.path;
  }
  const auto counts = qs::mirror::counts(store, S);
  ASSERT_TRUE(counts);
  // The total is 33 + 40 = 73. Stale structure rows are the studio's 14 less the library list just
  // recorded, plus 3 for each library: 19. Stale detail rows are 19 plus 17 for each library: 53.
  // Nothing is in the media index, hence the last 0.
  EXPECT_EQ(*counts, (Counts{73, 14 - 1 + 2 * 3, 19 + 2 * 17, 0}));
}

TEST_F(Mirror, DiscoversTheRoutesAnAnswerImplies) {
  const std::string albums = LIB + "/albums";
  const std::string galleries = LIB + "/albums/A/galleries";
  // A case records one answer into an otherwise empty table and names exactly the rows that must
  // appear beside it.
  struct Case {
    const char* name;
    std::string path;
    std::string data;
    std::vector<qs::sync_map::Route> added;  // stale rows beyond the recorded one
    Tier tier = Tier::Structure;             // of the recorded path's row
  };
  // The two lengths sit on either side of the limit: a cursor of 512 characters is followed, one
  // of 513 is ignored.
  const std::string long_cursor(513, 'a');
  const std::string max_cursor(512, 'a');
  // A list may be a bare array or an object with an items array; an object in place of that array
  // yields nothing. A publication counts as current only with a real true, so P4 with 1 is left
  // out. A cursor with a slash, a plus or a space is ignored like an empty one. A next page takes
  // the tier of the row it was found in, except for media pages, which become Structure even
  // behind a detail row.
  const std::vector<Case> cases = {
      {"libraries as a list", "/v1/studio/libraries", R"([{"id":"X"}])", qs::sync_map::library_paths("X")},
      {"libraries object without items", "/v1/studio/libraries", R"({"id":"X"})", {}},
      {"libraries items not a list", "/v1/studio/libraries?archived=include", R"({"items":{"id":"X"}})", {}},
      {"albums", albums, R"({"items":[{"id":"A"},{"id":1}]})", qs::sync_map::album_paths("L", "A")},
      {"galleries", galleries, R"([{"id":"G"}])", qs::sync_map::gallery_paths("L", "A", "G")},
      {"galleries object items", galleries, R"({"items":{"a":{"id":"G"}}})", {}},
      {"current publications", "/v1/studio/publications",
       R"({"items":[{"id":"P1","isCurrent":true},{"id":"P2","isCurrent":false},{"id":"P3"},{"id":"P4","isCurrent":1}]})",
       {{"/v1/studio/publications/P1", Tier::Structure}}},
      {"cursor with colon", albums, R"({"items":[],"nextCursor":"a:b-c.d_e~f"})",
       {{albums + "?cursor=a:b-c.d_e~f", Tier::Structure}}},
      {"cursor of 512", "/v1/studio/people?x=1", R"({"nextCursor":")" + max_cursor + "\"}",
       {{"/v1/studio/people?x=1&cursor=" + max_cursor, Tier::Details}}, Tier::Details},
      {"cursor of 513", albums, R"({"nextCursor":")" + long_cursor + "\"}", {}},
      {"cursor with slash", albums, R"({"nextCursor":"a/b"})", {}},
      {"cursor with plus", albums, R"({"nextCursor":"a+b"})", {}},
      {"cursor with space", albums, R"({"nextCursor":"a b"})", {}},
      {"empty cursor", albums, R"({"nextCursor":""})", {}},
      {"cursor not text", albums, R"({"nextCursor":5})", {}},
      {"next media page", GAL + "/media?limit=200&status=ready", R"({"items":[],"nextCursor":"c2"})",
       {{GAL + "/media?limit=200&status=ready&cursor=c2", Tier::Structure}}},
      {"next publications page", "/v1/studio/publications", R"({"items":[],"nextCursor":"c2"})",
       {{"/v1/studio/publications?cursor=c2", Tier::Structure}}},
      // A list's later pages have the tier of its first page.
      {"next library list page", "/v1/studio/libraries", R"({"items":[],"nextCursor":"c2"})",
       {{"/v1/studio/libraries?cursor=c2", Tier::Structure}}},
      {"next album list page", albums + "?archived=include", R"({"items":[],"nextCursor":"c2"})",
       {{albums + "?archived=include&cursor=c2", Tier::Structure}}},
      {"next gallery list page", galleries, R"({"items":[],"nextCursor":"c2"})",
       {{galleries + "?cursor=c2", Tier::Structure}}},
      {"next page of a detail list", LIB + "/accesses", R"({"items":[],"nextCursor":"c2"})",
       {{LIB + "/accesses?cursor=c2", Tier::Details}}, Tier::Details},
      {"next media page of a detail row", GAL + "/media?limit=10", R"({"items":[],"nextCursor":"c2"})",
       {{GAL + "/media?limit=10&cursor=c2", Tier::Structure}}, Tier::Details},
      {"other route", "/v1/studio/me", R"({"items":[{"id":"X"}]})", {}},
  };
  for (const auto& c : cases) {
    // Rows left by the case before would upset the count below.
    exec("DELETE FROM mirror_responses");
    known(c.path, *qs::json::parse_strict(c.data), c.tier);
    auto got = rows();
    // The exact size catches paths that should not have been added; the loop below only finds
    // missing ones.
    EXPECT_EQ(got.size(), c.added.size() + 1) << c.name;
    // Finding new paths must not make the recorded row itself stale again.
    EXPECT_FALSE(got[c.path].stale) << c.name;
    for (const auto& route : c.added) {
      ASSERT_TRUE(got.contains(route.path)) << c.name << " " << route.path;
      EXPECT_EQ(got[route.path].tier, static_cast<int>(route.tier)) << c.name << " " << route.path;
      EXPECT_TRUE(got[route.path].stale) << c.name << " " << route.path;
    }
  }
}

TEST_F(Mirror, MarksKnownCurrentPublicationsAndNextPagesStaleAgain) {
  // Answered first, so that the row is fresh and the list recorded below has something to turn
  // stale again.
  known("/v1/studio/publications/P1", parse(R"({"publication":{}})"));
  // Put in the detail tier on purpose. The album list recorded further down is Structure, so its
  // next page has to be lifted from 1 to 0.
  known(LIB + "/albums?cursor=c2", parse("{}"), Tier::Details);
  ASSERT_FALSE(rows()["/v1/studio/publications/P1"].stale);
  known("/v1/studio/publications", parse(R"({"items":[{"id":"P1","isCurrent":true}]})"));
  known(LIB + "/albums", parse(R"({"items":[],"nextCursor":"c2"})"));
  auto got = rows();
  EXPECT_TRUE(got["/v1/studio/publications/P1"].stale);
  EXPECT_EQ(got["/v1/studio/publications/P1"].tier, 0);
  EXPECT_TRUE(got[LIB + "/albums?cursor=c2"].stale);
  EXPECT_EQ(got[LIB + "/albums?cursor=c2"].body, "{}");  // marked, not emptied
  EXPECT_EQ(got[LIB + "/albums?cursor=c2"].tier, 0);     // stored as a detail, moved up with its list
  // A detail list never moves a structure page down.
  known(LIB + "/accesses", parse(R"({"items":[],"nextCursor":"c3"})"), Tier::Details);
  // The c4 page is stored as Structure before the detail list reaches it.
  add({{LIB + "/accesses?cursor=c4", Tier::Structure}});
  // The c3 page already exists as a detail row, found by the accesses list above, so the default
  // tier of known() has no effect. The page that names c4 is thus a detail page, and c4 must still
  // stay at 0.
  known(LIB + "/accesses?cursor=c3", parse(R"({"items":[],"nextCursor":"c4"})"));
  EXPECT_EQ(rows()[LIB + "/accesses?cursor=c4"].tier, 0);
}

// The mark for a complete mirror may be set only when no structure row is stale, and a list's next
// page is such a row until its own answer comes.
TEST_F(Mirror, AListIsCompleteOnlyWithAllItsPages) {
  // Each list of the studio's tree, first recorded with a next page.
  const std::vector<std::string> lists = {"/v1/studio/libraries", LIB + "/albums", LIB + "/albums/A/galleries"};
  for (const auto& list : lists) {
    SCOPED_TRACE(list);
    // Begins each round without the mark for a complete mirror and with the rows of the round
    // before removed.
    ASSERT_TRUE(qs::mirror::begin_full(store, S, 0));
    // Takes the studio's own paths out of the picture, so that only the list under test can hold
    // the mark back.
    exec("UPDATE mirror_responses SET stale = 0");
    add({{list, Tier::Structure}});
    record(list, parse(R"({"items":[{"id":"X"}],"nextCursor":"c2"})"));
    // Recording the list also brought stale rows for the item X. They are made fresh here, which
    // leaves the second page as the one stale row.
    exec("UPDATE mirror_responses SET stale = 0 WHERE path NOT LIKE '%cursor=%'");
    ASSERT_TRUE(qs::mirror::finish_run(store, S, T0, std::nullopt, std::nullopt));
    EXPECT_FALSE(qs::mirror::read_state(store, S)->full_synced_at) << "complete without its second page";
    // The one row counted is the second page.
    EXPECT_EQ(qs::mirror::counts(store, S)->stale_core, 1);

    // This page has no nextCursor, so the list ends here. The rows it brings for Y are made fresh
    // by the next line.
    record(list + "?cursor=c2", parse(R"({"items":[{"id":"Y"}]})"));
    exec("UPDATE mirror_responses SET stale = 0");
    ASSERT_TRUE(qs::mirror::finish_run(store, S, T0, std::nullopt, std::nullopt));
    EXPECT_EQ(qs::mirror::read_state(store, S)->full_synced_at, T0);
  }
}

// Recording a first media page deletes the stored later pages of the same list. The cases are
// paths where a loose test for later pages would also hit the first page itself.
TEST_F(Mirror, AFirstMediaPageNeverDropsItself) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string first;  // a first page as the route catalogue makes it
  };
  // The s suffix on the last id keeps its NUL byte. As a plain C string the id would end at "G"
  // and the case would test nothing special.
  const Case cases[] = {
      {"plain", qs::sync_map::media_page("L", "A", "G", "ready")},
      // A gallery id from the service that reads as a media page with "Cursor=".
      {"Cursor= in an id", qs::sync_map::gallery_base("L", "A", "G/media?Cursor=x")},
      {"upper-case cursor in the query", GAL + "/media?limit=200&status=ready&CURSOR=x"},
      // LIKE stops at a NUL byte, so this matched every page of gallery "G".
      {"NUL in an id", qs::sync_map::media_page("L", "A", "G\0x"s, "ready")},
  };
  const Json page = parse(R"({"items":[{"id":"M1","libraryId":"L","albumId":"A","galleryId":"G"}]})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM mirror_responses; DELETE FROM mirror_media");
    // A real later page of the same list goes; the page itself stays.
    const std::string later = qs::mirror::with_cursor(c.first, "next");
    // Gives the recording a page that it really has to delete, so the case also fails if the
    // deletion stops working.
    add({{later, Tier::Structure}});
    known(c.first, page);
    auto stored = qs::mirror::read_answer(store, S, c.first);
    ASSERT_TRUE(stored);
    // A bare has_value check comes first because a page that deleted itself reads as no answer,
    // not as an error.
    EXPECT_TRUE(stored->has_value()) << "the page deleted itself";
    if (stored->has_value()) {
      EXPECT_EQ((*stored)->data, page);
    }
    EXPECT_FALSE(rows().contains(later));
    // The index follows the fields of the item and not the gallery id in the path, so M1 is found
    // in these cases as well.
    EXPECT_TRUE(media().contains("media:M1"));
  }
}

TEST_F(Mirror, AFirstMediaPageDropsTheOldLaterPagesOfItsOwnList) {
  const std::string first = GAL + "/media?limit=200&status=ready";
  // The second path has its query in another order. Pages belong together when their base is the
  // same and their query parameters, without the cursor, form the same set.
  const std::vector<std::string> same_list = {GAL + "/media?limit=200&status=ready&cursor=a",
                                              GAL + "/media?status=ready&cursor=b&limit=200"};
  // Each of these differs from the first page in one point only, so a failure names the comparison
  // that has become too loose.
  const std::vector<std::string> kept = {
      GAL + "/media?limit=200&status=deleted&cursor=a",  // another status
      GAL + "/media?limit=100&status=ready&cursor=a",    // another limit
      GAL + "/Media?limit=200&status=ready&cursor=a",    // LIKE ignores case; the base must not
      GAL + "x/media?limit=200&status=ready&cursor=a",   // a longer base
  };
  for (const auto& path : same_list) add({{path, Tier::Structure}});
  for (const auto& path : kept) add({{path, Tier::Structure}});
  // A later page itself drops nothing.
  known(same_list[0], parse(R"({"items":[]})"));
  // Both lists are still there in full: recording a page that has a cursor deletes nothing.
  EXPECT_EQ(rows().size(), same_list.size() + kept.size() + 0);
  known(first, parse(R"({"items":[]})"));
  auto got = rows();
  for (const auto& path : same_list) EXPECT_FALSE(got.contains(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(got.contains(path)) << path;

  // A base with LIKE's wildcards matches only itself.
  const std::string odd = "/v1/studio/libraries/a_b%/albums/A/galleries/G/media";
  add({{"/v1/studio/libraries/axb%/albums/A/galleries/G/media?limit=200&status=ready&cursor=z", Tier::Structure},
       {"/v1/studio/libraries/a_bzz/albums/A/galleries/G/media?limit=200&status=ready&cursor=z", Tier::Structure},
       {odd + "?limit=200&status=ready&cursor=z", Tier::Structure}});
  // Asks for the later pages without recording anything. The question is given as status then
  // limit while the stored page has limit then status, so this also checks that the order does not
  // matter.
  auto chain = store.with([&](Connection& c) { return qs::mirror::chain_behind(c, S, odd + "?status=ready&limit=200"); });
  ASSERT_TRUE(chain);
  EXPECT_EQ(*chain, std::vector<std::string>{odd + "?limit=200&status=ready&cursor=z"});
}

TEST_F(Mirror, StoresTheAnswerWithTheQueuedEditsLaidOver) {
  auto entry = qs::journal::read_entry(
      R"({"operation":{"method":"PATCH","target":"/v1/studio/profile","operationKey":"k1","body":"{}"},
          "patches":[{"kind":"merge","path":"/v1/studio/profile","fields":{"name":"Local"}}]})");
  ASSERT_TRUE(entry) << entry.error();
  // The edit is queued before the answer arrives, as when the user has changed the profile offline
  // and the service still returns the old one.
  ASSERT_TRUE(qs::journal::enqueue(store, S, entry->operation, entry->patches, T0));
  // The queued merge replaces name with "Local" and leaves city as the service sent it.
  known("/v1/studio/profile", parse(R"({"name":"Server","city":"Kraków"})"));
  // Compared as JSON and not as text, so the order of the stored keys does not matter.
  EXPECT_EQ(parse(rows()["/v1/studio/profile"].body->c_str()), parse(R"({"name":"Local","city":"Kraków"})"));
  // keep_answer: an unknown live answer becomes a fresh detail row, overlaid.
  ASSERT_TRUE(qs::mirror::keep_answer(store, S, "/v1/studio/profile?x=1", parse(R"({"name":"S"})"), T0));
  EXPECT_EQ(rows()["/v1/studio/profile?x=1"], (Row{1, false, 200, R"({"name":"Local"})"}));
  // A known row keeps its tier.
  ASSERT_TRUE(qs::mirror::keep_answer(store, S, "/v1/studio/profile", parse("{}"), T0));
  EXPECT_EQ(rows()["/v1/studio/profile"].tier, 0);
}

TEST_F(Mirror, KeepsBlobsByPath) {
  // The length is given because the bytes contain a NUL, at which a plain C string would end.
  ASSERT_TRUE(qs::mirror::keep_blob(store, S, "/v1/studio/logo", "image/png", std::string("a\0b", 3), T0));
  // The same path again: type, bytes and time are replaced together.
  ASSERT_TRUE(qs::mirror::keep_blob(store, S, "/v1/studio/logo", "image/jpeg", std::string("\xff\xd8", 2), "t2"));
  auto blob = store.with([&](Connection& c) -> qs::sqlite::Result<std::string> {
    // hex turns the bytes into plain text, so type, time and content can be compared in one
    // string.
    auto q = c.prepare("SELECT content_type || ' ' || fetched_at || ' ' || hex(bytes) FROM mirror_blobs");
    if (!q) return std::unexpected(q.error());
    auto row = q->step();
    if (!row) return std::unexpected(row.error());
    return q->column_text(0);
  });
  EXPECT_EQ(blob, "image/jpeg t2 FFD8");
}

TEST(MirrorPaths, CursorsQuestionsAndIds) {
  struct CursorCase {
    std::string path, cursor, want;
  };
  // An old cursor and empty parameters are removed, the rest keep their order, and the new cursor
  // goes last just as given, without further encoding. So "/p?&a=1&&cursor=x&cursor=y" with "c%2F"
  // gives "/p?a=1&cursor=c%2F". Only the first question mark begins the query; a second one is
  // part of a value.
  const CursorCase cursors[] = {
      {"/p?limit=200&cursor=old&status=ready", "new", "/p?limit=200&status=ready&cursor=new"},
      {"/p", "c", "/p?cursor=c"},
      {"/p?", "c", "/p?cursor=c"},
      {"/p?&a=1&&cursor=x&cursor=y", "c%2F", "/p?a=1&cursor=c%2F"},
      {"/p?a=1?b=2", "c", "/p?a=1?b=2&cursor=c"},
  };
  for (const auto& c : cursors) EXPECT_EQ(qs::mirror::with_cursor(c.path, c.cursor), c.want) << c.path;

  // The parameters come back sorted, without the cursor and without empty ones, so that two pages
  // of one list give equal results.
  EXPECT_EQ(qs::mirror::chain_question("/p?status=ready&cursor=z&&limit=200"),
            (std::vector<std::string>{"limit=200", "status=ready"}));
  EXPECT_TRUE(qs::mirror::chain_question("/p").empty());

  struct IdsCase {
    const char* data;
    std::vector<std::string_view> ids;
  };
  // Only objects with a text id inside an array count: the number 1, the bare "d" and the object
  // without an id are skipped. An object that merely has an id of its own is not a list.
  const IdsCase ids[] = {
      {R"([{"id":"a"},{"id":"b"}])", {"a", "b"}},
      {R"({"items":[{"id":"c"},{"id":1},"d",{"x":"e"}]})", {"c"}},
      {R"({"items":{"x":{"id":"a"}}})", {}},
      {R"({"id":"a"})", {}},
      {R"("a")", {}},
  };
  for (const auto& c : ids) {
    // Kept in a variable because the ids are string views into it and must not outlive it.
    const Json data = parse(c.data);
    EXPECT_EQ(qs::mirror::ids_of(data), c.ids) << c.data;
  }
}

// ---------------------------------------------------------------------------
// Media index

TEST(MirrorMediaKeys, SafeKeysKeepLettersDigitsAndDashes) {
  struct Case {
    std::string text, want;
  };
  // Other characters than ASCII letters, digits, "-" and "_" become one "_" each, whatever their
  // length in bytes, and a byte that is not valid UTF-8 also gives one. The result is cut at 120:
  // 119 x and two such characters give 119 x and a single "_". The literal "zdj" is split because
  // the c after \x99 would otherwise be read as a further hex digit.
  const Case cases[] = {
      {"a/b.c", "a_b_c"},
      {"Ab-9_~", "Ab-9__"},
      {"zdj\xc4\x99" "cie", "zdj_cie"},         // one character, one "_"
      {"\xf0\x9f\x93\xb7x", "_x"},
      {"a\xffz", "a_z"},
      {std::string(130, 'x'), std::string(120, 'x')},
      {std::string(119, 'x') + "\xc4\x99\xc4\x99", std::string(119, 'x') + "_"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qs::mirror::safe_key(c.text), c.want) << c.text;
}

TEST_F(Mirror, IndexesTheMediaThatPagesList) {
  // Upper case on purpose: the hash is used as the key exactly as it was sent.
  const std::string upper(64, 'A');
  // The hash serves as the key only with exactly 64 hex digits. The other entries miss that in
  // different ways: 63 digits, 64 characters of which the last is a g, and 65 digits. The last
  // three entries have no text gallery id, or are not objects at all.
  const Json page = parse((R"({"items":[
    {"id":"m1","libraryId":"L","albumId":"A","galleryId":"G","sha256":")" + upper + R"(","sizeBytes":12,"kind":"video","status":"processing"},
    {"id":"a/b.c","libraryId":"L","albumId":"A","galleryId":"G","sha256":")" + std::string(63, 'a') + R"(","sizeBytes":12.5},
    {"id":"m3","libraryId":"L","albumId":"A","galleryId":"G","sha256":")" + std::string(63, 'a') + R"(g","sizeBytes":-4},
    {"id":"m4","libraryId":"L","albumId":"A","galleryId":"G","sha256":")" + std::string(65, 'a') + R"(","sizeBytes":1e3},
    {"id":"m5","libraryId":"L","albumId":"A"},
    {"id":"m6","libraryId":"L","albumId":"A","galleryId":7},
    "junk"
  ]})").c_str());
  known(GAL + "/media?limit=200&status=ready", page);
  // Without a usable hash the key is "m-" and the safe form of the id, so a/b.c gives m-a_b_c. A
  // missing kind becomes photo and a missing status becomes ready. Only a whole number is kept as
  // the size, so 12.5 and 1e3 give none while -4 stays.
  const std::map<std::string, MediaRow> want = {
      {"media:m1", {"L", "A", "G", "video", "processing", upper, 12, 0}},
      {"media:a/b.c", {"L", "A", "G", "photo", "ready", "m-a_b_c", {}, 0}},
      {"media:m3", {"L", "A", "G", "photo", "ready", "m-m3", -4, 0}},
      {"media:m4", {"L", "A", "G", "photo", "ready", "m-m4", {}, 0}},
  };
  EXPECT_EQ(media(), want);
  EXPECT_EQ(*qs::mirror::media_key(store, S, "media", "m1"), upper);
  // The key is looked up by source and id together, so an uploaded m1 is not found as a
  // publication.
  EXPECT_EQ(*qs::mirror::media_key(store, S, "publication", "m1"), std::nullopt);
  EXPECT_EQ(qs::mirror::media_place(store, S, "m3"), (qs::mirror::Place{"L", "A", "G"}));
  // m5 came without a gallery and was never indexed, so it has no place.
  EXPECT_EQ(qs::mirror::media_place(store, S, "m5"), std::nullopt);
}

TEST_F(Mirror, KeepsMissesOnlyWhileTheFileAndStatusStay) {
  const std::string first = GAL + "/media?limit=200&status=ready";
  const auto item = [](const char* id, const char* sha, const char* status) {
    return Json{{"id", id}, {"libraryId", "L"}, {"albumId", "A"}, {"galleryId", "G"}, {"sha256", sha},
                {"status", status}};
  };
  // Two valid hashes, so the key column shows directly which file a row stands for.
  const std::string a(64, 'a'), b(64, 'b');
  known(first, Json{{"items", {item("same", a.c_str(), "ready"), item("file", a.c_str(), "ready"),
                               item("state", b.c_str(), "ready")}}});
  // Sets the counter by hand, since a newly indexed row starts at 0.
  exec("UPDATE mirror_media SET misses = 5");
  // A later page (no clearing of the gallery's rows) lists them again.
  known(first + "&cursor=x", Json{{"items", {item("same", a.c_str(), "ready"), item("file", b.c_str(), "ready"),
                                             item("state", b.c_str(), "deleted")}}});
  auto got = media();
  EXPECT_EQ(got["media:same"].misses, 5);
  // A new hash means another file, so earlier misses say nothing about it; a new status resets the
  // count in the same way.
  EXPECT_EQ(got["media:file"].misses, 0);
  EXPECT_EQ(got["media:file"].key, b);
  EXPECT_EQ(got["media:state"].misses, 0);
}

// The rows of a page are written in key order, not as listed: an id listed
// more than once still ends as its last listing says, whatever lies between.
TEST_F(Mirror, AnIdListedTwiceInAPageEndsAsItsLastListing) {
  const auto item = [](const std::string& id, const std::string& sha, const char* status) {
    return Json{{"id", id}, {"libraryId", "L"}, {"albumId", "A"}, {"galleryId", "G"}, {"sha256", sha},
                {"status", status}};
  };
  Json items = Json::array();
  std::map<std::string, MediaRow> want;
  // As an example m9 is listed at step 20 with the hash letter c and at step 30 with the letter a,
  // so it must end with a. The two listings of an id lie ten steps apart, which gives the same
  // status both times; the hash is what tells them apart.
  for (int i = 0; i < 40; ++i) {
    // Only the letters a to f, because a hash that is not hex would not be used as the key.
    const std::string sha(64, static_cast<char>('a' + i % 6));
    const char* status = i % 2 == 0 ? "ready" : "processing";
    // Ids listed in falling order, each of the first ten again further down.
    const std::string id = "m" + std::to_string(i < 30 ? 29 - i : 39 - i);
    items.push_back(item(id, sha, status));
    // Plain assignment overwrites, so the expectation keeps the last listing, unlike the
    // try_emplace used for paths above.
    want["media:" + id] = {"L", "A", "G", "photo", status, sha, {}, 0};
  }
  // The cursor makes this a later page, so the result comes from the listing alone and not from
  // clearing the gallery first.
  known(GAL + "/media?limit=200&status=ready&cursor=x", Json{{"items", items}});
  EXPECT_EQ(media(), want);
}
// A first page is the start of a fresh listing: uploaded media of that gallery and status which it
// no longer names must leave the index.
TEST_F(Mirror, AFirstPageReplacesItsStatusRowsOfTheGallery) {
  const auto item = [](const std::string& id, const std::string& gallery, const char* status) {
    return Json{{"id", id}, {"libraryId", "L"}, {"albumId", "A"}, {"galleryId", gallery}, {"status", status}};
  };
  const auto seed = [&] {
    exec("DELETE FROM mirror_media");
    // Seeded through a later page, because a first page would clear rows itself. The item in G2
    // and the one with the deleted status show how far the clearing reaches.
    known(GAL + "/media?limit=200&status=ready&cursor=seed",
          Json{{"items", {item("r1", "G", "ready"), item("r2", "G", "ready"), item("d1", "G", "deleted"),
                          item("o1", "G2", "ready")}}});
  };
  struct Case {
    std::string path;
    std::vector<std::string> left;
  };
  // Clearing happens only for the query in the exact form limit then status. The same parameters
  // in another order, or with one more, still add the new item but remove nothing.
  const Case cases[] = {
      {GAL + "/media?limit=200&status=ready", {"media:d1", "media:new", "media:o1"}},
      {GAL + "/media?limit=200&status=deleted", {"media:new", "media:o1", "media:r1", "media:r2"}},
      {GAL + "/media?status=ready&limit=200", {"media:d1", "media:new", "media:o1", "media:r1", "media:r2"}},
      {GAL + "/media?limit=200&status=ready&x=1", {"media:d1", "media:new", "media:o1", "media:r1", "media:r2"}},
  };
  for (const auto& c : cases) {
    seed();
    known(c.path, Json{{"items", {item("new", "G", "ready")}}});
    std::vector<std::string> left;
    // The map is sorted by its key, so the expected lists must be written in that order too.
    for (const auto& [key, row] : media()) left.push_back(key);
    EXPECT_EQ(left, c.left) << c.path;
  }
}

TEST_F(Mirror, IndexesTheCurrentPublicationsPhotos) {
  // The current publication of a gallery replaces the published photos indexed for that gallery.
  // Only a real false in available leaves a photo out, so u4 with "no" stays, and a photoUid that
  // is not a text is skipped.
  const char* current = R"({"publication":{"libraryId":"L","albumId":"A","galleryId":"G","isCurrent":true},
    "items":[{"photoUid":"u/1","versionCreatedAt":"2026-01-01T00:00:00Z","sizeBytes":9},
             {"photoUid":"u2"},
             {"photoUid":"u3","available":false},
             {"photoUid":"u4","available":"no"},
             {"photoUid":5}]})";
  exec(
      "INSERT INTO mirror_media VALUES ('s1','publication','old','L','A','G','photo','ready','p-old-0',NULL,3),"
      "('s1','publication','elsewhere','L','A','G2','photo','ready','p-e-0',NULL,0)");
  known("/v1/studio/publications/P", parse(current));
  // The key is "p-", the safe id, and the safe version time, or 0 when there is none. The colons
  // of the time turn into underscores while its dashes stay. The row "old" is gone because the
  // publication no longer lists it; "elsewhere" belongs to G2 and is not touched.
  const std::map<std::string, MediaRow> want = {
      {"publication:elsewhere", {"L", "A", "G2", "photo", "ready", "p-e-0", {}, 0}},
      {"publication:u/1", {"L", "A", "G", "photo", "ready", "p-u_1-2026-01-01T00_00_00Z", 9, 0}},
      {"publication:u2", {"L", "A", "G", "photo", "ready", "p-u2-0", {}, 0}},
      {"publication:u4", {"L", "A", "G", "photo", "ready", "p-u4-0", {}, 0}},
  };
  EXPECT_EQ(media(), want);
  EXPECT_EQ(qs::mirror::media_place(store, S, "u2"), std::nullopt);  // only uploaded media have a place

  // Not current, or without a gallery: the index stays.
  for (const char* other : {R"({"publication":{"libraryId":"L","albumId":"A","galleryId":"G","isCurrent":false},"items":[]})",
                            R"({"publication":{"libraryId":"L","albumId":"A","isCurrent":true},"items":[]})"}) {
    known("/v1/studio/publications/P", parse(other));
    EXPECT_EQ(media(), want) << other;
  }
}

// ---------------------------------------------------------------------------
// Sync state and stale bookkeeping

TEST_F(Mirror, TracksHowEachPassEnded) {
  // A studio that has never been synced reads as a default state, not as an error.
  EXPECT_EQ(*qs::mirror::read_state(store, S), SyncState{});
  ASSERT_TRUE(qs::mirror::finish_run(store, S, "t1", 250, std::nullopt));
  // There are no rows at all yet, so no structure row is stale and the pass counts as a full one:
  // both the time of the last good pass and the full mark become t1.
  EXPECT_EQ(*qs::mirror::read_state(store, S), (SyncState{{}, "t1", {}, 250, "t1"}));

  ASSERT_TRUE(qs::mirror::finish_run(store, S, "t2", std::nullopt, "network"));
  // A failed pass stores its error and moves neither time. Giving no clock offset keeps the stored
  // 250.
  EXPECT_EQ(*qs::mirror::read_state(store, S), (SyncState{{}, "t1", "network", 250, "t1"}));
  ASSERT_TRUE(qs::mirror::finish_run(store, S, "t3", std::nullopt, std::nullopt));
  // The next good pass clears the error and moves its own time to t3. The full mark stays at t1,
  // because it is set when missing and not renewed by later passes.
  EXPECT_EQ(*qs::mirror::read_state(store, S), (SyncState{{}, "t3", {}, 250, "t1"}));
  ASSERT_TRUE(qs::mirror::finish_run(store, S, "t4", -7, std::nullopt));
  EXPECT_EQ(qs::mirror::read_state(store, S)->clock_offset_ms, -7);

  // A full start clears the mark; it comes back once no structure row is stale.
  ASSERT_TRUE(qs::mirror::begin_full(store, S, 9));
  ASSERT_TRUE(qs::mirror::finish_run(store, S, "t5", std::nullopt, std::nullopt));
  // The full start left stale structure rows, so the pass is good but the mark stays empty. The
  // last good time and the clock offset outlive the full start.
  EXPECT_EQ(*qs::mirror::read_state(store, S), (SyncState{9, "t5", {}, -7, {}}));
  // Only the structure tier is made fresh. The detail rows are still stale, which does not hold
  // the mark back.
  exec("UPDATE mirror_responses SET stale = 0 WHERE tier = 0");
  ASSERT_TRUE(qs::mirror::finish_run(store, S, "t6", std::nullopt, std::nullopt));
  EXPECT_EQ(qs::mirror::read_state(store, S)->full_synced_at, "t6");
  exec("UPDATE mirror_responses SET stale = 1");
  ASSERT_TRUE(qs::mirror::finish_run(store, S, "t7", std::nullopt, std::nullopt));
  // Rows that go stale later do not take away a mark once it is set; only a new full start does.
  EXPECT_EQ(qs::mirror::read_state(store, S)->full_synced_at, "t6");

  ASSERT_TRUE(qs::mirror::request_full(store, S));
  // Asking for a full pass clears just the cursor. The times, the clock offset and the full mark
  // remain until the pass begins.
  EXPECT_EQ(*qs::mirror::read_state(store, S), (SyncState{{}, "t7", {}, -7, "t6"}));
  ASSERT_TRUE(qs::mirror::request_full(store, "new"));
  EXPECT_EQ(*qs::mirror::read_state(store, "new"), SyncState{});
}

TEST_F(Mirror, AFullStartKeepsBlobsAndOtherStudios) {
  add({{"/v1/studio/old", Tier::Details}});
  // The same path and the same media id exist under a second studio, so a delete that forgot the
  // studio would show.
  add({{"/v1/studio/old", Tier::Details}}, "s2");
  exec(
      "INSERT INTO mirror_media VALUES ('s1','media','m','L','A','G','photo','ready','k',NULL,0),"
      "('s2','media','m','L','A','G','photo','ready','k',NULL,0)");
  ASSERT_TRUE(qs::mirror::keep_blob(store, S, "/v1/studio/logo", "image/png", "x", T0));
  ASSERT_TRUE(qs::mirror::begin_full(store, S, 3));
  EXPECT_FALSE(rows().contains("/v1/studio/old"));
  EXPECT_EQ(rows().size(), 33u);
  EXPECT_TRUE(media().empty());
  EXPECT_EQ(rows("s2").size(), 1u);
  EXPECT_EQ(media("s2").size(), 1u);
  // One row in total, no stale structure row, one stale detail row, and one entry in the media
  // index.
  EXPECT_EQ(*qs::mirror::counts(store, "s2"), (Counts{1, 0, 1, 1}));

  // Queries over the stale rows, and the wipe of everything.
  const auto structure = qs::mirror::next_stale(store, S, Tier::Structure, 3);
  // Stale rows come in path order, at most as many as asked for.
  EXPECT_EQ(*structure, (std::vector<std::string>{"/v1/studio/dashboard", "/v1/studio/highlight-rule",
                                                   "/v1/studio/integrations"}));
  // A limit of 0 means none, not "no limit".
  EXPECT_TRUE(qs::mirror::next_stale(store, S, Tier::Details, 0)->empty());
  EXPECT_EQ(qs::mirror::next_stale(store, S, Tier::Details, 100)->size(), 19u);
  record("/v1/studio/me", parse("{}"));
  add({{"/v1/studio/me", Tier::Details}});  // stored and fresh: stays so
  EXPECT_EQ(rows()["/v1/studio/me"], (Row{0, false, 200, "{}"}));
  // One structure row has been answered, so 13 of the 14 are still stale, while the total stays
  // 33.
  EXPECT_EQ(*qs::mirror::counts(store, S), (Counts{33, 13, 19, 0}));
  EXPECT_EQ(*qs::mirror::counts(store, "none"), Counts{});

  // Takes no studio: it empties the tables for all of them, blobs and sync state included.
  ASSERT_TRUE(qs::mirror::wipe(store));
  for (const char* table : {"mirror_responses", "mirror_media", "mirror_blobs", "sync_state"}) {
    auto n = store.with([&](Connection& c) -> qs::sqlite::Result<std::int64_t> {
      auto q = c.prepare(std::string("SELECT COUNT(*) FROM ") + table);
      if (!q) return std::unexpected(q.error());
      if (auto row = q->step(); !row) return std::unexpected(row.error());
      return q->column_int64(0);
    });
    EXPECT_EQ(n, 0) << table;
  }
}

// ---------------------------------------------------------------------------
// Change feed

Change change(std::string entity, std::string id, std::string op = "update", std::optional<std::string> lib = {},
              std::optional<std::string> album = {}, std::optional<std::string> gallery = {}) {
  // The first value is the same 1 for all changes made here. The cursor that ends up stored is the
  // one given to apply_changes.
  return {1, std::move(entity), std::move(id), std::move(op), std::move(lib), std::move(album), std::move(gallery)};
}

// Starts from a mirror that is completely fresh, so whatever is stale afterwards was marked by the
// page under test.
class MirrorChanges : public Mirror {
 protected:
  // Some tests call this again by hand after emptying the tables, to run several cases in one
  // test. It therefore must not rely on anything that only a new fixture provides.
  void SetUp() override {
    ASSERT_TRUE(qs::mirror::begin_full(store, S, 1));
    // Everything fresh, two libraries with a gallery each, and media of both sources.
    add(qs::sync_map::library_paths("L"));
    add(qs::sync_map::album_paths("L", "A"));
    add(qs::sync_map::gallery_paths("L", "A", "G"));
    add(qs::sync_map::library_paths("L2"));
    add(qs::sync_map::gallery_paths("L2", "A2", "G2"));
    // The added rows are stale and empty. This gives them an answer as well, so tests can see that
    // marking a row keeps its body.
    exec("UPDATE mirror_responses SET stale = 0, status = 200, body = '{}'");
    // The id m1 stands under both sources, to show that deleting an uploaded photo leaves the
    // published one of the same id alone.
    exec(
        "INSERT INTO mirror_media VALUES "
        "('s1','media','m1','L','A','G','photo','ready','k1',NULL,0),"
        "('s1','media','m2','L','A','G','photo','ready','k2',NULL,0),"
        "('s1','publication','m1','L','A','G','photo','ready','p1',NULL,0),"
        "('s1','media','n1','L2','A2','G2','photo','ready','k3',NULL,0)");
  }

  std::set<std::string> stale() {
    std::set<std::string> out;
    for (const auto& [path, row] : rows()) {
      if (row.stale) out.insert(path);
    }
    return out;
  }

  // With each trigger in place the page fails with its error and leaves the
  // answers, the media index and the cursor (1) as they were.
  void fails_leaving_all_as_it_was(const std::vector<Change>& page, const std::vector<std::string>& triggers) {
    const auto rows_before = rows();
    const auto media_before = media();
    for (const std::string& trigger : triggers) {
      exec(trigger);
      const auto applied = qs::mirror::apply_changes(store, S, page, 99);
      // Dropped before the first check, because a failed ASSERT returns at once and would leave
      // the trigger in place for the calls that follow.
      exec("DROP TRIGGER fail");
      ASSERT_FALSE(applied) << trigger;
      EXPECT_EQ(applied.error(), "injected") << trigger;
      EXPECT_EQ(rows(), rows_before) << trigger;
      EXPECT_EQ(media(), media_before) << trigger;
      EXPECT_EQ(qs::mirror::read_state(store, S)->cursor, 1) << trigger;
    }
  }

  // The slash or question mark after the root is what keeps library L from also selecting the
  // paths of L2.
  std::set<std::string> under(const std::string& root) {
    std::set<std::string> out;
    for (const auto& [path, row] : rows()) {
      if (path == root || path.starts_with(root + "/") || path.starts_with(root + "?")) out.insert(path);
    }
    return out;
  }
};

TEST_F(MirrorChanges, AnEmptyPageStoresTheCursorOnly) {
  const auto before = rows();
  // Three pages that change nothing: an empty one, an unknown entity, and an album that does not
  // say which library it is in. The cursor must still move on, or the same page would be fetched
  // again.
  for (const auto& page : {std::vector<Change>{}, std::vector<Change>{change("unknown", "x"), change("album", "A")}}) {
    // This studio has no state row yet, so storing the cursor also has to create it.
    ASSERT_TRUE(qs::mirror::apply_changes(store, "fresh", page, 77));
    EXPECT_EQ(qs::mirror::read_state(store, "fresh")->cursor, 77);
    ASSERT_TRUE(qs::mirror::apply_changes(store, S, page, 78));
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(media().size(), 4u);
  }
  EXPECT_EQ(qs::mirror::read_state(store, S)->cursor, 78);
}

TEST_F(MirrorChanges, DeletedThingsTakeTheirPathsAndMediaWithThem) {
  const std::string lib2 = "/v1/studio/libraries/L2";
  struct Case {
    const char* name;
    Change change;
    std::vector<std::string> gone_roots;  // with the translations of the deleted thing
    std::vector<std::string> media_left;
  };
  // Deleting a library, album or gallery removes both sources of media beneath it. Deleting one
  // photo removes the uploaded entry only, and nothing if the change does not name its gallery.
  const Case cases[] = {
      {"library", change("library", "L", "delete"), {LIB, "/v1/studio/translations/library/L"}, {"media:n1"}},
      {"album", change("album", "A", "delete", "L"), {LIB + "/albums/A", "/v1/studio/translations/album/A"},
       {"media:n1"}},
      {"gallery", change("gallery", "G", "delete", "L", "A"), {GAL, "/v1/studio/translations/gallery/G"},
       {"media:n1"}},
      {"media", change("media", "m1", "delete", "L", "A", "G"), {}, {"media:m2", "media:n1", "publication:m1"}},
      {"media without its gallery", change("media", "m1", "delete", "L", "A"), {},
       {"media:m1", "media:m2", "media:n1", "publication:m1"}},
      {"library change", change("library", "L", "update"), {},
       {"media:m1", "media:m2", "media:n1", "publication:m1"}},
  };
  for (const auto& c : cases) {
    // sync_state is emptied too, so that each case starts from the same cursor.
    exec("DELETE FROM mirror_responses; DELETE FROM mirror_media; DELETE FROM sync_state;");
    SetUp();
    const auto before = rows();
    std::set<std::string> gone;
    for (const auto& root : c.gone_roots) gone.merge(under(root));
    ASSERT_TRUE(qs::mirror::apply_changes(store, S, {c.change}, 5)) << c.name;
    const auto after = rows();
    // Checks both directions: a path under a deleted root must be gone, and any other must still
    // be there, even if the change has marked it stale.
    for (const auto& [path, row] : before) EXPECT_EQ(after.contains(path), !gone.contains(path)) << c.name << " " << path;
    std::vector<std::string> left;
    for (const auto& [key, row] : media()) left.push_back(key);
    EXPECT_EQ(left, c.media_left) << c.name;
    // 19 of the 20 library paths lie below the library's own root, and its gallery adds 16 more.
    EXPECT_EQ(under(lib2).size(), 19u + 16u) << c.name;  // the other library is untouched
  }
}

TEST_F(MirrorChanges, MarksWhatChangesTouchAndDropsWinOverMarks) {
  const std::string album = LIB + "/albums/A";
  ASSERT_TRUE(qs::mirror::apply_changes(
      store, S,
      {change("media", "m1", "delete", "L", "A", "G"), change("archive", "x"),
       // Created and deleted in one page: its paths come and go again.
       change("gallery", "N", "create", "L", "A"), change("gallery", "N", "delete", "L", "A"),
       change("library", "L2", "delete")},
      9));
  // The complete set, so one mark too many fails as well. Paths of N and L2 cannot appear in it,
  // because a dropped row is gone no matter which marks would have matched it.
  const std::set<std::string> want = {
      GAL + "/media?limit=200&status=ready",
      GAL + "/media?limit=200&status=deleted",
      GAL,
      album + "/galleries",
      album + "/galleries?archived=include",
      "/v1/studio/storage",
      GAL + "/archive",
      album,
      "/v1/studio/libraries",
      "/v1/studio/libraries?archived=include",
      "/v1/studio/dashboard",
  };
  EXPECT_EQ(stale(), want);
  EXPECT_TRUE(under(album + "/galleries/N").empty());
  EXPECT_FALSE(rows().contains("/v1/studio/translations/gallery/N"));
  EXPECT_FALSE(rows().contains("/v1/studio/translations/library/L2"));
  EXPECT_TRUE(under("/v1/studio/libraries/L2").empty());
  EXPECT_EQ(qs::mirror::read_state(store, S)->cursor, 9);

  // A new library's paths arrive stale, and a later mark in the page changes nothing more.
  ASSERT_TRUE(qs::mirror::apply_changes(store, S, {change("library", "L3"), change("setting", "watermark")}, 10));
  const auto got = rows();
  // Some of these paths may match the watermark mark of the same page. Being stale already and
  // without an answer, they must look as if they had only been added.
  for (const auto& route : qs::sync_map::library_paths("L3")) {
    EXPECT_EQ(got.at(route.path), (Row{static_cast<int>(route.tier), true, {}, {}})) << route.path;
  }
  EXPECT_TRUE(got.at(LIB + "/watermark").stale);
  EXPECT_TRUE(got.at("/v1/studio/watermark").stale);
}

TEST_F(MirrorChanges, AFailureLeavesMirrorAndCursorAsTheyWere) {
  // The page needs each kind of write: new paths for L9, marks, deleted paths and deleted media. A
  // page without one of them would never fire the matching trigger below.
  const std::vector<Change> page = {change("library", "L9"), change("media", "m1", "delete", "L", "A", "G"),
                                    change("album", "A", "delete", "L"), change("comment", "c")};
  // One trigger for each kind of write, down to the cursor. The media trigger looks at published
  // photos only, so the single photo's own delete passes and the failure comes with the album. A
  // TEMP trigger acts only on the connection that made it, so the store must use that same
  // connection for both calls.
  const char* failing[] = {
      "CREATE TEMP TRIGGER fail AFTER INSERT ON mirror_responses BEGIN SELECT RAISE(ABORT, 'injected'); END",
      "CREATE TEMP TRIGGER fail AFTER UPDATE ON mirror_responses BEGIN SELECT RAISE(ABORT, 'injected'); END",
      "CREATE TEMP TRIGGER fail AFTER DELETE ON mirror_responses BEGIN SELECT RAISE(ABORT, 'injected'); END",
      "CREATE TEMP TRIGGER fail AFTER DELETE ON mirror_media WHEN old.source = 'publication' BEGIN "
      "SELECT RAISE(ABORT, 'injected'); END",
      "CREATE TEMP TRIGGER fail AFTER UPDATE ON sync_state BEGIN SELECT RAISE(ABORT, 'injected'); END",
  };
  fails_leaving_all_as_it_was(page, {std::begin(failing), std::end(failing)});
  // The same page goes through once the triggers are gone, which shows that the failures above
  // came from them.
  ASSERT_TRUE(qs::mirror::apply_changes(store, S, page, 99));
  EXPECT_EQ(qs::mirror::read_state(store, S)->cursor, 99);
}

TEST_F(MirrorChanges, MarksCommittedAheadOfAFailingPageAreTakenBack) {
  // More answers than one commit of marks holds, so that some are committed
  // before the failure.
  exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4499) "
       "INSERT INTO mirror_responses (studio_id, path, tier, status, body, stale) "
       "SELECT 's1', '" + GAL + "/x' || i || '/feedback', 1, 200, '{}', 0 FROM n");
  // The new comment marks the feedback rows made above, and L9 adds rows, so the page needs both
  // the marks and its own transaction.
  const std::vector<Change> page = {change("comment", "c", "create"), change("library", "L9")};
  // In byte order x3000 comes after 2226 of the x rows: x0, the 1111 whose number starts with 1,
  // the 1111 starting with 2, and x3, x30 and x300. That is far enough along to fall behind the
  // first commit.
  const std::string failing[] = {
      // In the second commit of marks (paths in byte order).
      "CREATE TEMP TRIGGER fail AFTER UPDATE ON mirror_responses WHEN new.path = '" + GAL +
          "/x3000/feedback' AND new.stale = 1 BEGIN SELECT RAISE(ABORT, 'injected'); END",
      // In the page's own transaction, after every mark is committed.
      "CREATE TEMP TRIGGER fail AFTER UPDATE ON sync_state BEGIN SELECT RAISE(ABORT, 'injected'); END",
  };
  // Comparing with the snapshot shows that marks already committed are undone, and not merely that
  // the last transaction was rolled back.
  fails_leaving_all_as_it_was(page, {std::begin(failing), std::end(failing)});
  ASSERT_TRUE(qs::mirror::apply_changes(store, S, page, 99));
  // One row from early in the order and one from far behind it, so marking did not stop after its
  // first batch.
  EXPECT_TRUE(rows().at(GAL + "/x3000/feedback").stale);
  EXPECT_TRUE(rows().at(GAL + "/x0/feedback").stale);
  EXPECT_TRUE(rows().contains("/v1/studio/libraries/L9"));
}

// What a page does, worked out the plain way: every stored path (after the
// page's additions) tested against every pattern of the page.
struct Expected {
  std::map<std::string, Row> rows;
  std::map<std::string, MediaRow> media;
};

// Works on copies of the tables and uses no SQL, so it can serve as an independent answer to
// compare apply_changes with.
Expected plainly(std::map<std::string, Row> rows, std::map<std::string, MediaRow> media,
                 const std::vector<Change>& page) {
  std::vector<qs::sync_map::Pattern> marks, drops;
  for (const Change& c : page) {
    const auto effect = qs::sync_map::effect(c);
    // A change without an effect is skipped, as for an unknown entity.
    if (!effect) continue;
    // Additions come first and keep existing rows, so that a path created by the page can also be
    // marked or dropped by it.
    for (const auto& route : effect->add) rows.try_emplace(route.path, Row{static_cast<int>(route.tier), true, {}, {}});
    marks.insert(marks.end(), effect->stale.begin(), effect->stale.end());
    drops.insert(drops.end(), effect->drop.begin(), effect->drop.end());
    if (c.entity == "media" && c.op == "delete") media.erase("media:" + c.id);
  }
  const auto any = [](const std::vector<qs::sync_map::Pattern>& patterns, const std::string& path) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const auto& p) { return p.matches(path); });
  };
  // Drops are applied after all changes are collected, whatever their order in the page, and a
  // path that is both marked and dropped is gone.
  std::erase_if(rows, [&](const auto& row) { return any(drops, row.first); });
  // A row that was stale before stays so even if no mark of the page matches it.
  for (auto& [path, row] : rows) row.stale = row.stale || any(marks, path);
  for (const auto& drop : drops) {
    std::vector<std::string> pieces;
    // The text begins with a slash, so the first piece is empty. "/v1/studio/libraries/L" gives
    // "", v1, studio, libraries and L: 5 pieces. An album root gives 7 and a gallery root 9, while
    // "/v1/studio/translations/library/L" gives 6 and so selects no media.
    for (std::size_t at = 0;;) {
      const std::size_t end = drop.text.find('/', at);
      // For the last piece end is npos; the length is then larger than what is left, and substr
      // takes the rest.
      pieces.push_back(drop.text.substr(at, end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    std::erase_if(media, [&](const auto& m) {
      const MediaRow& r = m.second;
      // Only the last id is compared, not its parents. That is enough here because no two parents
      // in the test data share an album or gallery id.
      return (pieces.size() == 5 && r.library == pieces.back()) || (pieces.size() == 7 && r.album == pieces.back()) ||
             (pieces.size() == 9 && r.gallery == pieces.back());
    });
  }
  return {std::move(rows), std::move(media)};
}

TEST_F(MirrorChanges, MarksAndDropsAgreeWithMatchingEveryStoredPath) {
  const std::string album = LIB + "/albums/A";
  // Neighbours of the selected paths in byte order, ids that begin alike,
  // queries, wildcard characters of LIKE and words inside longer ones.
  const std::vector<std::string> extra = {
      GAL + "1",  GAL + "1/feedback", GAL + "-x", GAL + ".x", GAL + "0", GAL + ">", GAL + "@", GAL + "?q=1",
      GAL + "/media?limit=200&status=ready&cursor=c2", GAL + "/feedback/7", GAL + "/feedbacks", GAL + "/x/feedback?y=1",
      album + "/galleries/G%", album + "/galleries/G_", album + "/galleries/G_/watermark", LIB + "1/albums",
      "/v1/studio/libraries?archived=include&x=1", "/v1/studio/publications/P1", "/v1/studio/publications?q",
      "/v1/studio/storage?x", "/v1/studio/translations/gallery/G?x", "/v1/studio/mywatermark", GAL + "/watermark/x",
  };
  struct Case {
    const char* name;
    std::vector<Change> page;
  };
  // Each case aims at a way in which a search by range or by LIKE could differ from testing single
  // paths: G1 beside G, L1 beside L, "G_" and "G%" as ids, and "G?x", whose path reads like
  // gallery G with a query.
  const Case cases[] = {
      {"exact marks", {change("media", "m1", "update", "L", "A", "G"), change("plan", "p")}},
      {"tree marks", {change("publication", "P", "update", "L", "A", "G"), change("card", "c"),
                      change("setting", "branding")}},
      {"suffix and contains marks", {change("setting", "watermark:gallery"), change("comment", "c", "create"),
                                     change("approval", "a", "update", "L", "A", "G"), change("access", "x")}},
      {"drops win over marks", {change("gallery", "G", "delete", "L", "A"), change("comment", "c"),
                                change("setting", "watermark"), change("media", "m1", "update", "L", "A", "G")}},
      {"ids that begin alike", {change("gallery", "G1", "delete", "L", "A"), change("library", "L1", "delete")}},
      {"wildcards", {change("gallery", "G_", "delete", "L", "A"), change("gallery", "G%", "update", "L", "A")}},
      {"an id with a question mark", {change("gallery", "G?x", "delete", "L", "A"),
                                      change("content-text", "gallery:G?x"), change("album", "A?", "update", "L")}},
      {"created, marked and dropped", {change("album", "N", "create", "L"), change("setting", "watermark"),
                                       change("album", "N", "delete", "L"), change("library", "L2", "delete")}},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM mirror_responses; DELETE FROM mirror_media; DELETE FROM sync_state;");
    SetUp();
    std::vector<qs::sync_map::Route> routes;
    // The extra paths go in as details next to those of SetUp. In byte order "-" and "." stand
    // just before "/", and "0" just after it, while ">" and "@" enclose "?", so a range with a
    // wrong end would take one of them in.
    for (const auto& path : extra) routes.push_back({path, Tier::Details});
    add(routes);
    exec("UPDATE mirror_responses SET stale = 0, status = 200, body = '{}'");
    // Some rows stale already: they stay so.
    exec("UPDATE mirror_responses SET stale = 1 WHERE path LIKE '%/watermark' AND path LIKE '%/albums/A/%'");
    // Media for galleries G1 and "G?x", so that dropping those galleries has something to remove
    // from the index as well.
    exec("INSERT INTO mirror_media VALUES ('s1','media','g1','L','A','G1','photo','ready','k9',NULL,0),"
         "('s1','media','gq','L','A','G?x','photo','ready','k8',NULL,0)");
    // Must be worked out before the page is applied, because rows() and media() read the tables as
    // they are at that moment.
    const Expected want = plainly(rows(), media(), c.page);
    ASSERT_TRUE(qs::mirror::apply_changes(store, S, c.page, 5)) << c.name;
    EXPECT_EQ(rows(), want.rows) << c.name;
    EXPECT_EQ(media(), want.media) << c.name;
  }
}

TEST_F(Mirror, AFailedRecordingLeavesNothingBehind) {
  const std::string first = GAL + "/media?limit=200&status=ready";
  // Recording this first page would delete the old later page, clear the gallery's ready media,
  // add the new item and add a page for c2. The failure has to undo whatever part of that was
  // already done.
  add({{first, Tier::Structure}, {first + "&cursor=old", Tier::Structure}});
  exec("INSERT INTO mirror_media VALUES ('s1','media','r','L','A','G','photo','ready','k',NULL,0)");
  // Fires when the new item enters the index, after the row for r has been put in by hand above.
  exec("CREATE TEMP TRIGGER fail AFTER INSERT ON mirror_media BEGIN SELECT RAISE(ABORT, 'injected'); END");
  const auto rows_before = rows();
  // Called directly, since the helper record() treats a failure as a failed test.
  const auto recorded = qs::mirror::record(
      store, S, first,
      200, parse(R"({"items":[{"id":"n","libraryId":"L","albumId":"A","galleryId":"G"}],"nextCursor":"c2"})"), T0);
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error(), "injected");
  // The first page is still stale and unanswered, the old later page is back, and there is no row
  // for c2.
  EXPECT_EQ(rows(), rows_before);
  EXPECT_EQ(media().size(), 1u);
}

}  // namespace
