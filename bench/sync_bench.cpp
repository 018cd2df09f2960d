// A cold full mirror of a generated studio from the development service on
// loopback, at three sizes: L libraries × 10 albums × 6 galleries × 200 media
// (L = 10, 25, 50; 50 is 60,033 paths and 600,000 media). Each size runs
// three benchmarks in a row, so that the figures of one size come from the
// same moment of a shared machine:
//  - the mirror: the time until `full_synced_at` is set, the requests, the
//    time per stored path, and the longest wait of a probe that takes the
//    store lock every millisecond (about the longest hold);
//  - the network floor: the same GETs of the same paths by plain curl over
//    one connection;
//  - the storage floor: SQLite alone writing the same rows (answers and media
//    index) into a fresh catalog of the same schema, in transactions of the
//    mirror's size.
// The storage floor's line carries the ratio of the mirror to the larger floor.
//
// A fourth benchmark runs the same cold mirror with the page reading beside
// it, as the studio page does while offline: every 10 ms an API GET through
// the studio scheme of a media page the mirror has stored, then the state
// document. It prints the latencies of both (p50, p99, longest) and the
// longest wait of the lock probe. Goals: both p99 within 50 ms, the lock wait
// at most 100 ms.
#include "sync_pass.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "devservice.h"
#include "lock_probe.h"
#include "generated.h"
#include "mirror.h"
#include "platform/worker_pool.h"
#include "proxy.h"
#include "store.h"
#include "support/sync_app.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using qs::sqlite::Connection;
using qs::sqlite::Result;

const std::string studio = "bench-studio";

qs::dev::Shape shape_of(std::int64_t libraries) {
  return {.libraries = static_cast<int>(libraries), .albums = 10, .galleries = 6, .media = 200};
}

// What one size's mirror did, for the floors that follow it.
struct Run {
  std::vector<std::string> asked;  // the targets the mirror asked for
  // Every stored row: the answers' (path, tier, status, body, fetched_at,
  // stale) and the media index's columns, as text.
  std::vector<std::vector<std::string>> answers;
  std::vector<std::vector<std::string>> media;
  double mirror_ms = 0;
  double curl_ms = 0;
};
std::map<std::int64_t, Run> runs;

