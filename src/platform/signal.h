#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace qs::platform {

// A one-permit wake-up for background loops. A notify with nobody waiting is
// kept, but only once: a burst of notifies before the loop looks wakes it a
// single time, which is what a "something changed, look again" loop wants.
class Signal {
public:
    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    // Wakes one waiter, or stores the one wake-up for the next wait.
    void notify();

    // True when woken (the wake-up is consumed); false on time-out or stop.
    // A stop already requested wins over a stored wake-up, which stays stored.
    bool wait_for(std::chrono::milliseconds timeout, std::stop_token stop = {});

    // Waits without a time-out; false only on stop.
    bool wait(std::stop_token stop);

private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
    bool pending_ = false;
};

// The wake-up of one background loop, kept in the application state: anyone
// signals `wake` without a lock; the loop waits on it.
struct Wakeup {
    Signal wake;
};

}  // namespace qs::platform
