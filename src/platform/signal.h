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

// A wake-up shared by several loops that wait on it together. Each of n
// notifies wakes one loop that waits; when fewer wait, one wake-up is kept
// for the next wait and no more. (n notifies of a `Signal` in a row may wake
// only one of its waiters.)
class SharedSignal {
public:
    SharedSignal() = default;
    SharedSignal(const SharedSignal&) = delete;
    SharedSignal& operator=(const SharedSignal&) = delete;

    void notify(int times = 1);

    // True when woken (one wake-up is consumed); false on time-out or stop.
    bool wait_for(std::chrono::milliseconds timeout, std::stop_token stop = {});

    // How many wait now.
    int waiters();

private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
    int waiting_ = 0;
    int permits_ = 0;  // never more than the waiters plus one
};

// The wake-up of one background loop, kept in the application state: anyone
// signals `wake` without a lock; the loop waits on it.
struct Wakeup {
    Signal wake;
};

}  // namespace qs::platform