std::unique_ptr<qs::dev::DevService> start_service(std::int64_t libraries) {
  auto service = qs::dev::DevService::start(0);
  if (!service) throw std::runtime_error(service.error());
  qs::dev::serve_generated(**service, shape_of(libraries));
  return std::move(*service);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::vector<std::vector<std::string>> rows_of(qs::store::Store& store, const std::string& sql, int columns) {
  auto rows = store.with([&](Connection& conn) -> Result<std::vector<std::vector<std::string>>> {
    auto query = conn.prepare(sql);
    if (!query) return std::unexpected(query.error());
    std::vector<std::vector<std::string>> out;
    for (;;) {
      auto row = query->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return out;
      auto& line = out.emplace_back();
      for (int c = 0; c < columns; ++c) line.push_back(query->column_text(c));
    }
  });
  if (!rows) throw std::runtime_error(rows.error());
  return std::move(*rows);
}

void BM_ColdFullMirror(benchmark::State& state) {
  const std::int64_t libraries = state.range(0);
  Run& run = runs[libraries];
  for (auto _ : state) {
    state.PauseTiming();
    auto service = start_service(libraries);
    qs::test::TempDir dir;
    auto store = qs::store::Store::open(dir / "catalog.sqlite");
    if (!store) throw std::runtime_error(store.error());
    qs::platform::WorkerPool workers;
    qs::proxy::Keeper page_answers;  // no page: nothing is ever kept
    const qs::sync::Api api{service->base_url(), "bench-token", qs::http::Client("QuillaronStudioDesktop/bench")};
    qs::bench::LockProbe probe(*store);
    state.ResumeTiming();

    const auto start = Clock::now();
    int passes = 0;
    while (!qs::mirror::read_state(*store, studio)->full_synced_at) {
      const auto outcome = qs::sync::sync_studio(api, *store, studio, dir.path(), workers, page_answers);
      if (!outcome) throw std::runtime_error("pass failed: " + std::string(qs::sync::word(outcome.error())));
      (void)qs::mirror::finish_run(*store, studio, qs::sync::now_iso(), *outcome, std::nullopt);
      ++passes;
    }
    run.mirror_ms = ms(Clock::now() - start);

    state.PauseTiming();
    state.counters["longest_lock_wait_ms"] = probe.longest_ms();
    run.asked.clear();
    for (const auto& request : service->requests()) run.asked.push_back(request.target);
    run.answers = rows_of(*store,
                          "SELECT path, tier, status, body, fetched_at, stale FROM mirror_responses WHERE studio_id = '" +
                              studio + "'",
                          6);
    run.media = rows_of(*store,
                        "SELECT source, media_id, library_id, album_id, gallery_id, kind, status, cache_key, "
                        "size_bytes FROM mirror_media WHERE studio_id = '" +
                            studio + "'",
                        9);
    const auto counts = qs::mirror::counts(*store, studio);
    state.counters["requests"] = static_cast<double>(run.asked.size());
    state.counters["passes"] = passes;
    state.counters["media"] = static_cast<double>(counts->media);
    state.counters["paths"] = static_cast<double>(counts->paths);
    state.counters["us_per_path"] = run.mirror_ms * 1000.0 / static_cast<double>(counts->paths);
    service->stop();
    state.ResumeTiming();
  }
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void BM_CurlFloorSameGets(benchmark::State& state) {
  const std::int64_t libraries = state.range(0);
  Run& run = runs[libraries];
  if (run.asked.empty()) {
    state.SkipWithError("run with the mirror benchmark first");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto service = start_service(libraries);
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    state.ResumeTiming();
    const auto start = Clock::now();
    for (const auto& target : run.asked) {
      const std::string url = service->base_url() + target;
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      if (curl_easy_perform(curl) != CURLE_OK) throw std::runtime_error("curl failed: " + url);
    }
    run.curl_ms = ms(Clock::now() - start);
    state.PauseTiming();
    curl_easy_cleanup(curl);
    state.counters["requests"] = static_cast<double>(run.asked.size());
    service->stop();
    state.ResumeTiming();
  }
}

// The mirror's rows written by SQLite alone, in transactions of 24 answers
// with their share of the media rows, under the same durability.
void BM_SqliteFloorSameRows(benchmark::State& state) {
  const std::int64_t libraries = state.range(0);
  Run& run = runs[libraries];
  if (run.answers.empty()) {
    state.SkipWithError("run with the mirror benchmark first");
    return;
  }
  double sqlite_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    qs::test::TempDir dir;
    auto store = qs::store::Store::open(dir / "catalog.sqlite");
    if (!store) throw std::runtime_error(store.error());
    state.ResumeTiming();
    const auto start = Clock::now();
    const std::size_t groups = (run.answers.size() + 23) / 24;
    const std::size_t media_per_group = (run.media.size() + groups - 1) / groups;
    for (std::size_t g = 0; g < groups; ++g) {
      auto done = store->with([&](Connection& conn) {
        return qs::store::transaction(conn, qs::store::Durability::refetchable, [&](Connection& tx) -> Result<void> {
          auto answer = tx.cached(
              "INSERT INTO mirror_responses (studio_id, path, tier, status, body, fetched_at, stale) VALUES "
              "(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
          if (!answer) return std::unexpected(answer.error());
          for (std::size_t i = g * 24; i < std::min(run.answers.size(), (g + 1) * 24); ++i) {
            const auto& r = run.answers[i];
            answer->bind(1, studio).bind(2, r[0]).bind(3, r[1]).bind(4, r[2]).bind(5, r[3]).bind(6, r[4]).bind(7, r[5]);
            if (auto ran = answer->run(); !ran) return ran;
            answer->reset();
          }
          auto media = tx.cached(
              "INSERT INTO mirror_media (studio_id, source, media_id, library_id, album_id, gallery_id, kind, "
              "status, cache_key, size_bytes, misses) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 0)");
          if (!media) return std::unexpected(media.error());
          for (std::size_t i = g * media_per_group; i < std::min(run.media.size(), (g + 1) * media_per_group); ++i) {
            const auto& r = run.media[i];
            media->bind(1, studio);
            for (int c = 0; c < 9; ++c) media->bind(c + 2, r[static_cast<std::size_t>(c)]);
            if (auto ran = media->run(); !ran) return ran;
            media->reset();
          }
          return {};
        });
      });
      if (!done) throw std::runtime_error(done.error());
    }
    sqlite_ms = ms(Clock::now() - start);
  }
  const double floor = std::max(run.curl_ms, sqlite_ms);
  state.counters["rows"] = static_cast<double>(run.answers.size() + run.media.size());
  state.counters["mirror_ms"] = run.mirror_ms;
  state.counters["curl_ms"] = run.curl_ms;
  state.counters["sqlite_ms"] = sqlite_ms;
  state.counters["mirror_over_curl"] = run.curl_ms > 0 ? run.mirror_ms / run.curl_ms : 0;
  state.counters["mirror_over_sqlite"] = sqlite_ms > 0 ? run.mirror_ms / sqlite_ms : 0;
  state.counters["mirror_over_floor"] = floor > 0 ? run.mirror_ms / floor : 0;  // goal: at most 1.3
}

// Latencies in milliseconds, summed up into the benchmark's counters.
void report(benchmark::State& state, const std::string& name, std::vector<double> latencies) {
  std::sort(latencies.begin(), latencies.end());
  if (latencies.empty()) return;
  state.counters[name + "_p50_ms"] = latencies[latencies.size() / 2];
  state.counters[name + "_p99_ms"] = latencies[latencies.size() * 99 / 100];  // goal: at most 50
  state.counters[name + "_max_ms"] = latencies.back();
  state.counters[name + "_reads"] = static_cast<double>(latencies.size());
}

void BM_ColdFullMirrorWithThePageReading(benchmark::State& state) {
  const std::int64_t libraries = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    auto service = qs::dev::DevService::start(0);
    if (!service) throw std::runtime_error(service.error());
    qs::test::SyncApp app(std::move(*service));
    qs::dev::serve_generated(*app.service, shape_of(libraries));
    app.mint_for_any_studio();
    // Offline, so the page's reads are answered from the mirror; the health
    // probe of the state document finds the service still down.
    app.service->script("GET", "/v1/health", qs::dev::Reply::json(503, qs::json::Json::object()),
                        qs::dev::Repeat::always);
    auto& shared = *app.state;
    const auto serve = [&](const std::string& path) {
      return qs::app::serve_studio(
          shared, {.label = "main", .method = "GET", .uri = "studio://localhost" + path, .headers = {}, .body = {}});
    };
    shared.proxy.offline = true;
    if (serve("/__desktop/state").status != 200) throw std::runtime_error("no state document");
    const std::string page = qs::sync_map::media_page("lib-0", "alb-0-0", "gal-0-0-0", "ready");
    (void)serve(page);  // the session is minted before the clock starts

    qs::platform::WorkerPool workers;
    const qs::sync::Api api{app.service->base_url(), "bench-token", qs::http::Client("QuillaronStudioDesktop/bench")};
    std::vector<double> api_reads, state_reads;
    std::atomic<bool> mirrored{false}, refused{false};
    qs::bench::LockProbe probe(shared.store);
    std::jthread page_reader([&](std::stop_token stop) {
      // From the moment the page is stored until the mirror ends.
      while (!stop.stop_requested() && !mirrored.load()) {
        auto stored = qs::mirror::read_answer_text(shared.store, app.studio_id, page);
        if (stored && *stored) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      while (!stop.stop_requested() && !mirrored.load()) {
        auto asked = Clock::now();
        const auto answer = serve(page);
        api_reads.push_back(ms(Clock::now() - asked));
        asked = Clock::now();
        const auto document = serve("/__desktop/state");
        state_reads.push_back(ms(Clock::now() - asked));
        if (answer.status != 200 || answer.body.size() < 200 * 100 || document.status != 200) refused = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    state.ResumeTiming();

    const auto start = Clock::now();
    while (!qs::mirror::read_state(shared.store, app.studio_id)->full_synced_at) {
      const auto outcome = qs::sync::sync_studio(api, shared.store, app.studio_id, app.dir.path(), workers,
                                                 shared.proxy.keeper);
      if (!outcome) throw std::runtime_error("pass failed: " + std::string(qs::sync::word(outcome.error())));
      (void)qs::mirror::finish_run(shared.store, app.studio_id, qs::sync::now_iso(), *outcome, std::nullopt);
    }
    const double mirror_ms = ms(Clock::now() - start);

    state.PauseTiming();
    mirrored = true;
    page_reader.join();
    if (refused) state.SkipWithError("a read of the page was not answered from the mirror");
    state.counters["longest_lock_wait_ms"] = probe.longest_ms();  // goal: at most 100
    state.counters["mirror_ms"] = mirror_ms;
    report(state, "api", std::move(api_reads));
    report(state, "state", std::move(state_reads));
    state.ResumeTiming();
  }
}

#define QS_ONE_SIZE(libraries)                                                                              \
  BENCHMARK(BM_ColdFullMirror)->Arg(libraries)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime(); \
  BENCHMARK(BM_CurlFloorSameGets)->Arg(libraries)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime(); \
  BENCHMARK(BM_SqliteFloorSameRows)->Arg(libraries)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()

QS_ONE_SIZE(10);
QS_ONE_SIZE(25);
QS_ONE_SIZE(50);

BENCHMARK(BM_ColdFullMirrorWithThePageReading)
    ->Arg(10)
    ->Arg(50)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
