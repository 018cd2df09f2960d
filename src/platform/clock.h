#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qs::platform {

// Wall time as milliseconds since 1970 (whole seconds × 1000 plus the whole
// milliseconds of the rest, the rest dropped); a time before 1970 gives 0.
int64_t unix_ms(std::chrono::system_clock::time_point time);

class Clock {
public:
    virtual ~Clock() = default;
    // Wall time, milliseconds since 1970 (UTC).
    virtual int64_t now_ms() const = 0;
    // For measuring durations: never jumps when the wall clock is set.
    virtual std::chrono::steady_clock::time_point monotonic() const = 0;
};

class SystemClock final : public Clock {
public:
    int64_t now_ms() const override;
    std::chrono::steady_clock::time_point monotonic() const override;
};

// A clock that moves only when told to; safe to read and move from any thread.
class ManualClock final : public Clock {
public:
    explicit ManualClock(int64_t start_ms = 0);

    int64_t now_ms() const override;
    std::chrono::steady_clock::time_point monotonic() const override;

    // Moves both the wall and the monotonic time forward; a negative step is
    // ignored (the monotonic time never goes back: use set_now_ms for that).
    void advance(int64_t ms);
    void advance(std::chrono::milliseconds ms) { advance(static_cast<int64_t>(ms.count())); }
    // Sets the wall time only, as when the user sets the computer's clock.
    void set_now_ms(int64_t ms);

private:
    std::atomic<int64_t> wall_ms_;
    std::atomic<int64_t> monotonic_ms_{0};
};

}  // namespace qs::platform
