#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace qs::platform {

using TaskQueue = std::deque<std::function<void()>>;

// Takes the first task of `queue` (guarded by `lock`, which is held), runs it
// with the lock released, and takes the lock again. A task's exception is
// dropped: one failing task must not end the thread that serves the others.
// The task's captures are released before the lock is taken again, since
// their destructors may post or spawn.
inline void run_first_unlocked(TaskQueue& queue, std::unique_lock<std::mutex>& lock) {
    auto task = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    try {
        task();
    } catch (...) {
    }
    task = nullptr;
    lock.lock();
}

}  // namespace qs::platform
