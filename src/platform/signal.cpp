#include "platform/signal.h"

#include <algorithm>

namespace qs::platform {

void Signal::notify() {
    {
        std::lock_guard lock(mutex_);
        pending_ = true;
    }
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
    if (!woken || stop.stop_requested()) return false;
    pending_ = false;
    return true;
}

bool Signal::wait(std::stop_token stop) {
    return wait_for(std::chrono::milliseconds::max(), std::move(stop));
}

void SharedSignal::notify(int times) {
    {
        std::lock_guard lock(mutex_);
        permits_ = std::min(permits_ + std::max(times, 0), waiting_ + 1);
    }
    wake_.notify_all();
}

int SharedSignal::waiters() {
    std::lock_guard lock(mutex_);
    return waiting_;
}

bool SharedSignal::wait_for(std::chrono::milliseconds timeout, std::stop_token stop) {
    using clock = std::chrono::steady_clock;
    std::unique_lock lock(mutex_);
    if (stop.stop_requested()) return false;
    auto ready = [this] { return permits_ > 0; };
    const auto now = clock::now();
    ++waiting_;
    bool woken;
    if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - now)) {
        woken = wake_.wait(lock, stop, ready);
    } else {
        woken = wake_.wait_until(lock, stop, now + std::max(timeout, std::chrono::milliseconds(0)), ready);
    }
    --waiting_;
    const bool taken = woken && !stop.stop_requested();
    if (taken) --permits_;
    permits_ = std::min(permits_, waiting_ + 1);
    return taken;
}

}  // namespace qs::platform
