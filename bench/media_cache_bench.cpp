// The media cache over a large catalog: 100,000 photo rows and 100,000 index
// rows. `wanted` and `pending` run in every state document and tray refresh
// under the store lock; `make_room` runs in the proxy for each preview or
// original it stores; `cache::stats` walks the folders for the settings page.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "cache.h"
#include "lock_probe.h"
#include "media_cache.h"
#include "settings.h"
#include "store.h"

namespace {
namespace fs = std::filesystem;

constexpr int photos = 100'000;
// At 1 MiB each these rows fill a limit of 10 exactly, which BM_MakeRoomEvicting1000 depends on.
// The other 89,760 photos are the ones with a thumbnail.
constexpr int limited = 10'240;  // previews and originals, 1 MiB each: 10 GiB
constexpr int thumbs = photos - limited;
constexpr std::int64_t MiB = 1 << 20;

// Six padded digits keep text order equal to number order up to 999,999, enough for the 600,000
// photos of the largest benchmark: 42 becomes k000042.
std::string key_of(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "k%06d", i);
    return text;
}

// Reads i as milliseconds after midnight: 89760 becomes 00:01:29.760. Within the hour a higher i
// gives a later text, so a row with a lower number counts as used longer ago.
std::string stamp_of(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "2024-01-01T00:%02d:%02d.%03dZ", i / 60000 % 60, i / 1000 % 60, i % 1000);
    return text;
}

// Photo rows and index rows meet through key_of(i): photo i is cached in a tier when cache_entries
// has that tier with the photo's cache_key. Each photo gets exactly one index row, so its
// thumbnail is missing wherever a preview or original is stored.
struct Catalog {
    fs::path dir;
    std::optional<qs::store::Store> store;

