// The upload side on its own, for the crash test: repairs what the last run
// left as the program does at start, then sends the queue with three workers
// until nothing waits. Exits 0 when every item is finished, 2 when one
// failed for good, 1 when the catalog does not open.
//   upload_child <data folder> <service base address>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "folders.h"
#include "support/upload_files.h"
#include "platform/clock.h"
#include "uploads.h"
#include "uploads_loop.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: upload_child <data folder> <service base address>\n");
    return 1;
  }
  const std::filesystem::path data_dir = argv[1];
  auto store = qs::store::Store::open(data_dir / "catalog.sqlite");
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().c_str());
    return 1;
  }
  qs::folders::reconcile(*store);
  qs::uploads::reset_interrupted(*store);
  qs::uploads::sweep_spool(*store, data_dir);

  qs::platform::SystemClock clock;
  qs::uploads::UploadRuntime runtime;
  qs::test::FixedHost host;
  const qs::uploads::Loop loop{*store, data_dir, qs::http::Client("QuillaronStudioDesktop/crash-test"), argv[2],
                               clock, runtime, {}, {}, {.idle = std::chrono::milliseconds(50)}};
  std::vector<std::jthread> workers;
  for (std::size_t i = 1; i <= 3; ++i) {
    workers.emplace_back([&, i](std::stop_token stop) { qs::uploads::work_forever(loop, host, runtime.wakes[i], stop); });
  }
  while (true) {
    const auto counts = qs::uploads::counts(*store);
    if (counts && counts->waiting == 0) return counts->failed == 0 ? 0 : 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
