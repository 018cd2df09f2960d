// A cold full mirror of a large studio from the development service on
// loopback: 50 libraries × 10 albums × 6 galleries × 200 media. Reported: the
// time until `full_synced_at` is set and the requests it took, next to the
// same number of plain GETs of the same paths made with curl over one
// connection in the same run (the network floor).
#include "sync_pass.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "devservice.h"
#include "generated.h"
#include "mirror.h"
#include "platform/worker_pool.h"
#include "store.h"
#include "support/temp_dir.h"

namespace {

constexpr qs::dev::Shape shape{.libraries = 50, .albums = 10, .galleries = 6, .media = 200};
const std::string studio = "bench-studio";

// The targets the mirror asked for, for the curl run to ask again.
std::vector<std::string> asked;

std::unique_ptr<qs::dev::DevService> start_service() {
  auto service = qs::dev::DevService::start(0);
  if (!service) throw std::runtime_error(service.error());
  qs::dev::serve_generated(**service, shape);
  return std::move(*service);
}

void BM_ColdFullMirror(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto service = start_service();
    qs::test::TempDir dir;
    auto store = qs::store::Store::open(dir / "catalog.sqlite");
    if (!store) throw std::runtime_error(store.error());
    qs::platform::WorkerPool workers;
    const qs::sync::Api api{service->base_url(), "bench-token", qs::http::Client("QuillaronStudioDesktop/bench")};
    state.ResumeTiming();

    int passes = 0;
    while (!qs::mirror::read_state(*store, studio)->full_synced_at) {
      const auto outcome = qs::sync::sync_studio(api, *store, studio, dir.path(), workers);
      if (!outcome) throw std::runtime_error("pass failed: " + std::string(qs::sync::word(outcome.error())));
      (void)qs::mirror::finish_run(*store, studio, qs::sync::now_iso(), *outcome, std::nullopt);
      ++passes;
    }

    state.PauseTiming();
    asked.clear();
    for (const auto& request : service->requests()) asked.push_back(request.target);
    state.counters["requests"] = static_cast<double>(asked.size());
    state.counters["passes"] = passes;
    state.counters["media"] = static_cast<double>(qs::mirror::counts(*store, studio)->media);
    state.counters["paths"] = static_cast<double>(qs::mirror::counts(*store, studio)->paths);
    service->stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ColdFullMirror)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void BM_CurlFloorSameGets(benchmark::State& state) {
  if (asked.empty()) {
    state.SkipWithError("run with the mirror benchmark first");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto service = start_service();
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    state.ResumeTiming();
    for (const auto& target : asked) {
      const std::string url = service->base_url() + target;
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      if (curl_easy_perform(curl) != CURLE_OK) throw std::runtime_error("curl failed: " + url);
    }
    state.PauseTiming();
    curl_easy_cleanup(curl);
    state.counters["requests"] = static_cast<double>(asked.size());
    service->stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CurlFloorSameGets)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
