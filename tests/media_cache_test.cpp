/*
 * Checks the media cache against a real catalog and real files in a temporary folder. Rows of
 * mirror_media say which photos exist and rows of cache_entries say which files are held. From the
 * two, wanted lists what to fetch and pending counts it; store_file, read_file, make_room and
 * forget_entries then change the held side. Tests seed the tables with plain SQL, call the cache
 * functions, and compare the remaining rows and files with exact lists. The content type tests at
 * the end need neither catalog nor folder.
 */
#include "media_cache.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "settings.h"
#include "store.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using qs::media_cache::Wanted;

// Held in 64 bits so that products such as 5 * GiB = 5,368,709,120 do not overflow.
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

class MediaCacheTest : public ::testing::Test {
protected:
    // Opens the catalog under base, creating the store that the helpers reach through.
    // PendingFollowsEveryChangeOfTheRowsItCounts also calls this by hand, after resetting the
    // store, to open the same file a second time.
    void SetUp() override {
        auto opened = qs::store::Store::open(base / "catalog.sqlite");
        ASSERT_TRUE(opened.has_value()) << opened.error();
        store.emplace(std::move(*opened));
    }
    void TearDown() override { store.reset(); }

    // Runs one or more statements as a single string, which lets a test pass a whole BEGIN to
    // ROLLBACK sequence. A failed ASSERT returns from this helper only, so the test is marked as
    // failed but goes on with its next line.
    void exec(const std::string& sql) {
        auto done = store->with([&](qs::store::Connection& conn) { return conn.exec(sql); });
        ASSERT_TRUE(done.has_value()) << done.error() << "\n" << sql;
    }
    // Filled by position in the calls to add, so the order of the fields is part of every call.
    // Nearly all are strings, and swapping two of them would still compile while quietly seeding
    // different rows.
    struct Photo {
        std::string media_id;
        std::string key;
        std::string gallery = "g1";
        std::string status = "ready";
        std::string kind = "photo";
        // The variants that the service is known not to have. In the tests a value of 4 takes a
        // photo out of the originals tier and leaves it in thumbs and previews.
        int misses = 0;
        std::string studio = "s1";
        std::string source = "media";
    };
    // Library and album are fixed as l1 and a1, which is why those two ids appear in the request
    // paths that the tests expect.
    void add(const Photo& p) {
        exec("INSERT INTO mirror_media (studio_id, source, media_id, library_id, album_id, gallery_id, kind, status,"
             " cache_key, misses) VALUES ('" + p.studio + "', '" + p.source + "', '" + p.media_id + "', 'l1', 'a1', '" +
             p.gallery + "', '" + p.kind + "', '" + p.status + "', '" + p.key + "', " + std::to_string(p.misses) + ")");
    }
    // Writes the row alone, with no file behind it. Tests use this to mark a key as cached, or to
    // set up a row whose file is gone.
    void entry(const std::string& tier, const std::string& key, std::int64_t size, const std::string& used) {
        exec("INSERT INTO cache_entries (tier, key, size_bytes, last_used_at) VALUES ('" + tier + "', '" + key +
             "', " + std::to_string(size) + ", '" + used + "')");
    }
    // A file of the cache with its row, as store_file leaves it.
    void stored(const std::string& tier, const std::string& key, std::int64_t size, const std::string& used) {
        // The key must be one that file_path accepts, since the result is dereferenced unchecked.
        // The file itself holds a single byte whatever size is claimed, so tests can fill
        // gigabytes of the limit without using the disk: the accounting they check goes by
        // size_bytes in the row.
        const fs::path path = *qs::media_cache::file_path(root, tier, key);
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
        entry(tier, key, size, used);
    }
    // Gives each cache row as tier/key:size@last_used, for example thumbs/a:1@t. Sorting by tier
    // and key makes the expected lists independent of the order of insertion.
    std::vector<std::string> rows() {
        auto listed = store->with([](qs::store::Connection& conn) -> qs::sqlite::Result<std::vector<std::string>> {
            auto select = conn.prepare("SELECT tier || '/' || key || ':' || size_bytes || '@' || last_used_at"
                                       " FROM cache_entries ORDER BY tier, key");
            if (!select) return std::unexpected(select.error());
            std::vector<std::string> out;
            for (;;) {
                auto row = select->step();
                if (!row) return std::unexpected(row.error());
                // A step that succeeds but yields no row marks the end of the result, and is the
                // only way out with a full list.
                if (!*row) return out;
                out.push_back(select->column_text(0));
            }
        });
        // A failed query is recorded here and then becomes an empty list, so a test that expects
        // no rows still fails on a query error.
        EXPECT_TRUE(listed.has_value());
        return listed.value_or(std::vector<std::string>{});
    }
    // Reduces records to tier:key in the order they were returned, so comparing the lists checks
    // the order of fetching as well as the choice.
    static std::vector<std::string> keys(const std::vector<Wanted>& records) {
        std::vector<std::string> out;
        for (const Wanted& w : records) out.push_back(w.tier + ":" + w.cache_key);
        return out;
    }
    static qs::settings::Settings level(qs::settings::CacheLevel level, std::uint32_t limit_gb = 20) {
        qs::settings::Settings settings;
        settings.cacheLevel = level;
        settings.cacheLimitGb = limit_gb;
        return settings;
    }
    // Reads the bytes unchanged. A file that cannot be opened gives an empty string, so comparing
    // with a non-empty payload also proves that the file exists.
    static std::string slurp(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Lists temporary files, known by their .part extension, at any depth. The error_code
    // overloads keep a missing folder from throwing: the loop ends at once and the list is empty,
    // which suits tests where nothing was ever written below the root.
    static std::vector<std::string> leftovers(const fs::path& folder) {
        std::vector<std::string> out;
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
             it.increment(error)) {
            if (it->path().extension() == ".part") out.push_back(it->path().string());
        }
        return out;
    }

