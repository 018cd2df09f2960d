// The studio scheme's answers under load: 16 callers at once, as the studio
// page's parallel requests arrive. A mirror hit of a 200-item media page and a
// media-cache hit of a 200 KB thumbnail through app::serve_studio (and the
// list joined from its stored pages), next to a
// raw SQLite read of the same stored row in the same run; and a live read of a
// 200-item page from the development service with 1,000 queued operations laid
// over it. Goals: p99 of the mirror hit at most 5 ms; the live read's overlay
// under 5 ms (bench/journal_bench.cpp measures the overlay alone).
// And a live JSON GET through the scheme next to the same request sent
// directly with the proxy's own client, interleaved in one run. Goal: the
// scheme's p50 at most 1.5 times the direct one's.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "app.h"
#include "journal.h"
#include "media_cache.h"
#include "mirror.h"
#include "proxy.h"
#include "support/sync_app.h"
#include "sync.h"

namespace {

using namespace std::chrono_literals;
using qs::json::Json;

constexpr int calls_per_caller = 200;
const std::string gallery = "/v1/studio/libraries/L1/albums/A1/galleries/G1";
const std::string page = gallery + "/media?limit=200&status=ready";
const std::string thumb = gallery + "/media/m7/content?variant=thumb";

Json items(int count) {
  Json list = Json::array();
  for (int i = 0; i < count; ++i) {
    list.push_back({{"id", "m" + std::to_string(i)},
                    {"libraryId", "L1"},
                    {"albumId", "A1"},
                    {"galleryId", "G1"},
                    {"title", "Photo " + std::to_string(i)},
                    {"status", "ready"},
                    {"kind", "photo"},
                    {"width", 6000},
                    {"height", 4000}});
  }
  return list;
}

qs::app::StudioReply serve(qs::AppState& state, const std::string& path) {
  return qs::app::serve_studio(
      state, {.label = "main", .method = "GET", .uri = "studio://localhost" + path, .headers = {}, .body = {}});
}

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Runs `call` from as many threads at once as the benchmark's argument says
// (16, or 1 for the cost of one call alone) and reports the latencies.
void measure(benchmark::State& state, const std::function<bool()>& call) {
  const auto callers = static_cast<int>(state.range(0));
  std::vector<double> latencies;
  std::vector<double> cpu;
  for (auto _ : state) {
    std::vector<std::vector<double>> each(callers);
    std::vector<std::vector<double>> each_cpu(callers);
    std::atomic<bool> failed{false};
    {
      std::vector<std::jthread> threads;
      for (int c = 0; c < callers; ++c) {
        threads.emplace_back([&, c] {
          for (int i = 0; i < calls_per_caller; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const double cpu_start = thread_cpu_ms();
            if (!call()) failed = true;
            each_cpu[c].push_back(thread_cpu_ms() - cpu_start);
            each[c].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
          }
        });
      }
    }
    if (failed) state.SkipWithError("a call failed");
    for (const auto& list : each) latencies.insert(latencies.end(), list.begin(), list.end());
    for (const auto& list : each_cpu) cpu.insert(cpu.end(), list.begin(), list.end());
  }
  // On a shared machine the wall time includes waiting for a core; the
  // thread's own CPU time per call tells the work apart from the wait.
  std::sort(cpu.begin(), cpu.end());
  if (!cpu.empty()) state.counters["cpu_p50_ms"] = cpu[cpu.size() / 2];
  std::sort(latencies.begin(), latencies.end());
  if (latencies.empty()) return;
  state.counters["p50_ms"] = latencies[latencies.size() / 2];
  state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100];
  state.counters["calls"] = static_cast<double>(latencies.size());
}

