// The upload side under load, each next to its floor measured in the same run:
// - 200 files of 10 MB, and 2,000 files of 200 KB, through the three workers
//   to the development service on loopback, next to `sha256sum` and then
//   `curl -T` of the same files to the service's sink three at a time (goal:
//   at least 0.8 × curl's rate); the rounds alternate ours and the tools';
// - thumbnails of 20 copies of a 24-megapixel JPEG in one process, next to
//   one `vipsthumbnail` call over the same files (goal: at most 1.2 × its
//   time per image);
// - queuing 20,000 files into one gallery, and one claim over 20,000 queued
//   items in 200 galleries of which none is ready;
// - the thumbnail of each of two small files that declare huge images (a
//   lossless WebP of 16383 × 15000 with alpha, a progressive JPEG of
//   16000 × 15000), each in a process of its own (goal: done or refused
//   within 512 MiB and about 5 s of processor time on one core).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <benchmark/benchmark.h>

#include "devservice.h"
#include "routes.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "support/temp_dir.h"
#include "support/upload_files.h"
#include "uploads.h"
#include "uploads_loop.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Rounds of our three workers, then sha256sum and curl over the same files;
// the medians of the rounds are reported.
void BM_UploadAgainstCurl(benchmark::State& state) {
  constexpr int rounds = 3;
  const int count = static_cast<int>(state.range(0));
  const std::int64_t size = state.range(1);
  auto service = std::move(qs::dev::DevService::start(0).value());
  qs::test::Catalog catalog;
  std::vector<fs::path> paths;
  for (int i = 0; i < count; ++i) {
    paths.push_back(catalog.files / ("p" + std::to_string(i) + ".jpg"));
    qs::test::write_bytes(paths.back(), qs::test::jpeg_head, size, i);
  }
  const auto target = qs::test::demo_target(*service);
  qs::platform::SystemClock clock;
  qs::uploads::UploadRuntime runtime;
  std::atomic<int> finished{0};
  qs::test::FixedHost host;
  const qs::uploads::Loop loop{catalog.store, catalog.data_dir, qs::http::Client("QuillaronStudioDesktop/bench"),
                               service->base_url(), clock, runtime, [&] { ++finished; }, {}, {}};
  const std::size_t media_before = service->with_model([](qs::dev::Model& m) { return m.media.size(); });

  std::string files;
  for (const auto& path : paths) files += " '" + path.string() + "'";
  const fs::path config = catalog.dir / "curl.conf";
  {
    std::ofstream out(config);
    for (int i = 0; i < count; ++i) {
      out << "upload-file = \"" << paths[i].string() << "\"\nurl = \"" << service->base_url()
          << qs::dev::sink_prefix << i << "\"\noutput = \"/dev/null\"\n";
    }
  }

  for (auto _ : state) {
    std::vector<double> ours_s, sha256sum_s, curl_s, ratios, hash_shares, connections;
    for (int round = 0; round < rounds; ++round) {
      if (!qs::uploads::enqueue_each(catalog.store, target, paths)) throw std::runtime_error("queueing failed");
      service->clear_requests();
      finished = 0;
      const auto start = Clock::now();
      {
        std::vector<std::jthread> workers;
        for (std::size_t i = 1; i <= 3; ++i) {
          workers.emplace_back(
              [&, i](std::stop_token stop) { qs::uploads::work_forever(loop, host, runtime.wakes[i], stop); });
        }
        while (finished.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      const double ours = seconds_since(start);
      std::set<std::uint64_t> used;
      for (const auto& request : service->requests()) used.insert(request.connection);
      // Each round starts from the same service: the records it made are dropped.
      service->with_model([&](qs::dev::Model& m) { m.media.resize(media_before); });
      (void)catalog.store.with([](qs::sqlite::Connection& c) { return c.exec("DELETE FROM upload_queue"); });

      // The reading and hashing share of our run: the workers' own read and
      // digest of each file, in one thread.
      const auto hash_start = Clock::now();
      for (const auto& path : paths) {
        auto read = qs::uploads::read_upload(path.string());
        if (!read) throw std::runtime_error("cannot read " + path.string());
        benchmark::DoNotOptimize(qs::platform::sha256_hex(read->bytes));
      }
      const double hashing = seconds_since(hash_start);

      const auto sum_start = Clock::now();
      run("sha256sum" + files + " > /dev/null");
      const double sha256sum = seconds_since(sum_start);
      const auto curl_start = Clock::now();
      // Our client sends no "Expect: 100-continue"; nor does curl here, or it would wait a second per file.
      run("curl -s -S -f -Z --parallel-max 3 -H 'Expect:' -K '" + config.string() + "'");
      const double curl = seconds_since(curl_start);

      ours_s.push_back(ours);
      sha256sum_s.push_back(sha256sum);
      curl_s.push_back(curl);
      ratios.push_back((sha256sum + curl) / ours);
      hash_shares.push_back(hashing / ours);
      connections.push_back(static_cast<double>(used.size()));
    }
    const double megabytes = static_cast<double>(count) * size / 1e6;
    state.counters["ours_MBps"] = megabytes / median(ours_s);
    state.counters["curl_MBps"] = megabytes / (median(sha256sum_s) + median(curl_s));
    state.counters["ratio_vs_curl"] = median(ratios);  // goal >= 0.8
    state.counters["ratio_worst"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["hash_share"] = median(hash_shares);
    state.counters["sha256sum_share"] = median(sha256sum_s) / (median(sha256sum_s) + median(curl_s));
    state.counters["connections"] = median(connections);  // ours, over all files
  }
  service->stop();
}
BENCHMARK(BM_UploadAgainstCurl)
    ->Args({200, 10'000'000})
    ->Args({2'000, 200'000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Thumbnails of twenty 24-megapixel photos, ours in one process, then vipsthumbnail.
void BM_ThumbnailsAgainstVipsthumbnail(benchmark::State& state) {
  qs::test::TempDir dir;
  const fs::path first = dir / "photo-0.jpg";
  qs::test::write_halves(first, 6000, 4000, {200, 120, 40}, {20, 60, 180});
  std::vector<fs::path> paths{first};
  for (int i = 1; i < 20; ++i) {
    paths.push_back(dir / ("photo-" + std::to_string(i) + ".jpg"));
    fs::copy_file(first, paths.back());
  }
  fs::create_directories(dir / "out");
  std::string files;
  for (const auto& path : paths) files += " '" + path.string() + "'";
  for (auto _ : state) {
    const auto start = Clock::now();
    for (const auto& path : paths) {
      auto jpeg = qs::uploads::make_thumbnail(path);
      if (!jpeg) throw std::runtime_error(jpeg.error());
      benchmark::DoNotOptimize(jpeg->data());
    }
    const double ours = seconds_since(start) / paths.size();
    const auto tool_start = Clock::now();
    run("vipsthumbnail -s 480x480 -o '" + (dir / "out").string() + "/%s.jpg[Q=78]'" + files);
    const double tool = seconds_since(tool_start) / paths.size();
    state.counters["ours_ms_per_image"] = ours * 1000;
    state.counters["vipsthumbnail_ms_per_image"] = tool * 1000;
    state.counters["ratio_vs_vipsthumbnail"] = ours / tool;  // goal <= 1.2
  }
}
BENCHMARK(BM_ThumbnailsAgainstVipsthumbnail)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Queuing 20,000 files into one gallery in one call.
void BM_Enqueue20000(benchmark::State& state) {
  qs::test::Catalog catalog;
  std::vector<fs::path> paths;
  for (int i = 0; i < 20'000; ++i) {
    paths.push_back(catalog.files / ("p" + std::to_string(i) + ".jpg"));
    qs::test::write_bytes(paths.back(), qs::test::jpeg_head, 64, i);
  }
  const qs::uploads::Target target{"s", "l", "a", "g"};
  for (auto _ : state) {
    auto queued = qs::uploads::enqueue_each(catalog.store, target, paths);
    if (!queued || queued->size() != paths.size()) throw std::runtime_error("queueing failed");
    state.PauseTiming();
    (void)catalog.store.with([](qs::sqlite::Connection& c) { return c.exec("DELETE FROM upload_queue"); });
    state.ResumeTiming();
  }
  state.counters["files"] = static_cast<double>(paths.size());
}
BENCHMARK(BM_Enqueue20000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// One claim with 20,000 queued items in 200 galleries, none of them ready.
void BM_ClaimNoneReady(benchmark::State& state) {
  qs::test::Catalog catalog;
  auto filled = catalog.store.with([](qs::sqlite::Connection& conn) {
    return qs::sqlite::transaction(conn, [](qs::sqlite::Connection& c) -> qs::sqlite::Result<void> {
      auto insert = c.prepare(
          "INSERT INTO upload_queue (studio_id, library_id, album_id, gallery_id, path, operation_key, size_bytes, "
          "created_at) VALUES ('s', 'l', 'a', ?1, ?2, ?3, 1, 'x')");
      if (!insert) return std::unexpected(insert.error());
      for (int i = 0; i < 20'000; ++i) {
        insert->bind(1, "g" + std::to_string(i % 200)).bind(2, "/p/" + std::to_string(i)).bind(3, "k" + std::to_string(i));
        if (auto done = insert->run(); !done) return done;
        insert->reset();
      }
      return {};
    });
  });
  if (!filled) throw std::runtime_error(filled.error());
  qs::platform::SystemClock clock;
  int asked = 0;
  for (auto _ : state) {
    auto job = qs::uploads::claim(catalog.store, clock, [&](const qs::uploads::Target&) {
      ++asked;
      return false;
    });
    if (job) throw std::runtime_error("nothing should be claimed");
  }
  state.counters["galleries_asked"] = benchmark::Counter(asked, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ClaimNoneReady)->Unit(benchmark::kMicrosecond);


// The thumbnail of one file in a fresh process (this program run again): the
// time on the wall, the processor time, and the most memory it held.
struct ChildCost {
  double wall_s = 0;
  double cpu_s = 0;
  double peak_mib = 0;
  bool made = false;
};
constexpr const char* thumbnail_child = "--thumbnail-child";

ChildCost thumbnail_in_child(const fs::path& path) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::execl("/proc/self/exe", "uploads_bench", thumbnail_child, path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("wait failed");
  if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 3)) {
    throw std::runtime_error("the thumbnail process ended abnormally: " + path.string());
  }
  ChildCost cost;
  cost.wall_s = seconds_since(start);
  cost.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  cost.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
  cost.made = WEXITSTATUS(status) == 0;
  return cost;
}

// Files of tests/data that declare huge images.
void BM_ThumbnailOfAnExplodingImage(benchmark::State& state, const char* name) {
  qs::test::TempDir dir;
  std::string file_name = name;
  if (file_name.ends_with(".gz")) file_name.resize(file_name.size() - 3);
  const fs::path path = dir / file_name;
  const std::string stored = qs::test::test_data(std::string("images/") + name);
  std::ofstream(path, std::ios::binary) << (std::string_view(name).ends_with(".gz") ? qs::test::gunzip(stored) : stored);
  for (auto _ : state) {
    const ChildCost cost = thumbnail_in_child(path);
    state.counters["wall_s"] = cost.wall_s;
    state.counters["cpu_s"] = cost.cpu_s;          // goal: about 5 or less
    state.counters["peak_mib"] = cost.peak_mib;    // goal: 512 or less
    state.counters["made"] = cost.made ? 1 : 0;    // 0: refused
  }
}
BENCHMARK_CAPTURE(BM_ThumbnailOfAnExplodingImage, lossless_webp_16383x15000, "lossless-alpha-16383x15000.webp")
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ThumbnailOfAnExplodingImage, progressive_jpeg_16000x15000, "progressive-16000x15000.jpg.gz")
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The child of `thumbnail_in_child`: 0 made, 3 refused.
  if (argc == 3 && std::strcmp(argv[1], thumbnail_child) == 0) {
    return qs::uploads::make_thumbnail(argv[2]) ? 0 : 3;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