    // Members are initialised from top to bottom, and base and root are each derived from the one
    // before, so this order must stay. The store comes last and is destroyed first, ahead of the
    // folder that holds its catalog.
    qs::test::TempDir dir;
    fs::path base = dir.path();
    fs::path root = base / "cache";
    std::optional<qs::store::Store> store;
};

// A file lies below its tier in a folder named by the first two characters of its key, so abcdef
// goes to ab/abcdef. A key of one character uses that one for both, giving a/a.
TEST_F(MediaCacheTest, PathsAreBuiltFromSafeKeysOnly) {
    EXPECT_EQ(qs::media_cache::file_path("/r", "thumbs", "abcdef"), fs::path("/r/thumbs/ab/abcdef"));
    EXPECT_EQ(qs::media_cache::file_path("/r", "originals", "m-X_1"), fs::path("/r/originals/m-/m-X_1"));
    EXPECT_EQ(qs::media_cache::file_path("/r", "previews", "a"), fs::path("/r/previews/a/a"));
    for (std::string bad : {"", "..", "a/b", "a.b", "../../etc", "a b", "é"}) {
        EXPECT_FALSE(qs::media_cache::file_path("/r", "thumbs", bad)) << bad;
    }
    // The tier becomes a path component as well, so it is checked like the key.
    EXPECT_FALSE(qs::media_cache::file_path("/r", "../x", "abc"));

    // Only the source named publication selects the publication-media route; any other uses media.
    // Likewise thumbs and previews have a variant of their own, and an unknown tier asks for the
    // original.
    struct Case {
        std::string source, tier, expected;
    } cases[] = {
        {"publication", "previews", "/v1/studio/libraries/L/albums/A/galleries/G/publication-media/M/content?variant=preview"},
        {"media", "thumbs", "/v1/studio/libraries/L/albums/A/galleries/G/media/M/content?variant=thumb"},
        {"other", "originals", "/v1/studio/libraries/L/albums/A/galleries/G/media/M/content?variant=original"},
        {"media", "anything", "/v1/studio/libraries/L/albums/A/galleries/G/media/M/content?variant=original"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qs::media_cache::request_path(c.source, "L", "A", "G", "M", c.tier), c.expected);
    }
}

