// Contention on the one catalog connection: eight threads doing short key-value
// reads and writes through one Store. Reports how long callers wait for the
// store lock (p50/p99) and how long a whole call takes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "store.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using qs::sqlite::Connection;
using qs::sqlite::Result;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

// One call shaped like kv_get or kv_set (the same statements), stamping the
// moment the lock was taken.
Result<void> kv_call(Connection& conn, bool write, const std::string& key, Clock::time_point& entered) {
  entered = Clock::now();
  if (write) return qs::store::upsert_setting(conn, key, "\"value\"");
  auto stmt = conn.cached("SELECT value FROM settings WHERE key = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, key);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (*row) benchmark::DoNotOptimize(stmt->column_view(0));
  return {};
}

void BM_StoreContention(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int writes_in = static_cast<int>(state.range(1));  // one write in this many calls
  constexpr int calls_per_thread = 400;
  qs::test::TempDir dir;
  auto store = qs::store::Store::open(dir / "catalog.sqlite");
  if (!store) throw std::runtime_error(store.error());
  for (int k = 0; k < 16; ++k) (void)store->kv_set("alerts.cursor.s" + std::to_string(k), "\"c\"");

  std::vector<double> waits, totals;
  for (auto _ : state) {
    std::vector<std::vector<double>> thread_waits(threads), thread_totals(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (int i = 0; i < calls_per_thread; ++i) {
          const std::string key = "alerts.cursor.s" + std::to_string((t + i) % 16);
          const bool write = i % writes_in == 0;
          Clock::time_point entered;
          auto start = Clock::now();
          auto done = store->with([&](Connection& conn) { return kv_call(conn, write, key, entered); });
          auto end = Clock::now();
          if (!done) continue;
          thread_waits[t].push_back(micros(entered - start));
          thread_totals[t].push_back(micros(end - start));
        }
      });
    }
    for (auto& thread : pool) thread.join();
    for (int t = 0; t < threads; ++t) {
      waits.insert(waits.end(), thread_waits[t].begin(), thread_waits[t].end());
      totals.insert(totals.end(), thread_totals[t].begin(), thread_totals[t].end());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(totals.size()));
  state.counters["wait_p50_us"] = percentile(waits, 0.50);
  state.counters["wait_p99_us"] = percentile(waits, 0.99);
  state.counters["call_p50_us"] = percentile(totals, 0.50);
  state.counters["call_p99_us"] = percentile(totals, 0.99);
}
// Eight threads; reads only, one write in four, and one in sixteen.
BENCHMARK(BM_StoreContention)
    ->Args({8, 1 << 30})
    ->Args({8, 4})
    ->Args({8, 16})
    ->Args({1, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
