#include "platform/main_thread.h"

namespace qs::platform {

LoopMainThread::LoopMainThread() : thread_([this] { run(); }) {}

LoopMainThread::~LoopMainThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void LoopMainThread::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (!ended_) {
            queue_.push_back(std::move(task));
            task = nullptr;
        }
    }
    wake_.notify_one();
    // `task` still set means the loop has ended: it is destroyed here unrun,
    // outside the lock, which breaks the promise of a run_and_wait caller.
}

bool LoopMainThread::is_main_thread() const {
    return std::this_thread::get_id() == thread_.get_id();
}

void LoopMainThread::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) break;  // stopping, and everything queued has run
        run_first_unlocked(queue_, lock);
    }
    ended_ = true;
}

}  // namespace qs::platform