// The rows are added out of order and each exception has its own row. Results go by gallery and
// then media id, so g1 gives k1, k2 and k7 before k3 of g2. The deleted photo m2 still wants its
// thumbnail, but neither a preview nor an original.
TEST_F(MediaCacheTest, WantedFollowsTheLevelTheLimitAndTheFilters) {
    add({"m3", "k3", "g2"});
    add({"m1", "k1", "g1"});
    add({"m2", "k2", "g1", "deleted"});
    add({"m4", "k4", "g1", "processing"});            // no tier
    add({"m5", "k5", "g1", "ready", "video"});        // no tier
    add({"m6", "k1", "g3"});                          // same key: once per tier
    add({"m7", "k7", "g1", "ready", "photo", 4});     // the service has no original
    add({"m8", "k8", "g1", "ready", "photo", 0, "s2"});  // another studio
    add({"m9", "k9", "g4"});
    entry("thumbs", "k9", 10, "2024-01-01T00:00:00.000Z");  // already cached

    using qs::settings::CacheLevel;
    auto thumbs = qs::media_cache::wanted(*store, "s1", level(CacheLevel::thumbs), 100);
    ASSERT_TRUE(thumbs.has_value()) << thumbs.error();
    EXPECT_EQ(keys(*thumbs), (std::vector<std::string>{"thumbs:k1", "thumbs:k2", "thumbs:k7", "thumbs:k3"}));
    const Wanted& first = thumbs->front();
    EXPECT_EQ(first.source, "media");
    EXPECT_EQ(first.media_id, "m1");
    EXPECT_EQ(first.path, "/v1/studio/libraries/l1/albums/a1/galleries/g1/media/m1/content?variant=thumb");

    // The originals level fetches thumbnails and originals and skips previews. k7 is absent
    // because of its misses, k2 because its photo is deleted, and k9 comes back because only its
    // thumbnail is cached.
    auto originals = qs::media_cache::wanted(*store, "s1", level(CacheLevel::originals), 100);
    ASSERT_TRUE(originals.has_value());
    EXPECT_EQ(keys(*originals), (std::vector<std::string>{"thumbs:k1", "thumbs:k2", "thumbs:k7", "thumbs:k3",
                                                          "originals:k1", "originals:k3", "originals:k9"}));
    auto previews = qs::media_cache::wanted(*store, "s1", level(CacheLevel::previews), 100);
    ASSERT_TRUE(previews.has_value());
    EXPECT_EQ(keys(*previews), (std::vector<std::string>{"thumbs:k1", "thumbs:k2", "thumbs:k7", "thumbs:k3",
                                                         "previews:k1", "previews:k7", "previews:k3",
                                                         "previews:k9"}));

    // A later tier gets what the earlier ones left of the limit.
    auto limited = qs::media_cache::wanted(*store, "s1", level(CacheLevel::previews), 5);
    ASSERT_TRUE(limited.has_value());
    EXPECT_EQ(keys(*limited),
              (std::vector<std::string>{"thumbs:k1", "thumbs:k2", "thumbs:k7", "thumbs:k3", "previews:k1"}));
    auto none = qs::media_cache::wanted(*store, "s1", level(CacheLevel::previews), 0);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    // pending takes no level or limit and counts distinct keys, so k1 counts once although m1 and
    // m6 both carry it. The numbers match the lengths of the unlimited lists above.
    struct Count {
        std::string tier;
        std::int64_t expected;
    } counts[] = {{"thumbs", 4}, {"previews", 4}, {"originals", 3}};
    for (const Count& c : counts) {
        auto n = qs::media_cache::pending(*store, "s1", c.tier);
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(*n, c.expected) << c.tier;
    }

    // Marking a variant missing covers every row of the studio with the key.
    ASSERT_TRUE(qs::media_cache::mark_missing(*store, "s1", Wanted{"media", "m1", "k1", "", "thumbs"}).has_value());
    // k1 belongs to m1 and m6. Had only the row of m1 been marked, m6 would still ask for the
    // thumbnail and the count would stay at 4. The other tier and the other studio keep their
    // counts.
    EXPECT_EQ(qs::media_cache::pending(*store, "s1", "thumbs").value(), 3);
    EXPECT_EQ(qs::media_cache::pending(*store, "s1", "previews").value(), 4);
    EXPECT_EQ(qs::media_cache::pending(*store, "s2", "thumbs").value(), 1);
}

