/*
 * Keeps one pending wake-up in a flag under a mutex, with a condition variable to rouse the
 * waiter. `wait` is `wait_for` with the longest time-out.
 */
#include "platform/signal.h"

#include <algorithm>

namespace qs::platform {

void Signal::notify() {
    {
        std::lock_guard lock(mutex_);
        pending_ = true;
    }
    // Called after unlocking, so the woken thread need not wait for the mutex.
    wake_.notify_one();
}

bool Signal::wait_for(std::chrono::milliseconds timeout, std::stop_token stop) {
    using clock = std::chrono::steady_clock;
    std::unique_lock lock(mutex_);
    if (stop.stop_requested()) return false;
    auto ready = [this] { return pending_; };
    const auto now = clock::now();
    bool woken;
    // A huge time-out would overflow the deadline; it means "no time-out".
    if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - now)) {
        woken = wake_.wait(lock, stop, ready);
    } else {
        woken = wake_.wait_until(lock, stop, now + std::max(timeout, std::chrono::milliseconds(0)), ready);
    }
    // The wait can report a pending wake-up although stop was requested; returning here leaves
    // `pending_` set.
    if (!woken || stop.stop_requested()) return false;
    pending_ = false;
    return true;
}

bool Signal::wait(std::stop_token stop) {
    return wait_for(std::chrono::milliseconds::max(), std::move(stop));
}

}  // namespace qs::platform
