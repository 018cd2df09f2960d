/*
 * Gives wall and monotonic time either from the system's clocks or from two atomic counters that
 * move only when told to.
 */
#include "platform/clock.h"

namespace qs::platform {

int64_t unix_ms(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto since = time.time_since_epoch();
    if (since < since.zero()) return 0;
    // Seconds are split off first: 1.9996 s gives 1 × 1000 + 999 = 1999, the part of a millisecond
    // dropped.
    const auto secs = duration_cast<seconds>(since);
    return static_cast<int64_t>(secs.count()) * 1000 + duration_cast<milliseconds>(since - secs).count();
}

int64_t SystemClock::now_ms() const { return unix_ms(std::chrono::system_clock::now()); }

std::chrono::steady_clock::time_point SystemClock::monotonic() const { return std::chrono::steady_clock::now(); }

ManualClock::ManualClock(int64_t start_ms) : wall_ms_(start_ms) {}

int64_t ManualClock::now_ms() const { return wall_ms_.load(); }

std::chrono::steady_clock::time_point ManualClock::monotonic() const {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(monotonic_ms_.load()));
}

void ManualClock::advance(int64_t ms) {
    if (ms < 0) return;
    // Two separate atomic additions, so another thread may briefly see the wall time moved and the
    // monotonic time not yet.
    wall_ms_ += ms;
    monotonic_ms_ += ms;
}

void ManualClock::set_now_ms(int64_t ms) { wall_ms_ = ms; }

}  // namespace qs::platform
