// Scans of a pinned folder of 20,000 photos, each next to its floors measured
// in the same run, with a warm cache:
// - all sent and unchanged, next to `find -printf '%s %T@'` over the same
//   tree (goal: at most 1.5 × find's time; the best of five runs of each);
// - all new (the first scan, which queues them), next to find plus an insert
//   of the same queue and file rows by SQLite alone, with statements prepared
//   once, in one transaction, into a fresh catalog (goal: at most 1.5 × the
//   sum; the rounds alternate, and the median of their ratios is reported).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "folders.h"
#include "sync.h"
#include "support/temp_dir.h"
#include "support/upload_files.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

constexpr int folders_count = 20;
constexpr int per_folder = 1'000;

// 20 folders of 1,000 small photos under `root`.
void make_tree(const fs::path& root) {
  for (int f = 0; f < folders_count; ++f) {
    const fs::path folder = root / ("day-" + std::to_string(f));
    fs::create_directories(folder);
    for (int i = 0; i < per_folder; ++i) {
      qs::test::write_bytes(folder / ("IMG_" + std::to_string(i) + ".jpg"), qs::test::jpeg_head, 64,
                            static_cast<std::uint32_t>(f * per_folder + i));
    }
  }
}

void BM_ScanUnchangedAgainstFind(benchmark::State& state) {
  qs::test::Catalog catalog;
  const fs::path root = catalog.files / "Pinned";
  make_tree(root);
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

// The rows a first scan writes for one file, ready to bind.
struct Row {
  std::string path;
  std::string rel_path;
  std::string name;
  std::string operation_key;
  std::string media_id;
  std::int64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::int64_t device = 0;
};

// SQLite alone: the queue rows and the folder's file rows of `rows`, in one
// transaction with statements prepared once.
void insert_alone(qs::store::Store& store, std::int64_t folder_id, const std::vector<Row>& rows,
                  const std::string& created_at) {
  auto done = store.with([&](qs::sqlite::Connection& conn) {
    return qs::sqlite::transaction(conn, [&](qs::sqlite::Connection& c) -> qs::sqlite::Result<void> {
      auto queue = c.prepare(
          "INSERT INTO upload_queue (studio_id, library_id, album_id, gallery_id, path, operation_key, media_id, "
          "file_name, content_type, size_bytes, mtime_ms, state, created_at) "
          "VALUES ('studio', 'library', 'album', 'gallery', ?1, ?2, ?3, ?4, 'image/jpeg', ?5, ?6, 'queued', ?7)");
      if (!queue) return std::unexpected(queue.error());
      auto file = c.prepare(
          "INSERT INTO folder_files (folder_id, rel_path, size_bytes, mtime_ms, state, upload_id, dir_device) "
          "VALUES (?1, ?2, ?3, ?4, 'queued', ?5, ?6)");
      if (!file) return std::unexpected(file.error());
      for (const Row& row : rows) {
        queue->bind(1, row.path).bind(2, row.operation_key).bind(3, row.media_id).bind(4, row.name)
            .bind(5, row.size).bind(6, row.mtime_ms).bind(7, created_at);
        if (auto ran = queue->run(); !ran) return ran;
        queue->reset();
        file->bind(1, folder_id).bind(2, row.rel_path).bind(3, row.size).bind(4, row.mtime_ms)
            .bind(5, c.last_insert_rowid()).bind(6, row.device);
        if (auto ran = file->run(); !ran) return ran;
        file->reset();
      }
      return {};
    });
  });
  if (!done) throw std::runtime_error(done.error());
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_FirstScanAgainstFindAndInsert(benchmark::State& state) {
  constexpr int rounds = 6;  // the first warms the cache and is not counted
  qs::test::TempDir tree;
  const fs::path root = tree / "Pinned";
  make_tree(root);
  const qs::uploads::Target target{"studio", "library", "album", "gallery"};
  std::vector<Row> rows;
  for (const auto& file : qs::uploads::list_folder(root, true).files) {
    const std::string key = qs::uploads::new_operation_key();
    rows.push_back({file.path, file.path.substr(root.native().size() + 1), qs::uploads::display_name(file.path), key,
                    qs::uploads::media_id(key), file.size, file.mtime_ms, file.device});
  }
  const std::int64_t later = qs::sync::now_ms() + 3'600'000;
  const std::string created_at = qs::sync::iso_from_ms(qs::sync::now_ms());
  const std::string find = "find '" + root.string() + "' -type f -printf '%s %T@\\n' > /dev/null";
  // A fresh catalog with the folder pinned: its id.
  const auto pinned_in = [&](qs::test::Catalog& catalog) {
    const auto pinned = qs::folders::pin(catalog.store, target, root.string(), true, true);
    if (!pinned || !*pinned) throw std::runtime_error("pinning failed");
    return **pinned;
  };

  for (auto _ : state) {
    std::vector<double> ours, tool, insert, ratios;
    for (int round = 0; round < rounds; ++round) {
      const auto tool_start = Clock::now();
      if (std::system(find.c_str()) != 0) throw std::runtime_error("find failed");
      const double tool_time = seconds_since(tool_start);

      qs::test::Catalog alone;
      const std::int64_t alone_id = pinned_in(alone);
      const auto insert_start = Clock::now();
      insert_alone(alone.store, alone_id, rows, created_at);
      const double insert_time = seconds_since(insert_start);

      qs::test::Catalog catalog;
      (void)pinned_in(catalog);
      const auto all = qs::folders::folders_where(catalog.store, qs::folders::Where::all, std::nullopt);
      if (!all || all->size() != 1) throw std::runtime_error("no folder");
      const auto start = Clock::now();
      const auto counts = qs::folders::scan(catalog.store, catalog.data_dir, all->front(), later);
      const double our_time = seconds_since(start);
      if (counts.queued != static_cast<std::int64_t>(rows.size())) throw std::runtime_error("not every file was queued");
      if (round == 0) continue;
      ours.push_back(our_time);
      tool.push_back(tool_time);
      insert.push_back(insert_time);
      ratios.push_back(our_time / (tool_time + insert_time));
    }
    state.counters["scan_ms"] = median(ours) * 1000;
    state.counters["find_ms"] = median(tool) * 1000;
    state.counters["insert_ms"] = median(insert) * 1000;  // SQLite alone, the same rows
    state.counters["ratio_vs_floors"] = median(ratios);   // goal <= 1.5
    state.counters["ratio_best"] = *std::min_element(ratios.begin(), ratios.end());
  }
  state.counters["files"] = folders_count * per_folder;
}
BENCHMARK(BM_FirstScanAgainstFindAndInsert)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