// Within a gallery, photos and publication copies come in one media id order,
// a photo before its publication copy of the same id, and the first row of a
// key is the one asked for.
TEST_F(MediaCacheTest, WantedMergesBothSourcesOfAGalleryInMediaIdOrder) {
    // Added in an order that differs from the expected one. kA is held by m2 and by the
    // publication copy m3; m2 sorts first, so its route is used and m3 yields nothing.
    add({"m5", "kB", "g1"});
    add({"m2", "kA", "g1"});
    add({"m1", "kC", "g1", "ready", "photo", 0, "s1", "publication"});
    add({"m3", "kA", "g1", "ready", "photo", 0, "s1", "publication"});  // the key of m2
    add({"m5", "kD", "g1", "ready", "photo", 0, "s1", "publication"});
    add({"p9", "kE", "g0", "ready", "photo", 0, "s1", "publication"});
    add({"m0", "kF", ""});  // a gallery id that sorts first

    using qs::settings::CacheLevel;
    auto thumbs = qs::media_cache::wanted(*store, "s1", level(CacheLevel::thumbs), 100);
    ASSERT_TRUE(thumbs.has_value()) << thumbs.error();
    std::vector<std::string> order;
    for (const Wanted& w : *thumbs) order.push_back(w.source + "/" + w.media_id + ":" + w.cache_key);
    EXPECT_EQ(order, (std::vector<std::string>{"media/m0:kF", "publication/p9:kE", "publication/m1:kC", "media/m2:kA",
                                               "media/m5:kB", "publication/m5:kD"}));
    EXPECT_EQ(thumbs->at(2).path,
              "/v1/studio/libraries/l1/albums/a1/galleries/g1/publication-media/m1/content?variant=thumb");

    // The limit stops the walk inside a gallery, and the next tier starts afresh.
    auto limited = qs::media_cache::wanted(*store, "s1", level(CacheLevel::previews), 8);
    ASSERT_TRUE(limited.has_value()) << limited.error();
    EXPECT_EQ(keys(*limited), (std::vector<std::string>{"thumbs:kF", "thumbs:kE", "thumbs:kC", "thumbs:kA", "thumbs:kB",
                                                        "thumbs:kD", "previews:kF", "previews:kE"}));
}

