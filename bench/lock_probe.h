// Takes the store lock every millisecond while it runs and keeps the longest
// wait: about the longest time anything else held the lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "store.h"

namespace qs::bench {

class LockProbe {
 public:
  explicit LockProbe(store::Store& store)
      : thread_([this, &store](std::stop_token stop) {
          using Clock = std::chrono::steady_clock;
          while (!stop.stop_requested()) {
            const auto asked = Clock::now();
            (void)store.with([](sqlite::Connection&) -> sqlite::Result<void> { return {}; });
            const double waited = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
            longest_ = std::max(longest_.load(), waited);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  double longest_ms() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    return longest_;
  }

 private:
  std::atomic<double> longest_{0};
  std::jthread thread_;
};

}  // namespace qs::bench
