#pragma once

#include "platform/task_queue.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qs::platform {

// Runs each task on a thread of its own choosing, starting a new thread
// whenever no idle one is free. Tasks may block for a long time (on a journal,
// on a user in a file picker, on each other), so the pool never caps its size:
// a cap would let a set of waiting tasks starve the one that releases them.
// Threads idle for longer than the idle time-out end; destruction runs every
// task already queued and joins every thread.
class WorkerPool {
public:
    explicit WorkerPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // A task that throws has its exception dropped; it never ends the worker.
    void spawn(std::function<void()> task);

    std::size_t thread_count() const;
    std::size_t idle_count() const;

private:
    void run_worker();
    void join_finished(std::unique_lock<std::mutex>& lock);

    const std::chrono::milliseconds idle_timeout_;
    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable exited_;
    TaskQueue queue_;
    std::unordered_map<std::thread::id, std::thread> threads_;
    std::vector<std::thread> finished_;  // ended threads, still to be joined
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace qs::platform