// The count a status read gets is kept between reads, and taken again after
// any write to the photo index or the cache index, on whatever path it came,
// and for a catalog opened afresh after another program changed it.
TEST_F(MediaCacheTest, PendingFollowsEveryChangeOfTheRowsItCounts) {
    add({"m1", "k1"});
    add({"m2", "k2"});
    const auto thumbs = [&] { return qs::media_cache::pending(*store, "s1", "thumbs").value(); };
    // This first read matters: it makes the store hold a count before any step changes the rows,
    // so a stale value would show up below.
    ASSERT_EQ(thumbs(), 2);
    struct Step {
        const char* name;
        std::string sql;
        std::int64_t after;
    };
    // Each step works on what the previous ones left, so they cannot be reordered. The count goes
    // from 2 to 3 with k3, to 2 when k1 is cached, back to 3 when it is forgotten, and to 2 when
    // m2 stops being ready. The rolled back delete must leave it there, though its rows were gone
    // for a moment.
    const std::vector<Step> steps = {
        {"a photo indexed", "INSERT INTO mirror_media (studio_id, source, media_id, library_id, album_id, gallery_id, "
                            "kind, status, cache_key, misses) VALUES ('s1', 'media', 'm3', 'l', 'a', 'g', 'photo', "
                            "'ready', 'k3', 0)", 3},
        {"a file cached", "INSERT INTO cache_entries (tier, key, size_bytes, last_used_at) VALUES ('thumbs', 'k1', 1, 'x')", 2},
        {"another tier cached", "INSERT INTO cache_entries (tier, key, size_bytes, last_used_at) VALUES ('previews', 'k2', 1, 'x')", 2},
        {"a cached file forgotten", "DELETE FROM cache_entries WHERE tier = 'thumbs'", 3},
        {"a photo no longer ready", "UPDATE mirror_media SET status = 'processing' WHERE media_id = 'm2'", 2},
        {"a change rolled back", "BEGIN; DELETE FROM mirror_media; ROLLBACK", 2},
        {"the index emptied", "DELETE FROM mirror_media", 0},
    };
    for (const Step& step : steps) {
        exec(step.sql);
        EXPECT_EQ(thumbs(), step.after) << step.name;
        // The second read has no write before it, so it checks that the value kept by the first
        // one is right too.
        EXPECT_EQ(thumbs(), step.after) << step.name << ", read again";
    }

    // Another program adds a photo while this catalog is closed.
    store.reset();
    {
        // Opens the database file directly, not through Store, so nothing inside a Store sees this
        // insert happen.
        auto other = qs::sqlite::Connection::open((base / "catalog.sqlite").string(), SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(other.has_value());
        ASSERT_TRUE(other->exec("INSERT INTO mirror_media (studio_id, source, media_id, library_id, album_id, "
                                "gallery_id, kind, status, cache_key, misses) VALUES ('s1', 'media', 'm9', 'l', 'a', "
                                "'g', 'photo', 'ready', 'k9', 0)"));
    }
    SetUp();
    // The index had been emptied, so a count carried over from before the close would be 0. The
    // only row now is m9, and its key has no thumbnail.
    EXPECT_EQ(thumbs(), 1);
}

// Each studio's and tier's count, read after every step of a mixed run of
// writes (keys shared between photos and studios, statuses, misses, cached
// and forgotten files, a burst larger than what a read looks at key by key),
// equals the count of the same catalog opened afresh.
TEST_F(MediaCacheTest, PendingEqualsAFreshCountAfterEveryKindOfWrite) {
    // Keys repeat every 50 photos, so m0, m50 and m100 share k0. Removing or caching one photo
    // therefore need not change a count by one, which is the case that is hard to keep up to date.
    const auto photo = [](int i, const char* studio, const char* status) {
        return "('" + std::string(studio) + "', 'media', 'm" + std::to_string(i) + "', 'l', 'a', 'g" +
               std::to_string(i % 7) + "', 'photo', '" + status + "', 'k" + std::to_string(i % 50) + "', 0)";
    };
    // The range is half open: from 0 to 120 gives m0 up to m119. Ranges of the two studios share
    // key numbers, and cache_entries names no studio, so caching k3 affects the counts of both.
    const auto photos = [&](int from, int to, const char* studio, const char* status) {
        std::string sql = "INSERT OR REPLACE INTO mirror_media (studio_id, source, media_id, library_id, album_id, "
                          "gallery_id, kind, status, cache_key, misses) VALUES ";
        for (int i = from; i < to; ++i) sql += (i > from ? ", " : "") + photo(i, studio, status);
        return sql;
    };
    std::string burst = "INSERT INTO mirror_media (studio_id, source, media_id, library_id, album_id, gallery_id, "
                        "kind, status, cache_key, misses) VALUES ";
    // 6000 rows with a key each, written by one statement, so that the store finds them all
    // changed at a single read.
    for (int i = 0; i < 6000; ++i) {
        burst += (i ? ", " : "") + std::string("('s1', 'media', 'b") + std::to_string(i) +
                 "', 'l', 'a', 'g', 'photo', 'ready', 'bk" + std::to_string(i) + "', 0)";
    }
    // Later steps depend on earlier ones. The bulk insert caches the thumbnail of every third
    // burst photo, 2000 in all, starting with bk0 because 0 % 3 = 0. That is why the later delete
    // finds both bk0 and k3, the latter cached by the third step.
    const std::vector<std::string> steps = {
        photos(0, 120, "s1", "ready"),
        photos(100, 160, "s2", "ready"),
        "INSERT INTO cache_entries (tier, key, size_bytes, last_used_at) VALUES ('thumbs', 'k3', 1, 'x'), "
        "('thumbs', 'k4', 1, 'x'), ('previews', 'k4', 1, 'x'), ('originals', 'k5', 1, 'x')",
        "UPDATE mirror_media SET status = 'deleted' WHERE media_id IN ('m6', 'm56', 'm106')",  // k6 still ready in m156
        "UPDATE mirror_media SET misses = 1 WHERE cache_key = 'k7' AND studio_id = 's1'",
        "UPDATE mirror_media SET misses = 2 WHERE media_id = 'm8'",
        "DELETE FROM mirror_media WHERE cache_key = 'k9' AND media_id <> 'm109'",
        "UPDATE mirror_media SET cache_key = 'k10' WHERE cache_key = 'k11'",
        "UPDATE cache_entries SET last_used_at = 'y' WHERE key = 'k3'",
        "UPDATE mirror_media SET kind = 'video' WHERE media_id = 'm12'",
        burst,
        "INSERT INTO cache_entries (tier, key, size_bytes, last_used_at) SELECT 'thumbs', cache_key, 1, 'x' FROM "
        "mirror_media WHERE media_id LIKE 'b%' AND CAST(substr(media_id, 2) AS INTEGER) % 3 = 0",
        "BEGIN; DELETE FROM cache_entries; ROLLBACK",
        "DELETE FROM cache_entries WHERE tier = 'thumbs' AND key IN ('k3', 'bk0')",
        "DELETE FROM cache_entries",
        "DELETE FROM mirror_media WHERE studio_id = 's2'",
    };
    const char* tiers[] = {"thumbs", "previews", "originals"};
    // Returns six counts, by studio and then by tier, in the same order for any store, so two
    // results can be compared as whole vectors.
    const auto read = [&](qs::store::Store& from) {
        std::vector<std::int64_t> counts;
        for (const char* studio : {"s1", "s2"}) {
            for (const char* tier : tiers) counts.push_back(qs::media_cache::pending(from, studio, tier).value());
        }
        return counts;
    };
    (void)read(*store);  // every count known before the first write
    for (std::size_t i = 0; i < steps.size(); ++i) {
        exec(steps[i]);
        // Read before the second catalog is opened, so nothing done by that opening can influence
        // the kept counts.
        const auto kept = read(*store);
        auto fresh = qs::store::Store::open(base / "catalog.sqlite");
        ASSERT_TRUE(fresh.has_value()) << fresh.error();
        // The burst statement is hundreds of kilobytes long, so only the start of a step goes into
        // the failure message.
        EXPECT_EQ(kept, read(*fresh)) << "after step " << i << ": " << steps[i].substr(0, 80);
    }
}

TEST_F(MediaCacheTest, MakeRoomEvictsLeastRecentlyUsedPreviewsAndOriginalsOnly) {
    stored("thumbs", "t1", 5 * GiB, "2020-01-01T00:00:00.000Z");  // never counted nor evicted
    stored("previews", "p1", GiB / 2, "2024-01-03T00:00:00.000Z");
    stored("originals", "o1", GiB / 2, "2024-01-01T00:00:00.000Z");
    stored("previews", "p2", GiB / 2, "2024-01-02T00:00:00.000Z");
    stored("originals", "o2", GiB / 2, "2024-01-04T00:00:00.000Z");
    const auto settings = level(qs::settings::CacheLevel::originals, 2);
    // Four halves of a GiB in previews and originals; the 5 GiB thumbnail is left out of the sum.
    EXPECT_EQ(qs::media_cache::limited_bytes(*store).value(), 2 * GiB);

    // Exactly full after the store: the two oldest (o1, then p2) go.
    auto room = qs::media_cache::make_room(*store, root, settings, GiB);
    ASSERT_TRUE(room.has_value()) << room.error();
    EXPECT_TRUE(*room);
    EXPECT_FALSE(fs::exists(root / "originals/o1/o1"));
    EXPECT_FALSE(fs::exists(root / "previews/p2/p2"));
    EXPECT_TRUE(fs::exists(root / "previews/p1/p1"));
    EXPECT_EQ(rows(), (std::vector<std::string>{"originals/o2:536870912@2024-01-04T00:00:00.000Z",
                                                "previews/p1:536870912@2024-01-03T00:00:00.000Z",
                                                "thumbs/t1:5368709120@2020-01-01T00:00:00.000Z"}));

    // More than the whole limit: no, and nothing is touched.
    EXPECT_FALSE(qs::media_cache::make_room(*store, root, settings, 2 * GiB + 1).value());
    EXPECT_EQ(rows().size(), 3u);
    // The whole limit: everything limited goes, the thumbnail stays.
    EXPECT_TRUE(qs::media_cache::make_room(*store, root, settings, 2 * GiB).value());
    EXPECT_EQ(rows(), (std::vector<std::string>{"thumbs/t1:5368709120@2020-01-01T00:00:00.000Z"}));

    // The default 20 GiB limit is 21,474,836,480 bytes.
    const auto twenty = level(qs::settings::CacheLevel::originals, 20);
    // 20 * 1,073,741,824 = 21,474,836,480, and one byte more is refused. The product does not fit
    // in 32 bits, so this also guards the width of the calculation.
    EXPECT_TRUE(qs::media_cache::make_room(*store, root, twenty, 21474836480ull).value());
    EXPECT_FALSE(qs::media_cache::make_room(*store, root, twenty, 21474836481ull).value());
    // A stored limit of 0 leaves room for nothing but an empty file.
    EXPECT_FALSE(qs::media_cache::make_room(*store, root, level(qs::settings::CacheLevel::originals, 0), 1).value());
}

TEST_F(MediaCacheTest, MakeRoomWhenOnlyUndeletableOrThumbnailsRemain) {
    // The limit is 1 GiB, the four rows below add up to it, and the test asks for 1 GiB, so
    // make_room succeeds only if every counted row goes.
    const auto settings = level(qs::settings::CacheLevel::originals, 1);
    // Counted rows that are gone from disk, or whose key could never be a file, lose their rows.
    entry("previews", "gone", GiB / 4, "2024-01-01T00:00:00.000Z");
    entry("originals", "bad.key", GiB / 4, "2024-01-02T00:00:00.000Z");
    // A non-empty folder in a file's place cannot be deleted, even by root.
    stored("previews", "stuck", GiB / 4, "2024-01-03T00:00:00.000Z");
    const fs::path stuck = root / "previews/st/stuck";
    // The file must go first, since a folder cannot be created in its place. The inner folder is
    // what makes the deletion fail: an empty folder could be removed like a file.
    fs::remove(stuck);
    fs::create_directories(stuck / "inner");
    stored("originals", "after", GiB / 4, "2024-01-04T00:00:00.000Z");

    auto room = qs::media_cache::make_room(*store, root, settings, GiB);
    ASSERT_TRUE(room.has_value());
    // Eviction stops at the first file that it cannot delete. The two older rows are already gone
    // by then, while the newer file named after keeps both its row and its bytes.
    EXPECT_FALSE(*room);
    EXPECT_EQ(rows(), (std::vector<std::string>{"originals/after:268435456@2024-01-04T00:00:00.000Z",
                                                "previews/stuck:268435456@2024-01-03T00:00:00.000Z"}));
    EXPECT_TRUE(fs::exists(root / "originals/af/after"));

    // Once the folder is gone the eviction goes on past it; thumbnails stay.
    fs::remove_all(stuck);
    stored("thumbs", "t", 3 * GiB, "2000-01-01T00:00:00.000Z");
    // The stuck row now has no file behind it and is dropped like the one named gone, then after
    // is evicted. The 3 GiB thumbnail exceeds the limit by itself but does not count towards it.
    EXPECT_TRUE(qs::media_cache::make_room(*store, root, settings, GiB).value());
    EXPECT_EQ(rows(), (std::vector<std::string>{"thumbs/t:3221225472@2000-01-01T00:00:00.000Z"}));
}

TEST_F(MediaCacheTest, StoreReplacesReadRefreshesAndMissesAreQuiet) {
    const Wanted file{"media", "m1", "abc123", "", "previews"};
    ASSERT_TRUE(qs::media_cache::store_file(*store, root, file, "first", "2024-01-01T00:00:00.000Z").has_value());
    // Storing the same tier and key again replaces both the file and the row: one row remains,
    // with the 7 bytes of the new content and the new time.
    ASSERT_TRUE(qs::media_cache::store_file(*store, root, file, "second!", "2024-01-02T00:00:00.000Z").has_value());
    EXPECT_EQ(slurp(root / "previews/ab/abc123"), "second!");
    EXPECT_EQ(rows(), (std::vector<std::string>{"previews/abc123:7@2024-01-02T00:00:00.000Z"}));

    // A successful read moves last_used_at to the time passed in. make_room evicts by that column,
    // so reading a file puts off its eviction.
    auto read = qs::media_cache::read_file(*store, root, "previews", "abc123", "2024-02-01T00:00:00.000Z");
    EXPECT_EQ(read, "second!");
    EXPECT_EQ(rows(), (std::vector<std::string>{"previews/abc123:7@2024-02-01T00:00:00.000Z"}));

    // A file without a row is served and changes nothing; a row without a file is a miss.
    fs::create_directories(root / "thumbs/zz");
    std::ofstream(root / "thumbs/zz/zzz") << "loose";
    EXPECT_EQ(qs::media_cache::read_file(*store, root, "thumbs", "zzz", "2024-03-01T00:00:00.000Z"), "loose");
    fs::remove(root / "previews/ab/abc123");
    // The miss leaves the row as it was, with the time of the last successful read; the rows
    // compared below also show that serving the loose file added none.
    EXPECT_FALSE(qs::media_cache::read_file(*store, root, "previews", "abc123", "2024-03-01T00:00:00.000Z"));
    EXPECT_FALSE(qs::media_cache::read_file(*store, root, "previews", "../ab", "2024-03-01T00:00:00.000Z"));
    EXPECT_EQ(rows(), (std::vector<std::string>{"previews/abc123:7@2024-02-01T00:00:00.000Z"}));

    // A bad key never reaches the disk.
    EXPECT_FALSE(qs::media_cache::store_file(*store, root, Wanted{"media", "m", "../x", "", "thumbs"}, "b", "t"));
    EXPECT_TRUE(leftovers(root).empty());
}

TEST_F(MediaCacheTest, FailedStoreLeavesNoTemporaryFileAndNoRow) {
    const Wanted file{"media", "m1", "dirkey", "", "originals"};
    // A non-empty folder stands where the file should go, so the store fails at its final place
    // and not earlier. The temporary file must be removed then, and no row may claim a file that
    // was never put in place.
    fs::create_directories(root / "originals/di/dirkey/inner");
    auto stored_file = qs::media_cache::store_file(*store, root, file, "bytes", "2024-01-01T00:00:00.000Z");
    ASSERT_FALSE(stored_file.has_value());
    EXPECT_FALSE(stored_file.error().empty());
    EXPECT_TRUE(leftovers(root).empty());
    EXPECT_TRUE(rows().empty());
}

// Fifty threads store different content under one key. Whichever wins, the file must be one
// complete payload and the single row must agree with it.
TEST_F(MediaCacheTest, ConcurrentStoresOfOneKeyLeaveOneWholePayload) {
    constexpr int writers = 50;
    const Wanted file{"media", "m1", "samekey", "", "thumbs"};
    // A few rounds: which writer's rename and which writer's row come last
    // differs from run to run.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::string> payloads;
        for (int i = 0; i < writers; ++i) {
            // Every length is different, from 65,536 up to 65,735 over the four rounds, so the
            // size in the row identifies one payload. Letters alone would not do, as writers 0 and
            // 26 both use A.
            payloads.push_back(std::string(64 * 1024 + round * writers + i, static_cast<char>('A' + i % 26)));
        }
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int i = 0; i < writers; ++i) {
            // The index is captured by value because the loop changes it while threads start. The
            // rest is shared by reference, which holds because all threads are joined before the
            // round ends.
            threads.emplace_back([&, i] {
                if (!qs::media_cache::store_file(*store, root, file, payloads[i], "2024-01-01T00:00:00.000Z")) {
                    ++failures;
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(failures.load(), 0);
        const std::string result = slurp(root / "thumbs/sa/samekey");
        // Only payloads of this round are searched, so a file left unchanged from the round before
        // would fail as well.
        EXPECT_NE(std::find(payloads.begin(), payloads.end(), result), payloads.end()) << "mixed bytes";
        EXPECT_TRUE(leftovers(root).empty());
        // The row tells the size of the file that stayed, whichever writer's row came last.
        EXPECT_EQ(rows(), std::vector<std::string>{"thumbs/samekey:" + std::to_string(result.size()) +
                                                   "@2024-01-01T00:00:00.000Z"});
    }
}

TEST_F(MediaCacheTest, ForgetEntriesKeepsThumbnailRowsWhenAsked) {
    entry("thumbs", "a", 1, "t");
    entry("previews", "b", 1, "t");
    entry("originals", "c", 1, "t");
    // The flag says whether thumbnail rows go too: false drops previews and originals only, true
    // clears the table.
    ASSERT_TRUE(qs::media_cache::forget_entries(*store, false).has_value());
    EXPECT_EQ(rows(), (std::vector<std::string>{"thumbs/a:1@t"}));
    ASSERT_TRUE(qs::media_cache::forget_entries(*store, true).has_value());
    EXPECT_TRUE(rows().empty());
}

// Recognition needs the whole signature: RIFF with WEB in place of WEBP, or ftyp with only three
// letters of a brand, falls back to application/octet-stream. So does a complete but unlisted
// brand such as msf1.
TEST(SniffContentType, FirstMatchingRuleWins) {
    using namespace std::string_literals;
    struct Case {
        // Built with the s suffix, which keeps the length; from a plain literal the string would
        // end at the first zero byte. The box size and ftyp are separate literals because f is a
        // hex digit and would be read as part of the \x18 escape.
        std::string bytes;
        std::string_view expected;
    } cases[] = {
        {"RIFF\x10\0\0\0WEBP"s, "image/webp"},
        {"RIFF\x10\0\0\0WEB"s, "application/octet-stream"},
        {"\xFF\xD8\xFF"s, "image/jpeg"},
        {"\xFF\xD8"s, "application/octet-stream"},
        {""s, "application/octet-stream"},
        {"\x89PNG\r\n\x1a\n"s, "image/png"},
        {"\x89PN"s, "application/octet-stream"},
        {"GIF87a"s, "image/gif"},
        {"GIF89a"s, "image/gif"},
        {"\0\0\0\x18" "ftypheic"s, "image/heic"},
        {"\0\0\0\x18" "ftypheix"s, "image/heic"},
        {"\0\0\0\x18" "ftypmif1"s, "image/heic"},
        {"\0\0\0\x18" "ftypmsf1"s, "application/octet-stream"},
        {"\0\0\0\x18" "ftypavif"s, "image/avif"},
        {"\0\0\0\x18" "ftypavis"s, "image/avif"},
        {"\0\0\0\x18" "ftyphei"s, "application/octet-stream"},
        {"hello world!"s, "application/octet-stream"},
    };
    for (const Case& c : cases) EXPECT_EQ(qs::media_cache::sniff_content_type(c.bytes), c.expected) << c.bytes;
}

}  // namespace