struct Loaded {
  Loaded() {
    app.mint_for_any_studio();
    auto& state = *app.state;
    (void)qs::mirror::keep_answer(state.store, app.studio_id, page, Json{{"items", items(200)}, {"nextCursor", nullptr}},
                                  "2026-01-01T00:00:00.000Z");
    const auto key = qs::mirror::media_key(state.store, app.studio_id, "media", "m7");
    (void)qs::media_cache::store_file(state.store, state.data_dir / "cache",
                                      {.source = "media", .media_id = "m7", .cache_key = key.value().value(),
                                       .path = {}, .tier = "thumbs"},
                                      "\xFF\xD8\xFF" + std::string(200 * 1024, 'j'), "2026-01-01T00:00:00.000Z");
    // Mint the session once; then every read answers from this computer.
    state.proxy.offline = false;
    (void)serve(state, "/v1/studio/libraries");
    state.proxy.offline = true;
  }
  qs::test::SyncApp app;
};

Loaded& loaded() {
  static Loaded instance;
  return instance;
}

// The page as the mirror stored it.
void BM_MirrorHitThroughTheScheme(benchmark::State& state) {
  auto& app = *loaded().app.state;
  measure(state, [&] {
    const auto reply = serve(app, page);
    return reply.status == 200 && reply.body.size() > 200 * 100;
  });
}
BENCHMARK(BM_MirrorHitThroughTheScheme)->Arg(1)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The start of the list with a page size of the page's own: joined from the
// stored pages (here one).
void BM_MirrorJoinThroughTheScheme(benchmark::State& state) {
  auto& app = *loaded().app.state;
  measure(state, [&] {
    const auto reply = serve(app, gallery + "/media?limit=50");
    return reply.status == 200 && reply.body.size() > 200 * 100;
  });
}
BENCHMARK(BM_MirrorJoinThroughTheScheme)->Arg(1)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawSqliteReadOfTheSameRow(benchmark::State& state) {
  auto& app = *loaded().app.state;
  const auto& studio = loaded().app.studio_id;
  measure(state, [&] {
    const auto body = app.store.with([&](qs::sqlite::Connection& conn) -> qs::sqlite::Result<std::string> {
      auto query = conn.prepare("SELECT body FROM mirror_responses WHERE studio_id = ?1 AND path = ?2");
      if (!query) return std::unexpected(query.error());
      query->bind(1, studio).bind(2, page);
      auto row = query->step();
      if (!row) return std::unexpected(row.error());
      return query->column_text(0);
    });
    return body && body->size() > 200 * 100;
  });
}
BENCHMARK(BM_RawSqliteReadOfTheSameRow)->Arg(1)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MediaCacheHitOf200KbThumbnail(benchmark::State& state) {
  auto& app = *loaded().app.state;
  measure(state, [&] {
    const auto reply = serve(app, thumb);
    return reply.status == 200 && reply.body.size() > 200 * 1024;
  });
}
BENCHMARK(BM_MediaCacheHitOf200KbThumbnail)->Arg(1)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// One caller: the page fetched live each time (the stored copy removed
// before every read), with 1,000 queued edits of its items to lay over it.
void BM_LiveReadWith1000QueuedOperations(benchmark::State& state) {
  qs::test::SyncApp app;
  app.mint_for_any_studio();
  auto& shared = *app.state;
  const std::string live = gallery + "/media?limit=200&status=draft";
  app.service->script("GET", gallery + "/media",
                      qs::dev::Reply::data({{"items", items(200)}, {"nextCursor", nullptr}}), qs::dev::Repeat::always);
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "m" + std::to_string(i % 200);
    const qs::journal::NewOperation edit{"PATCH", gallery + "/media/" + id, "edit-" + std::to_string(i),
                                         R"({"title":"t"})", Json::object()};
    const qs::journal::Patch rename{qs::journal::Patch::Merge{gallery + "/media", id, Json{{"title", "Edit " + std::to_string(i)}},
                                                              std::nullopt, std::nullopt}};
    if (!qs::journal::enqueue(shared.store, app.studio_id, edit, {rename}, "2026-01-01T00:00:00.000Z")) {
      state.SkipWithError("enqueue failed");
      return;
    }
  }
  std::vector<double> latencies;
  for (auto _ : state) {
    state.PauseTiming();
    (void)shared.store.with([&](qs::sqlite::Connection& conn) -> qs::sqlite::Result<void> {
      auto drop = conn.prepare("DELETE FROM mirror_responses WHERE path = ?1");
      if (!drop) return std::unexpected(drop.error());
      return drop->bind(1, live).run();
    });
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const auto reply = serve(shared, live);
    latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (reply.status != 200 || reply.body.find("Edit 999") == std::string::npos) {
      state.SkipWithError("the live read did not carry the queued edits");
      return;
    }
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["p50_ms"] = latencies[latencies.size() / 2];
  state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100];
}
BENCHMARK(BM_LiveReadWith1000QueuedOperations)->Iterations(200)->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> values, int percent) {
  std::sort(values.begin(), values.end());
  return values[values.size() * static_cast<std::size_t>(percent) / 100];
}