    Catalog() {
        char name[] = "/tmp/qs-media-bench-XXXXXX";
        dir = mkdtemp(name);
        store.emplace(std::move(qs::store::Store::open(dir / "catalog.sqlite").value()));
        auto filled = store->with([](qs::store::Connection& conn) {
            return qs::sqlite::transaction(conn, [](qs::store::Connection& c) -> qs::sqlite::Result<void> {
                auto media = c.prepare(
                    "INSERT INTO mirror_media (studio_id, source, media_id, library_id, album_id, gallery_id, kind,"
                    " status, cache_key, misses) VALUES ('s1', 'media', ?1, 'l1', 'a1', ?2, 'photo', 'ready', ?3, 0)");
                if (!media) return std::unexpected(media.error());
                for (int i = 0; i < photos; ++i) {
                    char gallery[16];
                    std::snprintf(gallery, sizeof gallery, "g%04d", i / 100);
                    media->bind(1, "m" + key_of(i)).bind(2, gallery).bind(3, key_of(i));
                    if (auto done = media->run(); !done) return done;
                    media->reset();
                }
                auto entry = c.prepare(
                    "INSERT INTO cache_entries (tier, key, size_bytes, last_used_at) VALUES (?1, ?2, ?3, ?4)");
                if (!entry) return std::unexpected(entry.error());
                for (int i = 0; i < photos; ++i) {
                    // The first photos are cached as thumbnails; the rest as previews and originals.
                    const char* tier = i < thumbs ? "thumbs" : (i % 2 == 0 ? "previews" : "originals");
                    // Rows from 89,760 on alternate between previews and originals, 5,120 of each,
                    // at 1 MiB; the thumbnails before them count 20,000 bytes each.
                    entry->bind(1, tier).bind(2, key_of(i)).bind(3, i < thumbs ? 20'000 : MiB).bind(4, stamp_of(i));
                    if (auto done = entry->run(); !done) return done;
                    entry->reset();
                }
                return {};
            });
        });
        if (!filled) std::abort();
    }
    ~Catalog() {
        // The store has to go before its folder, and the error_code overload keeps a failed
        // removal from throwing out of the destructor.
        store.reset();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

Catalog& catalog() {
    // Built on the first call and kept until the process ends, so the benchmarks that use it see
    // each other's writes. Each asks for it ahead of its timed loop, which keeps the fill out of
    // the measurement.
    static Catalog shared;
    return shared;
}

qs::settings::Settings settings_of(qs::settings::CacheLevel level, std::uint32_t limit_gb) {
    qs::settings::Settings settings;
    settings.cacheLevel = level;
    settings.cacheLimitGb = limit_gb;
    return settings;
}

// The four thumbnails still missing lie behind 89,760 cached ones, in the
// last of 1,000 galleries: the walk goes to the end, the lock is let go
// between galleries.
void BM_Wanted(benchmark::State& state) {
    auto& c = catalog();
    const auto settings = settings_of(qs::settings::CacheLevel::thumbs, 10);
    double longest = 0;
    for (auto _ : state) {
        qs::bench::LockProbe probe(*c.store);
        // Photo 89,760 is the first without a thumbnail and lies in g0897, at 100 photos to a
        // gallery, so the 897 galleries before it have nothing missing.
        auto records = qs::media_cache::wanted(*c.store, "s1", settings, 4);
        if (!records || records->size() != 4) state.SkipWithError("wanted failed");
        benchmark::DoNotOptimize(records);
        // longest_ms stops the probe and joins its thread, which may still be in its sleep of a
        // millisecond; the pause keeps that wait out of the result. After the join the value can
        // no longer change.
        state.PauseTiming();
        longest = std::max(longest, probe.longest_ms());
        state.ResumeTiming();
    }
    state.counters["longest_lock_wait_ms"] = longest;
}
BENCHMARK(BM_Wanted)->Unit(benchmark::kMillisecond);

// The grouped statement as first written, for comparison.
void BM_WantedGroupedStatement(benchmark::State& state) {
    auto& c = catalog();
    for (auto _ : state) {
        auto count = c.store->with([](qs::store::Connection& conn) -> qs::sqlite::Result<int> {
            // GROUP BY gives one row for photos that share a cache_key. Because the order is by
            // gallery and not by key, all groups must be formed before LIMIT can cut them to four.
            auto select = conn.prepare(
                "SELECT m.source, m.media_id, m.cache_key, m.library_id, m.album_id, m.gallery_id"
                " FROM mirror_media m WHERE m.studio_id = ?1 AND m.kind = 'photo'"
                " AND m.status IN ('ready', 'deleted') AND (m.misses & ?2) = 0"
                " AND NOT EXISTS (SELECT 1 FROM cache_entries c WHERE c.tier = ?3 AND c.key = m.cache_key)"
                " GROUP BY m.cache_key ORDER BY m.gallery_id, m.media_id LIMIT ?4");
            if (!select) return std::unexpected(select.error());
            select->bind(1, "s1").bind(2, 1).bind(3, "thumbs").bind(4, 4);
            int rows = 0;
            for (;;) {
                auto row = select->step();
                if (!row) return std::unexpected(row.error());
                if (!*row) return rows;
                ++rows;
            }
        });
        if (!count || *count != 4) state.SkipWithError("grouped statement failed");
    }
}
BENCHMARK(BM_WantedGroupedStatement)->Unit(benchmark::kMillisecond);

void BM_Pending(benchmark::State& state) {
    auto& c = catalog();
    for (auto _ : state) {
        // Nothing is written between calls, unlike in BM_PendingAfterAWrite. The expected number
        // is 100,000 photos less 89,760 thumbnails, 10,240, which is also the count of limited
        // rows.
        auto thumbs_missing = qs::media_cache::pending(*c.store, "s1", "thumbs");
        if (!thumbs_missing || *thumbs_missing != limited) state.SkipWithError("pending failed");
    }
}
BENCHMARK(BM_Pending)->Unit(benchmark::kMillisecond);

// 1,000 evictions: the limit is exactly full and 1,000 MiB come in.
// As a status read after the cache changed: one index row written between
// calls, so the count is taken afresh each time.
void BM_PendingAfterAWrite(benchmark::State& state) {
    auto& c = catalog();
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // k000000 is a thumbnail and only its time of use changes, so the expected count stays at
        // 10,240 although the index was written to.
        auto touched = c.store->with([&](qs::store::Connection& conn) {
            return conn.exec("UPDATE cache_entries SET last_used_at = '" + stamp_of(round++) + "' WHERE key = 'k000000'");
        });
        if (!touched) state.SkipWithError("write failed");
        state.ResumeTiming();
        auto thumbs_missing = qs::media_cache::pending(*c.store, "s1", "thumbs");
        if (!thumbs_missing || *thumbs_missing != limited) state.SkipWithError("pending failed");
    }
}
BENCHMARK(BM_PendingAfterAWrite)->Unit(benchmark::kMillisecond);

// A cold mirror's cache fill: 600,000 photos in 3,000 galleries, none cached.
void BM_WantedAmong600000Missing(benchmark::State& state) {
    // This benchmark needs a folder of its own, as the shared catalog has most thumbnails cached.
    // The inner block closes the store before the folder is removed.
    char name[] = "/tmp/qs-media-bench-XXXXXX";
    const fs::path dir = mkdtemp(name);
    {
        auto store = qs::store::Store::open(dir / "catalog.sqlite").value();
        // In transactions of 20,000 rows: one transaction of all of them
        // outgrows the page cache and spends minutes reading its own spill.
        for (int from = 0; from < 600'000; from += 20'000) {
            auto filled = store.with([from](qs::store::Connection& conn) {
                return qs::sqlite::transaction(conn, [from](qs::store::Connection& c) -> qs::sqlite::Result<void> {
                    auto media = c.cached(
                        "INSERT INTO mirror_media (studio_id, source, media_id, library_id, album_id, gallery_id,"
                        " kind, status, cache_key, misses) VALUES ('s1', 'media', ?1, 'l1', 'a1', ?2, 'photo',"
                        " 'ready', ?3, 0)");
                    if (!media) return std::unexpected(media.error());
                    for (int i = from; i < from + 20'000; ++i) {
                        char gallery[16];
                        std::snprintf(gallery, sizeof gallery, "g%04d", (i * 7919) % 3000);  // galleries interleaved
                        media->bind(1, "m" + key_of(i)).bind(2, gallery).bind(3, key_of(i));
                        if (auto done = media->run(); !done) return done;
                        media->reset();
                    }
                    return {};
                });
            });
            if (!filled) std::abort();
        }
        const auto settings = settings_of(qs::settings::CacheLevel::previews, 10);
        for (auto _ : state) {
            // No cache_entries row exists here, so photos to fetch turn up from the start, where
            // BM_Wanted has to get past the cached ones first.
            auto records = qs::media_cache::wanted(store, "s1", settings, 203);
            if (!records || records->size() != 203) state.SkipWithError("wanted failed");
            benchmark::DoNotOptimize(records);
        }
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}
BENCHMARK(BM_WantedAmong600000Missing)->Unit(benchmark::kMillisecond);

void BM_MakeRoomEvicting1000(benchmark::State& state) {
    auto& c = catalog();
    const fs::path root = c.dir / "cache";
    const auto settings = settings_of(qs::settings::CacheLevel::originals, 10);
    // Arg 1: each evicted row has its file; 0: the files are gone already, which
    // leaves the index work alone.
    const bool with_files = state.range(0) == 1;
    for (auto _ : state) {
        state.PauseTiming();
        // Put back the rows and files of the previous round's evictions.
        auto refilled = c.store->with([](qs::store::Connection& conn) {
            return qs::sqlite::transaction(conn, [](qs::store::Connection& t) -> qs::sqlite::Result<void> {
                auto entry = t.prepare(
                    "INSERT OR IGNORE INTO cache_entries (tier, key, size_bytes, last_used_at) VALUES (?1, ?2, ?3, ?4)");
                if (!entry) return std::unexpected(entry.error());
                for (int i = thumbs; i < thumbs + 1000; ++i) {
                    entry->bind(1, i % 2 == 0 ? "previews" : "originals").bind(2, key_of(i)).bind(3, MiB).bind(4, stamp_of(i));
                    if (auto done = entry->run(); !done) return done;
                    entry->reset();
                }
                return {};
            });
        });
        if (!refilled) state.SkipWithError("refill failed");
        for (int i = thumbs; i < thumbs + 1000 && with_files; ++i) {
            const auto path = *qs::media_cache::file_path(root, i % 2 == 0 ? "previews" : "originals", key_of(i));
            fs::create_directories(path.parent_path());
            // One byte stands for a file whose row says 1 MiB, which spares writing 1,000 MiB per
            // round. The temporary stream closes at the end of the statement, before timing
            // resumes.
            std::ofstream(path) << "x";
        }
        state.ResumeTiming();
        // The limited rows add up to 10,240 MiB and 1,000 more are asked for, so 1,000 rows of 1
        // MiB must go, leaving 9,240.
        auto room = qs::media_cache::make_room(*c.store, root, settings, 1000 * MiB);
        if (!room || !*room) state.SkipWithError("make_room failed");
    }
}
// Paused time does not count towards the library's minimum time, so without a fixed count many
// slow refills could go by before it is reached.
BENCHMARK(BM_MakeRoomEvicting1000)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5);

// cache::stats over 100,000 files, and `du -s` over the same folder.
struct Files {
    fs::path root;
    Files() {
        char name[] = "/tmp/qs-stats-bench-XXXXXX";
        root = mkdtemp(name);
        for (int i = 0; i < photos; ++i) {
            const std::string key = key_of(i);
            // The tiers take turns, and the two folder levels come from the key: 12345 has the key
            // k012345 and goes to k0/12/k012345. Below 100,000 the first level is always k0, so
            // each tier spreads over 100 folders below it.
            const fs::path file = root / qs::cache::tiers[i % 3] / key.substr(0, 2) / key.substr(2, 2) / key;
            fs::create_directories(file.parent_path());
            // Sizes run from 0 to 4,095 bytes and then start again, so empty files are among them:
            // i = 4096 writes none.
            std::ofstream(file) << std::string(static_cast<std::size_t>(i % 4096), 'x');
        }
    }
    ~Files() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

Files& files() {
    static Files shared;
    return shared;
}

void BM_CacheStats100k(benchmark::State& state) {
    auto& f = files();
    for (auto _ : state) {
        auto stats = qs::cache::stats(f.root);
        if (stats[0].files + stats[1].files + stats[2].files != photos) state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(stats);
    }
}
BENCHMARK(BM_CacheStats100k)->Unit(benchmark::kMillisecond);

void BM_DuSameFolder100k(benchmark::State& state) {
    auto& f = files();
    const std::string command = "du -s '" + f.root.string() + "' > /dev/null";
    for (auto _ : state) {
        // system starts a shell to run du, so the time includes starting processes, which
        // BM_CacheStats100k does not have to pay for.
        if (std::system(command.c_str()) != 0) state.SkipWithError("du failed");
    }
}
BENCHMARK(BM_DuSameFolder100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
