// The desktop-state document over a large catalog: 100,000 files in the media
// cache, 200 failed uploads, a plug-in copy in Lightroom's Modules folder and
// a mirrored studio of 100,000 photos. The settings page builds it after every
// command and every change event. The folder walk (`cache::stats`) and the
// synchronisation snapshot (its pending-file counts) are measured alone too,
// so that what the document adds on top of them can be read off.
#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "account.h"
#include "cache.h"
#include "commands.h"
#include "platform/files.h"
#include "plugin.h"
#include "support/fake_shell.h"
#include "sync_loop.h"

namespace {
namespace fs = std::filesystem;

// The cache files and the mirrored photos both take their names from key_of(0) up to
// key_of(99'999), so the cache_key of each mirrored row names a file that exists under thumbs.
// Changing one count without the other breaks that match.
constexpr int cache_files = 100'000;
constexpr int media = 100'000;
constexpr int failed_uploads = 200;

// Zero padding keeps keys at seven characters for the indices used here, so key_of(1234) is
// "k001234" and the digits at positions 1 and 2 can serve as a folder name.
std::string key_of(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "k%06d", i);
    return text;
}

struct Fixture {
    qs::test::TestApp app;

    // The studio id "s1" ties the parts together: the account's one studio and every catalog row
    // inserted below carry it.
    Fixture() {
        auto& state = *app.state;
        const auto thumbs = state.data_dir / "cache" / "thumbs";
        for (int i = 0; i < cache_files; ++i) {
            const auto key = key_of(i);
            // Files are spread by the first two digits of the key: 12,345 gives "k012345" and
            // folder "01". With 100,000 files that makes ten folders, "00" to "09", of 10,000
            // files each.
            const auto folder = thumbs / key.substr(1, 2);
            // A new folder begins at each multiple of 10,000, which the first test catches before
            // any file is written there. Creating a folder that exists is no error.
            if (i % 1000 == 0 || !fs::exists(folder)) fs::create_directories(folder);
            (void)qs::platform::write_file(folder / key, "0123456789");
        }
        const auto modules = app.dir.path() / "Modules";
        fs::create_directories(modules);
        (void)qs::plugin::install(modules);
        (void)qs::settings::update(state.store, [&](qs::settings::Settings& s) -> std::expected<void, std::string> {
            s.pluginDir = modules.string();
            s.cacheLevel = qs::settings::CacheLevel::previews;
            return {};
        });
        (void)qs::account::write_account(state.store, {"a@b.c", "A", "d", "2099-01-01T00:00:00.000Z",
                                                       {{"s1", "Studio", "owner", std::nullopt}}});
        auto filled = state.store.with([](qs::store::Connection& conn) {
            // One transaction covers all the inserts; with a commit for each row, the setup would
            // take far longer.
            return qs::sqlite::transaction(conn, [](qs::store::Connection& c) -> qs::sqlite::Result<void> {
                if (auto made = c.exec("INSERT INTO sync_state (studio_id, cursor) VALUES ('s1', 1)"); !made) return made;
                auto row = c.prepare(
                    "INSERT INTO mirror_media (studio_id, source, media_id, library_id, album_id, gallery_id, kind,"
                    " status, cache_key, misses) VALUES ('s1', 'media', ?1, 'l1', 'a1', ?2, 'photo', 'ready', ?3, 0)");
                if (!row) return std::unexpected(row.error());
                for (int i = 0; i < media; ++i) {
                    char gallery[16];
                    // Integer division puts 100 photos in each gallery: photo 12,345 goes to
                    // "g0123", and the last gallery is "g0999".
                    std::snprintf(gallery, sizeof gallery, "g%04d", i / 100);
                    row->bind(1, "m" + key_of(i)).bind(2, gallery).bind(3, key_of(i));
                    if (auto done = row->run(); !done) return done;
                    // SQLite refuses new bindings on a statement that has run until it is reset,
                    // so this must come before the next round.
                    row->reset();
                }
                auto upload = c.prepare(
                    "INSERT INTO upload_queue (studio_id, library_id, album_id, gallery_id, path, operation_key, "
                    "media_id, file_name, size_bytes, state, last_error, created_at) VALUES ('s1', 'l1', 'a1', "
                    "'g0001', ?1, ?2, ?3, ?4, 10, 'failed', 'refused', '2026-01-01T00:00:00.000Z')");
                if (!upload) return std::unexpected(upload.error());
                for (int i = 0; i < failed_uploads; ++i) {
                    const auto key = key_of(i);
                    // The prefix "u" keeps the media ids of uploads apart from the mirrored "m"
                    // ones, though both use the same keys.
                    upload->bind(1, "/photos/" + key + ".jpg").bind(2, "op-" + key).bind(3, "u" + key).bind(4, key + ".jpg");
                    if (auto done = upload->run(); !done) return done;
                    upload->reset();
                }
                return {};
            });
        });
        // A failure here does not stop the run, so look for this message before using the figures.
        if (!filled) std::fprintf(stderr, "filling the catalog failed: %s\n", filled.error().c_str());
    }
};

// Built on the first call and shared by all three benchmarks, even when the library calls one
// repeatedly to settle its iteration count. Each benchmark calls it before its loop, which keeps
// the setup out of the measured time.
Fixture& fixture() {
    static Fixture built;
    return built;
}

void BM_DesktopStateDocument(benchmark::State& bench) {
    auto& state = *fixture().app.state;
    for (auto _ : bench) {
        auto document = qs::commands::snapshot(state);
        if (!document) bench.SkipWithError(document.error().c_str());
        benchmark::DoNotOptimize(document);
    }
}
// Wall time, not CPU time, sets the iteration count and the reported figure, so waiting on the
// disk counts.
BENCHMARK(BM_DesktopStateDocument)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CacheStatsAlone(benchmark::State& bench) {
    auto& state = *fixture().app.state;
    for (auto _ : bench) benchmark::DoNotOptimize(qs::cache::stats(state.data_dir / "cache"));
}
BENCHMARK(BM_CacheStatsAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SyncSnapshotAlone(benchmark::State& bench) {
    auto& state = *fixture().app.state;
    for (auto _ : bench) benchmark::DoNotOptimize(qs::sync::snapshot(state.sync, state.store));
}
BENCHMARK(BM_SyncSnapshotAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
