// One page of the change feed over a large mirror, and the recording of a
// media page under a long journal queue. Goals: a 500-change page over 100,000
// stored paths in under 100 ms, and no hold of the store lock longer than
// 100 ms meanwhile (the longest wait of a probe that takes the lock every
// millisecond).
#include "mirror.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <stdexcept>

#include "journal.h"
#include "lock_probe.h"
#include "support/temp_dir.h"

namespace {

using qs::json::Json;
using qs::sqlite::Connection;
using qs::sync_map::Change;

const std::string S = "s1";
const std::string T0 = "2026-01-01T00:00:00.000Z";

void check(const std::expected<void, std::string>& done) {
  if (!done) throw std::runtime_error(done.error());
}

std::string id(const char* prefix, int n) { return prefix + std::to_string(n); }

// 50 libraries × 10 albums × 11 galleries with their routes: about 100,000
// paths, all fresh, or with the detail routes still stale as between passes
// (a pass refreshes at most 200 of them).
void fill(qs::store::Store& store, bool details_stale) {
  check(qs::mirror::begin_full(store, S, 1));
  check(store.with([&](Connection& c) {
    return qs::sqlite::transaction(c, [&](Connection& tx) -> qs::sqlite::Result<void> {
      for (int l = 0; l < 50; ++l) {
        if (auto d = qs::mirror::add_paths(tx, S, qs::sync_map::library_paths(id("L", l))); !d) return d;
        for (int a = 0; a < 10; ++a) {
          if (auto d = qs::mirror::add_paths(tx, S, qs::sync_map::album_paths(id("L", l), id("A", a))); !d) return d;
          for (int g = 0; g < 11; ++g) {
            auto paths = qs::sync_map::gallery_paths(id("L", l), id("A", a), id("G", l * 1000 + a * 100 + g));
            if (auto d = qs::mirror::add_paths(tx, S, paths); !d) return d;
          }
        }
      }
      if (auto d = tx.exec("UPDATE mirror_responses SET stale = 0, status = 200, body = '{}'"); !d) return d;
      return details_stale ? tx.exec("UPDATE mirror_responses SET stale = 1 WHERE tier = 1") : qs::sqlite::Result<void>{};
    });
  }));
}

// Media of every kind the feed sends, a few new and deleted galleries among them.
std::vector<Change> page() {
  std::vector<Change> changes;
  for (int i = 0; i < 500; ++i) {
    const std::string l = id("L", i % 50), a = id("A", i % 10), g = id("G", (i % 50) * 1000 + (i % 10) * 100 + i % 11);
    switch (i % 10) {
      case 0:
        changes.push_back({i, "comment", "c", "create", l, a, g});
        break;
      case 1:
        changes.push_back({i, "approval", "p", "update", l, a, g});
        break;
      case 2:
        changes.push_back({i, "gallery", id("N", i), "create", l, a, {}});
        break;
      case 3:
        changes.push_back({i, "setting", "watermark:gallery", "update", {}, {}, {}});
        break;
      case 4:
        changes.push_back({i, "gallery", g, i % 100 == 4 ? "delete" : "update", l, a, {}});
        break;
      default:
        changes.push_back({i, "media", id("m", i), i % 2 ? "update" : "delete", l, a, g});
        break;
    }
  }
  return changes;
}

void BM_ApplyChangesPage(benchmark::State& state) {
  qs::test::TempDir dir;
  auto store = *qs::store::Store::open(dir / "catalog.sqlite");
  const bool details_stale = state.range(0) == 1;
  fill(store, details_stale);
  const auto changes = page();
  double longest = 0;
  for (auto _ : state) {
    qs::bench::LockProbe probe(store);
    check(qs::mirror::apply_changes(store, S, changes, 2));
    state.PauseTiming();
    longest = std::max(longest, probe.longest_ms());
    fill(store, details_stale);  // the same mirror for every round
    state.ResumeTiming();
  }
  state.counters["paths"] = static_cast<double>(qs::mirror::counts(store, S)->paths);
  state.counters["longest_lock_wait_ms"] = longest;  // goal: at most 100
}
BENCHMARK(BM_ApplyChangesPage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_RecordMediaPageUnderQueue(benchmark::State& state) {
  qs::test::TempDir dir;
  auto store = *qs::store::Store::open(dir / "catalog.sqlite");
  const std::string gallery = qs::sync_map::gallery_base("L", "A", "G");
  const std::string first = qs::sync_map::media_page("L", "A", "G", "ready");
  for (int i = 0; i < 1000; ++i) {
    // Most queued edits touch other galleries; some this one's media.
    const std::string target = i % 10 ? qs::sync_map::gallery_base("L", "A", id("G", i)) : gallery;
    auto patches = qs::journal::read_patches(
        Json::array({{{"kind", "merge"}, {"path", target + "/media"}, {"id", id("m", i % 200)},
                      {"fields", {{"caption", id("c", i)}}}}})
            .dump());
    if (!patches) throw std::runtime_error(patches.error());
    const qs::journal::NewOperation op{"PATCH", target + "/media/" + id("m", i % 200), id("k", i), "{}", Json::object()};
    auto written = qs::journal::enqueue(store, S, op, *patches, T0);
    if (!written) throw std::runtime_error(written.error());
  }
  Json items = Json::array();
  for (int i = 0; i < 200; ++i) {
    items.push_back({{"id", id("m", i)}, {"libraryId", "L"}, {"albumId", "A"}, {"galleryId", "G"},
                     {"sha256", std::string(60, 'a') + std::to_string(1000 + i)}, {"sizeBytes", 1000 + i},
                     {"caption", nullptr}});
  }
  const Json data = {{"items", items}, {"nextCursor", "c2"}};
  check(store.with([&](Connection& c) { return qs::mirror::add_paths(c, S, {{first, qs::sync_map::Tier::Structure}}); }));
  for (auto _ : state) check(qs::mirror::record(store, S, first, 200, data, T0));
  state.counters["media"] = static_cast<double>(qs::mirror::counts(store, S)->media);
}
BENCHMARK(BM_RecordMediaPageUnderQueue)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
