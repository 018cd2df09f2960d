// Pinned folders: their records, the user's actions and the listing.
#include "folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "mirror.h"
#include "support/store_rows.h"
#include "support/upload_files.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using folders::Target;

// The ordinary place for a pin in these tests: studio, library, album, gallery, in that order.
// Tests of separation pin against a target that differs from it in studio or gallery.
const Target gallery_a{"studio-1", "lib-1", "album-1", "gal-a"};

// Sets an environment variable for one scope, then puts the old value back.
class ScopedEnv {
 public:
  // A null value unsets the variable, while an empty string sets it to empty; the display path
  // test depends on that difference.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The text is copied because the pointer from getenv may stop being valid once setenv or
    // unsetenv runs below.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was absent before is removed again rather than left empty, so later tests see
  // the environment they would have seen without this scope.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Just the pointer is kept, so the name must outlive the object; the callers here pass string
  // literals.
  const char* name_;
  // Empty optional means the variable was not set; a variable set to empty text is held as an
  // empty string.
  std::optional<std::string> old_;
};

// googletest builds a new fixture object for each test, and so a new catalog. Tests that count
// whole tables or update without a WHERE rely on starting with no pinned folders.
struct FolderRecords : ::testing::Test {
  test::Catalog catalog;

  // ASSERT_TRUE leaves this helper alone on failure, not the calling test, which carries on with
  // its later checks.
  void sql(const std::string& statement) {
    auto done = catalog.store.with([&](sqlite::Connection& c) { return c.exec(statement); });
    ASSERT_TRUE(done) << done.error();
  }
  // The result has two layers: the outer one fails on a store error, the inner one is empty when
  // the path was already pinned. Both count as a test failure here, and the id returned is then 0.
  // Both flags are passed as false, which reads back as recursive 0 and adopted 0.
  std::int64_t pin(const Target& target, const std::string& path) {
    auto pinned = folders::pin(catalog.store, target, path, false, false);
    EXPECT_TRUE(pinned && *pinned) << path;
    return pinned && *pinned ? **pinned : 0;
  }
  // A file row: state, media id (or NULL), remove_requested, reason (or NULL).
  void file(std::int64_t folder, const std::string& rel, const std::string& state, const std::string& media = "NULL",
            int requested = 0, const std::string& reason = "NULL") {
    // The helper quotes rel and state, but media and reason go in as raw SQL. Text for them must
    // bring its own quotes, as in "'m1'", while a bare NULL stays a real null.
    sql("INSERT INTO folder_files (folder_id, rel_path, size_bytes, mtime_ms, state, media_id, remove_requested, "
        "reason) VALUES (" +
        std::to_string(folder) + ", '" + rel + "', 10, 20, '" + state + "', " + media + ", " +
        std::to_string(requested) + ", " + reason + ")");
  }
  // Reads a single column, so queries that check several join them with ||. In SQLite a NULL
  // operand makes the whole joined text NULL, hence the COALESCE to '-' around nullable columns.
  std::vector<std::string> rows(const std::string& query) { return test::column_texts(catalog.store, query); }
};

