// settings::load runs on hot paths (tray refresh, every upload readiness check,
// every state document). Goal: under 50 µs.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "settings.h"
#include "support/temp_dir.h"

namespace {

// The library may call this function several times while it settles on an iteration count; each
// call builds its own catalog, and only the loop at the end is timed.
void BM_SettingsLoad(benchmark::State& state) {
  // Declared before the store, so it is destroyed after it: the catalog file's directory outlives
  // the open connection.
  qs::test::TempDir dir;
  auto store = qs::store::Store::open(dir / "catalog.sqlite");
  if (!store) throw std::runtime_error(store.error());

  // A catalog as it looks in use: all eleven rows, an account, cursors.
  qs::settings::Settings settings;
  settings.cacheDir = "/home/user/Pictures/Quillaron Cache";
  settings.cacheLevel = qs::settings::CacheLevel::previews;
  settings.lightroomCatalogs = {"/home/user/Pictures/Lightroom/Main.lrcat", "/mnt/archive/Old Catalog.lrcat"};
  settings.language = qs::settings::UiLanguage::pl;
  if (!qs::settings::save(*store, settings)) throw std::runtime_error("save failed");
  std::string studios;
  // The comma goes before every entry but the first, which keeps the array valid JSON: studio-0 to
  // studio-19.
  for (int i = 0; i < 20; ++i) {
    studios += std::string(i ? "," : "") + R"({"tenantId":"studio-)" + std::to_string(i) +
               R"(","studioName":"Studio","role":"owner","slug":"studio"})";
  }
  (void)store->kv_set("account", R"({"email":"user@example.com","displayName":"User","deviceId":"d1",)"
                                 R"("deviceExpiresAt":"2030-01-01T00:00:00.000Z","studios":[)" + studios + "]}");
  (void)store->kv_set("active_studio", "\"studio-0\"");
  // Values are JSON text, hence the inner quotes. Only studio-0 to studio-4 get a cursor.
  for (int i = 0; i < 5; ++i) (void)store->kv_set("alerts.cursor.studio-" + std::to_string(i), "\"c-123456\"");

  for (auto _ : state) {
    auto loaded = qs::settings::load(*store);
    if (!loaded) state.SkipWithError("load failed");
    // Keeps the compiler from dropping a result nothing else reads.
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_SettingsLoad)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
