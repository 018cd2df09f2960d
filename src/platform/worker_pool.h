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
// whenever no idle one is free, up to a fixed number of threads; beyond that
// a task waits in the queue, in order, for a thread to come free. Tasks may
// block for a long time (on a journal, on a user in a file picker, on each
// other), so the bound sits well above the program's own concurrency: its
// scheme requests, commands, sync batches and blocking network calls at once.
// A flood of work (thousands of deep links) then waits its turn instead of
// starting thousands of threads. A thread that cannot be started leaves its
// task queued for the threads there are; with none at all the caller runs it.
// Threads idle for longer than the idle time-out end; destruction runs every
// task already queued and joins every thread.
class WorkerPool {
public:
    static constexpr std::size_t default_max_threads = 128;

    explicit WorkerPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30),
                        std::size_t max_threads = default_max_threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // A task that throws has its exception dropped; it never ends the worker.
    // Never throws for want of a thread.
    void spawn(std::function<void()> task);

    std::size_t thread_count() const;
    std::size_t idle_count() const;

private:
    void run_worker();
    void join_finished(std::unique_lock<std::mutex>& lock);

    // Starts one more worker; false when the system refused a thread.
    bool start_worker();

    const std::chrono::milliseconds idle_timeout_;
    const std::size_t max_threads_;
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