TEST_F(FolderRecords, PinStoresThePathWithoutTrailingSeparatorsAndNamesTheFolder) {
  struct Case {
    std::string given, stored, name;
  };
  // The stored paths must differ from one another, since pinning one twice would fail the helper.
  // "/" and "//" are kept as given because stripping would leave nothing. White space, including
  // the no-break and ideographic spaces, is trimmed from the name but stays in the path. A name
  // that comes out blank becomes "Folder", a final "." yields the directory before it, and the
  // invalid byte FF becomes U+FFFD in both.
  const std::vector<Case> cases = {
      {"/photos/Shoot/", "/photos/Shoot", "Shoot"},
      {"/photos/Wedding\\\\", "/photos/Wedding", "Wedding"},
      {"/photos/ Trip 2024 ", "/photos/ Trip 2024 ", "Trip 2024"},
      {"/photos/   /", "/photos/   ", "Folder"},
      {"/photos/\xC2\xA0Noon\xE3\x80\x80", "/photos/\xC2\xA0Noon\xE3\x80\x80", "Noon"},
      {"/", "/", "Folder"},
      {"//", "//", "Folder"},
      {"/photos/raw/.", "/photos/raw/.", "raw"},
      {"/photos/caf\xC3\xA9", "/photos/caf\xC3\xA9", "caf\xC3\xA9"},
      {"/photos/bad\xFF", "/photos/bad\xEF\xBF\xBD", "bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(folders::stored_path(c.given), c.stored);
    const std::int64_t id = pin(gallery_a, c.given);
    // The tail "000-" means not recursive, not paused, not adopted and no problem. The first case
    // therefore reads "/photos/Shoot|Shoot|000-".
    EXPECT_EQ(rows("SELECT path || '|' || name || '|' || recursive || paused || adopted || COALESCE(problem, '-') "
                   "FROM sync_folders WHERE id = " +
                   std::to_string(id)),
              std::vector<std::string>{c.stored + "|" + c.name + "|000-"});
  }
}

TEST_F(FolderRecords, APathIsPinnedOnceWhateverItsStudioOrGallery) {
  const std::int64_t id = pin(gallery_a, "/photos/Shoot/");
  EXPECT_TRUE(folders::is_pinned(catalog.store, "/photos/Shoot"));
  EXPECT_TRUE(folders::is_pinned(catalog.store, "/photos/Shoot//"));
  EXPECT_FALSE(folders::is_pinned(catalog.store, "/photos/shoot"));  // byte for byte
  // The second target shares no part with the first, so the path by itself decides whether a pin
  // is a repeat.
  for (const Target& target : {gallery_a, Target{"studio-2", "l", "a", "g"}}) {
    auto again = folders::pin(catalog.store, target, "/photos/Shoot", true, true);
    ASSERT_TRUE(again) << again.error();
    // A repeated pin is a success without an id, which callers can tell apart from a store error.
    EXPECT_EQ(*again, std::nullopt);
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sync_folders"), std::vector<std::string>{"1"});
  auto adopted = folders::pin(catalog.store, gallery_a, "/photos/Local", true, true);
  ASSERT_TRUE(adopted && *adopted);
  EXPECT_GT(**adopted, id);
  // "1124" is recursive 1, adopted 1 and a creation time 24 characters long, the length of
  // "2026-01-01T00:00:00.000Z". The time itself varies, so its length is checked instead.
  EXPECT_EQ(rows("SELECT recursive || adopted || length(created_at) FROM sync_folders WHERE path = '/photos/Local'"),
            std::vector<std::string>{"1124"});
}

TEST(FolderPaths, DisplayPathWritesTheHomeFolderAsTilde) {
  struct Case {
    const char* home;
    const char* profile;
    std::string path, shown;
  };
  // The home folder must be followed by a separator or the end of the path: "/home/anna" begins
  // with "/home/ann" but goes on with a letter, so it stays whole. USERPROFILE is consulted when
  // HOME is unset, not when HOME is empty.
  const std::vector<Case> cases = {
      {"/home/ann", nullptr, "/home/ann/Photos", "~/Photos"},
      {"/home/ann", nullptr, "/home/ann", "~"},
      {"/home/ann", nullptr, "/home/ann\\x", "~\\x"},
      {"/home/ann", nullptr, "/home/anna/Photos", "/home/anna/Photos"},
      {"/home/ann", nullptr, "/srv/home/ann", "/srv/home/ann"},
      {"", "/home/bob", "/home/bob/x", "/home/bob/x"},  // HOME set but empty: no home
      {nullptr, "/home/bob", "/home/bob/x", "~/x"},
      {nullptr, nullptr, "/home/bob/x", "/home/bob/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Both variables are set or unset for each case, so the machine's own values cannot affect the
    // result. They are restored at the end of each pass.
    ScopedEnv home("HOME", c.home);
    ScopedEnv profile("USERPROFILE", c.profile);
    EXPECT_EQ(folders::display_path(c.path), c.shown);
  }
}

TEST_F(FolderRecords, KeepAndPublishTouchOnlyTheirRowsOfTheStudiosFolder) {
  const std::int64_t id = pin(gallery_a, "/p/a");
  const std::int64_t other = pin(gallery_a, "/p/b");
  // One text per row, as path, state with the request flag, then reason. Ordering by folder first
  // puts the row of the second folder last.
  const auto states = [&] {
    return rows("SELECT rel_path || ':' || state || remove_requested || ':' || COALESCE(reason, '-') "
                "FROM folder_files ORDER BY folder_id, rel_path");
  };
  // Five states that neither action may touch, each in a row named after its state and without a
  // media id.
  for (const std::string state : {"seen", "queued", "sent", "skipped", "refused"}) file(id, state, state);
  // The reason on this row shows that a publish request also clears an earlier refusal.
  file(id, "changed", "changed", "'m1'", 0, "'refused'");
  file(id, "changed-asked", "changed", "'m2'", 1);
  file(id, "gone", "gone", "'m3'");
  file(id, "gone-asked", "gone", "'m4'", 1);
  file(other, "gone", "gone", "'m5'");

  // Another studio's id changes nothing.
  EXPECT_EQ(folders::keep_as_is(catalog.store, "studio-2", id), 0);
  EXPECT_EQ(folders::request_publish(catalog.store, "studio-2", id), 0);

  // Four rows match: two changed and two gone. The two that were already asked for are counted
  // again, so the number is not that of newly requested rows.
  EXPECT_EQ(folders::request_publish(catalog.store, "studio-1", id), 4);
  EXPECT_EQ(states(), (std::vector<std::string>{
                          "changed:changed1:-", "changed-asked:changed1:-", "gone:gone1:-", "gone-asked:gone1:-",
                          "queued:queued0:-", "refused:refused0:-", "seen:seen0:-", "sent:sent0:-",
                          "skipped:skipped0:-", "gone:gone0:-"}));

  // Keep on a folder where only some rows are asked for.
  sql("UPDATE folder_files SET remove_requested = 0, reason = 'storage' WHERE rel_path IN ('changed', 'gone') "
      "AND folder_id = " + std::to_string(id));
  // Two rows are kept: "changed" returns to sent and loses its reason, while the row for "gone" is
  // deleted. The two rows with a removal request stay as they were, as does the "gone" row of the
  // other folder.
  EXPECT_EQ(folders::keep_as_is(catalog.store, "studio-1", id), 2);
  EXPECT_EQ(states(), (std::vector<std::string>{
                          "changed:sent0:-", "changed-asked:changed1:-", "gone-asked:gone1:-", "queued:queued0:-",
                          "refused:refused0:-", "seen:seen0:-", "sent:sent0:-", "skipped:skipped0:-",
                          "gone:gone0:-"}));
  // Keeping a changed file leaves it tied to the media already published.
  EXPECT_EQ(rows("SELECT media_id FROM folder_files WHERE rel_path = 'changed'"), std::vector<std::string>{"m1"});
}

TEST_F(FolderRecords, UnpinUnderTakesTheScopeAndWhatLiesBelowIt) {
  const std::int64_t in_album = pin({"studio-1", "lib", "al-1", "g1"}, "/p/1");
  const std::int64_t in_album_2 = pin({"studio-1", "lib", "al-1", "g2"}, "/p/2");
  // "al-10" begins with the text "al-1", so this folder would be lost if the scope were matched as
  // a plain prefix instead of by whole path segments.
  const std::int64_t alike = pin({"studio-1", "lib", "al-10", "g1"}, "/p/3");
  const std::int64_t other_studio = pin({"studio-2", "lib", "al-1", "g1"}, "/p/4");
  file(in_album, "x.jpg", "sent", "'m'");
  const auto ids = [&] { return rows("SELECT id FROM sync_folders ORDER BY id"); };

  // A gallery path removes that gallery's folder and leaves its sibling g1 in the same album.
  folders::unpin_under(catalog.store, "studio-1", "/v1/studio/libraries/lib/albums/al-1/galleries/g2");
  EXPECT_EQ(ids(), (std::vector<std::string>{std::to_string(in_album), std::to_string(alike),
                                             std::to_string(other_studio)}));
  // The album path takes the remaining folder below it, along with that folder's file row. The
  // album of the same id in studio-2 is kept.
  folders::unpin_under(catalog.store, "studio-1", "/v1/studio/libraries/lib/albums/al-1");
  EXPECT_EQ(ids(), (std::vector<std::string>{std::to_string(alike), std::to_string(other_studio)}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM folder_files"), std::vector<std::string>{"0"});
  // "li" is the start of "lib" but not a whole segment, so nothing is removed.
  folders::unpin_under(catalog.store, "studio-1", "/v1/studio/libraries/li");
  EXPECT_EQ(ids(), (std::vector<std::string>{std::to_string(alike), std::to_string(other_studio)}));
  (void)in_album_2;
}

TEST_F(FolderRecords, FolderActionsAnswerWhetherTheStudiosFolderChanged) {
  const std::int64_t id = pin(gallery_a, "/p/a");
  file(id, "x.jpg", "sent", "'m'");
  // Gives recheck a problem to clear. No WHERE is needed with a single folder.
  sql("UPDATE sync_folders SET problem = 'gallery-gone'");

  EXPECT_FALSE(folders::set_paused(catalog.store, "studio-2", id, true));
  // With one folder in the store, id + 1 belongs to none.
  EXPECT_FALSE(folders::set_paused(catalog.store, "studio-1", id + 1, true));
  EXPECT_TRUE(folders::set_paused(catalog.store, "studio-1", id, true));
  EXPECT_FALSE(folders::recheck(catalog.store, "studio-2", id));
  EXPECT_TRUE(folders::recheck(catalog.store, "studio-1", id));
  // Recheck clears the problem but does not resume the folder: paused is still 1.
  EXPECT_EQ(rows("SELECT paused || COALESCE(problem, '-') FROM sync_folders"), std::vector<std::string>{"1-"});

  EXPECT_EQ(folders::unpin(catalog.store, "studio-2", id), 0);
  EXPECT_EQ(folders::unpin(catalog.store, "studio-1", id), 1);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM folder_files"), std::vector<std::string>{"0"});
}

TEST_F(FolderRecords, ListCountsEachFoldersFilesAndSortsByNameIgnoringCase) {
  // Fixes the home folder so that "/home/ann/gamma" is listed as "~/gamma" on any machine.
  ScopedEnv home("HOME", "/home/ann");
  const std::int64_t gamma = pin(gallery_a, "/home/ann/gamma");
  const std::int64_t alpha = pin({"studio-1", "lib-1", "album-1", "gal-b"}, "/x/alpha");
  const std::int64_t beta = pin(gallery_a, "/y/Beta");
  // The same name as an earlier folder. The one pinned first, whose path also sorts first, is
  // expected ahead of it.
  const std::int64_t alpha_2 = pin(gallery_a, "/z/alpha");
  // This name would sort to the front, so a listing that mixed studios would fail both the size
  // and the order checks.
  pin({"studio-2", "lib-1", "album-1", "gal-a"}, "/w/Aardvark");
  // The counter keeps relative paths distinct where a state repeats: the two sent rows become
  // sent3 and sent4.
  int n = 0;
  for (const std::string state : {"seen", "queued", "sent", "sent", "skipped", "refused"}) {
    file(beta, state + std::to_string(++n), state);
  }
  file(beta, "c1", "changed", "'m'");
  // A changed file with a reason and no request counts twice, under changed and under
  // replaceRefused.
  file(beta, "c2", "changed", "'m'", 0, "'storage'");
  file(beta, "c3", "changed", "'m'", 1);
  file(beta, "g1", "gone", "'m'");
  file(beta, "g2", "gone", "'m'", 1);
  file(beta, "g3", "gone", "'m'", 1);
  sql("UPDATE sync_folders SET paused = 1, recursive = 1, problem = 'missing' WHERE id = " + std::to_string(beta));

  // Titles: the library from its list, the album from its own answer; the
  // gallery is not mirrored.
  auto kept = mirror::keep_answer(catalog.store, "studio-1", "/v1/studio/libraries",
                                  json::Json::array({{{"id", "lib-0"}, {"title", "Other"}},
                                                     {{"id", "lib-1"}, {"title", "Weddings"}}}),
                                  "2026-01-01T00:00:00.000Z");
  ASSERT_TRUE(kept) << kept.error();
  kept = mirror::keep_answer(catalog.store, "studio-1", "/v1/studio/libraries/lib-1/albums/album-1",
                             json::Json{{"id", "album-1"}, {"title", "Smith"}}, "2026-01-01T00:00:00.000Z");
  ASSERT_TRUE(kept) << kept.error();

  const auto listed = folders::list(catalog.store, "studio-1");
  // Five folders are pinned, less the one in studio-2. Ignoring case puts Beta after both alphas;
  // by byte value its capital B would come first.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].id, alpha);
  EXPECT_EQ(listed[1].id, alpha_2);
  EXPECT_EQ(listed[2].id, beta);
  EXPECT_EQ(listed[3].id, gamma);
  EXPECT_EQ(listed[3].path, "~/gamma");
  EXPECT_EQ(listed[1].galleryId, "gal-a");

  // Comparing whole records also covers the fields not set here, which must keep their defaults,
  // such as the missing gallery title.
  folders::Summary expected;
  expected.id = beta;
  expected.name = "Beta";
  expected.path = "/y/Beta";
  expected.libraryId = "lib-1";
  expected.albumId = "album-1";
  expected.galleryId = "gal-a";
  expected.recursive = true;
  expected.paused = true;
  expected.problem = "missing";
  // Waiting joins seen and queued, one row each. The skipped row adds to none of the counts set
  // here.
  expected.waiting = 2;
  expected.sent = 2;
  // c1 and c2 are changed without a request; c3 has one and counts as replacing instead. The gone
  // rows split the same way: g1 is gone, g2 and g3 are removing.
  expected.changed = 2;
  expected.replacing = 1;
  expected.replaceRefused = 1;
  expected.gone = 1;
  expected.removing = 2;
  expected.refused = 1;
  expected.libraryTitle = "Weddings";
  expected.albumTitle = "Smith";
  EXPECT_EQ(listed[2], expected);

  // A folder without files counts nothing.
  EXPECT_EQ(folders::to_json(listed[3]),
            (json::Json{{"id", gamma},           {"name", "gamma"},         {"path", "~/gamma"},
                        {"libraryId", "lib-1"},  {"albumId", "album-1"},    {"galleryId", "gal-a"},
                        {"recursive", false},    {"paused", false},         {"problem", nullptr},
                        {"waiting", 0},          {"sent", 0},               {"changed", 0},
                        {"replacing", 0},        {"replaceRefused", 0},     {"gone", 0},
                        {"removing", 0},         {"refused", 0},            {"refusedNames", 0},
                        {"libraryTitle", "Weddings"}, {"albumTitle", "Smith"}, {"galleryTitle", nullptr}}));

  EXPECT_TRUE(folders::list(catalog.store, "studio-3").empty());
}

TEST_F(FolderRecords, TitlesComeFromTheItemsAnswerElseFromItsList) {
  // A failed assertion leaves the lambda, not the test, so later title checks would still run.
  const auto keep = [&](const std::string& path, const json::Json& data) {
    auto kept = mirror::keep_answer(catalog.store, "studio-1", path, data, "2026-01-01T00:00:00.000Z");
    ASSERT_TRUE(kept) << kept.error();
  };
  EXPECT_EQ(folders::place_title(catalog.store, "studio-1", "l", "a", "g"), std::nullopt);
  keep("/v1/studio/libraries/l/albums/a", json::Json{{"title", "Album"}});
  // Levels without a known title are left out, with no separator in their place.
  EXPECT_EQ(folders::place_title(catalog.store, "studio-1", "l", "a", "g"), "Album");
  // An item answer without a text title falls back to the list; a list
  // element whose id is not text is passed over.
  keep("/v1/studio/libraries/l", json::Json{{"title", 7}});
  // The library's own title is the number 7, so the list supplies "Lib". Its first element has a
  // numeric id and is skipped without spoiling the search.
  keep("/v1/studio/libraries", json::Json::array({{{"id", 1}, {"title", "Number"}}, {{"id", "l"}, {"title", "Lib"}}}));
  keep("/v1/studio/libraries/l/albums/a/galleries", json::Json{{"items", json::Json::array()}});
  // The gallery list is empty, so the text ends at the album.
  EXPECT_EQ(folders::place_title(catalog.store, "studio-1", "l", "a", "g"), "Lib \u203A Album");
  keep("/v1/studio/libraries/l/albums/a/galleries/g", json::Json{{"title", "Gal"}});
  EXPECT_EQ(folders::place_title(catalog.store, "studio-1", "l", "a", "g"), "Lib \u203A Album \u203A Gal");
  // Mirrored answers belong to a studio, so the same ids under another one give no title.
  EXPECT_EQ(folders::place_title(catalog.store, "studio-2", "l", "a", "g"), std::nullopt);
}

TEST_F(FolderRecords, MediaOfListsTheGallerysFolderFilesWithMedia) {
  const std::int64_t first = pin(gallery_a, "/p/a");
  const std::int64_t second = pin(gallery_a, "/p/b");
  const std::int64_t elsewhere = pin({"studio-1", "lib-1", "album-1", "gal-b"}, "/p/c");
  const std::int64_t other_studio = pin({"studio-2", "lib-1", "album-1", "gal-a"}, "/p/d");
  // Rows go in out of order, second folder first and z before a, so the sorted result cannot come
  // from insertion order.
  file(second, "b.jpg", "sent", "'m4'");
  file(first, "z.jpg", "gone", "'m2'");
  file(first, "a.jpg", "changed", "'m1'");
  // Has no media id yet and must be missing from the result.
  file(first, "q.jpg", "queued");
  file(elsewhere, "a.jpg", "sent", "'m5'");
  file(other_studio, "a.jpg", "sent", "'m6'");
  // The first flag is true for a gone file and the second for a changed one; a sent file has
  // neither. The rows in gal-b and in the gal-a of studio-2 are left out.
  EXPECT_EQ(folders::media_of(catalog.store, "studio-1", "gal-a"),
            (std::vector<folders::FromFolder>{{first, "m1", false, true},
                                              {first, "m2", true, false},
                                              {second, "m4", false, false}}));
}

TEST_F(FolderRecords, WatcherStatementsSelectTheirRows) {
  const std::int64_t a = pin(gallery_a, "/p/a");
  const std::int64_t b = pin({"studio-2", "l", "al", "g"}, "/p/b");
  const std::int64_t c = pin(gallery_a, "/p/c");
  sql("UPDATE sync_folders SET paused = 1 WHERE id = " + std::to_string(c));
  // The folder with publish requests also has a problem, which keeps it out of active but must not
  // keep it out of publish.
  sql("UPDATE sync_folders SET problem = 'gallery-gone' WHERE id = " + std::to_string(b));
  file(b, "g2.jpg", "gone", "'m2'", 1);
  file(b, "g1.jpg", "gone", "'m1'", 1);
  // Requested but without media, so there is nothing published to list; g3 below has media but no
  // request. Both must be absent from the result.
  file(b, "g0.jpg", "gone", "NULL", 1);
  file(b, "g3.jpg", "gone", "'m3'", 0);
  file(b, "c1.jpg", "changed", "'m4'", 1);

  // An empty studio means folders of every studio. On a store error the lambda records the failure
  // and returns an empty list.
  const auto ids = [&](folders::Where where, std::optional<std::string_view> studio) {
    std::vector<std::int64_t> out;
    auto found = folders::folders_where(catalog.store, where, studio);
    EXPECT_TRUE(found) << found.error();
    if (found) {
      for (const auto& f : *found) out.push_back(f.id);
    }
    return out;
  };
  EXPECT_EQ(ids(folders::Where::all, std::nullopt), (std::vector<std::int64_t>{a, b, c}));
  EXPECT_EQ(ids(folders::Where::all, "studio-1"), (std::vector<std::int64_t>{a, c}));
  // Paused folder c and folder b, which has a problem, both drop out.
  EXPECT_EQ(ids(folders::Where::active, std::nullopt), (std::vector<std::int64_t>{a}));
  EXPECT_EQ(ids(folders::Where::publish, std::nullopt), (std::vector<std::int64_t>{b}));
  const auto read = folders::folders_where(catalog.store, folders::Where::publish, std::nullopt);
  // Stops the test before front() could be called on an empty list.
  ASSERT_TRUE(read && read->size() == 1);
  EXPECT_EQ(read->front(), (folders::Folder{b, {"studio-2", "l", "al", "g"}, "/p/b", false, false, "gallery-gone"}));

  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Pairs of relative path and media id, ordered by path although g2 was inserted before g1.
  EXPECT_EQ(folders::published_of(catalog.store, b, "gone"), (Pairs{{"g1.jpg", "m1"}, {"g2.jpg", "m2"}}));
  EXPECT_EQ(folders::published_of(catalog.store, b, "changed"), (Pairs{{"c1.jpg", "m4"}}));

  // Taken out of the queue: only while still queued under that upload.
  sql("INSERT INTO folder_files (folder_id, rel_path, size_bytes, mtime_ms, state, upload_id) VALUES "
      "(" + std::to_string(a) + ", 'q.jpg', 1, 1, 'queued', 41), (" + std::to_string(a) + ", 's.jpg', 1, 1, 'sent', 41)");
  // The first call turns q.jpg to skipped and clears its upload id, so the second finds nothing.
  // s.jpg shares upload 41 but is already sent, and keeps both its state and its id.
  EXPECT_EQ(folders::removed_from_queue(catalog.store, 41), 1);
  EXPECT_EQ(folders::removed_from_queue(catalog.store, 41), 0);
  EXPECT_EQ(rows("SELECT state || COALESCE(upload_id, '-') FROM folder_files WHERE folder_id = " + std::to_string(a) +
                 " ORDER BY rel_path"),
            (std::vector<std::string>{"skipped-", "sent41"}));
}

}  // namespace
}  // namespace qs