// A live JSON GET, nothing queued: through the scheme (session, mirror and
// overlay included) and the same request sent directly by proxy::forward, in
// alternating order within each round so that both see the same machine.
// The argument is the number of items in the answer (a gallery list of 20,
// a media page of 200).
void BM_LiveJsonReadAgainstDirect(benchmark::State& state) {
  constexpr int rounds = 2000;
  qs::test::SyncApp app;
  app.mint_for_any_studio();
  auto& shared = *app.state;
  const auto count = static_cast<int>(state.range(0));
  const std::string path = count > 50 ? gallery + "/media?limit=200&status=ready" : gallery.substr(0, gallery.rfind('/'));
  Json listed = count > 50 ? Json{{"items", items(count)}, {"nextCursor", nullptr}} : items(count);
  app.service->script("GET", path.substr(0, path.find('?')), qs::dev::Reply::data(listed), qs::dev::Repeat::always);
  const auto token = qs::sync::session_for(shared.sync, shared.account, shared.store, app.studio_id, false);
  if (!token) {
    state.SkipWithError("no session");
    return;
  }
  const qs::proxy::ApiRequest request{.method = "GET", .path = path, .headers = {}, .body = {},
                                      .content_type = std::nullopt, .accept_language = std::nullopt};
  const auto direct = [&] {
    auto answer = qs::proxy::forward(shared.http, shared.account.edges().service_base, *token, request,
                                     std::chrono::seconds(8));
    return answer && answer->status == 200 && answer->body.size() > static_cast<std::size_t>(count) * 50;
  };
  const auto scheme = [&] {
    const auto reply = serve(shared, path);
    return reply.status == 200 && reply.body.size() > static_cast<std::size_t>(count) * 50;
  };
  const auto timed = [](const std::function<bool()>& call, std::vector<double>& into) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = call();
    into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    return ok;
  };
  // Warm both: the connection, the session and the path's row in the mirror.
  for (int i = 0; i < 50; ++i) {
    if (!direct() || !scheme()) {
      state.SkipWithError("a warm-up call failed");
      return;
    }
  }
  std::vector<double> through, straight;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      const bool ok = round % 2 == 0 ? timed(direct, straight) && timed(scheme, through)
                                     : timed(scheme, through) && timed(direct, straight);
      if (!ok) {
        state.SkipWithError("a call failed");
        return;
      }
    }
  }
  double load[1] = {0};
  (void)getloadavg(load, 1);
  state.counters["direct_p50_ms"] = percentile(straight, 50);
  state.counters["scheme_p50_ms"] = percentile(through, 50);
  state.counters["direct_p99_ms"] = percentile(straight, 99);
  state.counters["scheme_p99_ms"] = percentile(through, 99);
  state.counters["ratio_p50"] = percentile(through, 50) / percentile(straight, 50);  // goal <= 1.5
  state.counters["load_avg"] = load[0];
  // What the page was given is what the mirror holds, once written.
  shared.proxy.keeper.flush();
  const auto stored = qs::proxy::from_mirror(shared.store, app.studio_id, path);
  if (!stored || stored->body.find("Photo " + std::to_string(count - 1)) == std::string::npos) {
    state.SkipWithError("the answer was not kept in the mirror");
  }
}
BENCHMARK(BM_LiveJsonReadAgainstDirect)->Arg(20)->Arg(200)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
