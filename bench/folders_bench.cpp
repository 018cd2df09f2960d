// The scan of a pinned folder whose 20,000 photos are all sent and unchanged,
// next to `find -printf '%s %T@'` over the same tree in the same run, both
// with a warm cache (goal: the scan takes at most 1.5 × find's time). The
// best of five runs of each is compared.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "folders.h"
#include "sync.h"
#include "support/upload_files.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_ScanUnchangedAgainstFind(benchmark::State& state) {
  constexpr int folders_count = 20;
  constexpr int per_folder = 1'000;
  qs::test::Catalog catalog;
  const fs::path root = catalog.files / "Pinned";
  for (int f = 0; f < folders_count; ++f) {
    const fs::path folder = root / ("day-" + std::to_string(f));
    fs::create_directories(folder);
    for (int i = 0; i < per_folder; ++i) {
      qs::test::write_bytes(folder / ("IMG_" + std::to_string(i) + ".jpg"), qs::test::jpeg_head, 64,
                            static_cast<std::uint32_t>(f * per_folder + i));
    }
  }
  const qs::uploads::Target target{"studio", "library", "album", "gallery"};
  const auto pinned = qs::folders::pin(catalog.store, target, root.string(), true, true);
  if (!pinned || !*pinned) throw std::runtime_error("pinning failed");
  const auto all = qs::folders::folders_where(catalog.store, qs::folders::Where::all, std::nullopt);
  if (!all || all->size() != 1) throw std::runtime_error("no folder");
  const qs::folders::Folder folder = all->front();
  // Every photo known and sent, as after its upload.
  const std::int64_t later = qs::sync::now_ms() + 3'600'000;
  (void)qs::folders::scan(catalog.store, catalog.data_dir, folder, later);
  (void)catalog.store.with([](qs::sqlite::Connection& c) {
    return c.exec("UPDATE folder_files SET state = 'sent', upload_id = NULL, media_id = 'm', sha256 = 'h'");
  });
  const std::string find = "find '" + root.string() + "' -type f -printf '%s %T@\\n' > /dev/null";

  for (auto _ : state) {
    double ours = 1e9;
    double tool = 1e9;
    double listing = 1e9;
    double records = 1e9;
    for (int round = 0; round < 6; ++round) {  // the first round warms the cache
      const auto tool_start = Clock::now();
      if (std::system(find.c_str()) != 0) throw std::runtime_error("find failed");
      const double tool_time = seconds_since(tool_start);
      const auto start = Clock::now();
      const auto counts = qs::folders::scan(catalog.store, catalog.data_dir, folder, later);
      const double our_time = seconds_since(start);
      if (counts.queued != 0 || counts.changed != 0 || counts.gone != 0 || counts.missing) {
        throw std::runtime_error("the folder did not scan as unchanged");
      }
      const auto listing_start = Clock::now();
      benchmark::DoNotOptimize(qs::uploads::list_folder(root, true));
      const double listing_time = seconds_since(listing_start);
      const auto records_start = Clock::now();
      benchmark::DoNotOptimize(qs::folders::known_files(catalog.store, folder.id));
      const double records_time = seconds_since(records_start);
      if (round == 0) continue;
      records = std::min(records, records_time);
      listing = std::min(listing, listing_time);
      ours = std::min(ours, our_time);
      tool = std::min(tool, tool_time);
    }
    state.counters["scan_ms"] = ours * 1000;
    state.counters["find_ms"] = tool * 1000;
    state.counters["listing_ms"] = listing * 1000;  // the directory walk and its one stat per entry
    state.counters["records_ms"] = records * 1000;  // the read of the folder's file rows
    state.counters["ratio_vs_find"] = ours / tool;  // goal <= 1.5
  }
  state.counters["files"] = folders_count * per_folder;
}
BENCHMARK(BM_ScanUnchangedAgainstFind)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
