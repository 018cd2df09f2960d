#include "platform/worker_pool.h"

#include <system_error>

namespace qs::platform {

WorkerPool::WorkerPool(std::chrono::milliseconds idle_timeout, std::size_t max_threads)
    : idle_timeout_(idle_timeout), max_threads_(max_threads == 0 ? 1 : max_threads) {}

WorkerPool::~WorkerPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    work_.notify_all();
    // Running tasks may still spawn; their threads join the wait below.
    exited_.wait(lock, [this] { return threads_.empty(); });
    join_finished(lock);
}

void WorkerPool::spawn(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(task));
    if (queue_.size() <= idle_) {
        work_.notify_one();
    } else if (threads_.size() < max_threads_ && !start_worker() && threads_.empty()) {
        // No thread at all to take the queue: run it here rather than leave
        // it waiting for a spawn that may never come.
        while (!queue_.empty()) run_first_unlocked(queue_, lock);
    }
    join_finished(lock);
}

bool WorkerPool::start_worker() {
    try {
        std::thread thread([this] { run_worker(); });
        const auto id = thread.get_id();
        threads_.emplace(id, std::move(thread));
        return true;
    } catch (const std::system_error&) {
        // Out of threads for now (a process limit): the task stays queued.
        return false;
    }
}

std::size_t WorkerPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

std::size_t WorkerPool::idle_count() const {
    std::lock_guard lock(mutex_);
    return idle_;
}

void WorkerPool::join_finished(std::unique_lock<std::mutex>& lock) {
    if (finished_.empty()) return;
    auto ended = std::move(finished_);
    finished_.clear();
    lock.unlock();
    for (auto& thread : ended) thread.join();
    lock.lock();
}

void WorkerPool::run_worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) break;
            ++idle_;
            const bool has_work =
                work_.wait_for(lock, idle_timeout_, [this] { return !queue_.empty() || stopping_; });
            --idle_;
            if (!has_work) break;
            continue;
        }
        run_first_unlocked(queue_, lock);
    }
    // The spawning thread inserted this thread under the lock we now hold, so
    // the entry is there.
    auto node = threads_.extract(std::this_thread::get_id());
    finished_.push_back(std::move(node.mapped()));
    exited_.notify_all();
}

}  // namespace qs::platform
