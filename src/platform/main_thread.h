#pragma once

#include "platform/task_queue.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace qs::platform {

// The thread that owns the windows. The shell posts to its main loop; tests
// use LoopMainThread below.
class MainThread {
public:
    virtual ~MainThread() = default;

    // Queues `task` to run on the main thread, after the tasks posted before it.
    virtual void post(std::function<void()> task) = 0;
    virtual bool is_main_thread() const = 0;

    // Runs `f` on the main thread and gives its result. On the main thread
    // itself it runs inline, since waiting for the loop from inside the loop
    // would never return. An exception of `f` reaches the caller. A task that
    // the main thread drops unrun (it has shut down) throws std::future_error
    // rather than leaving the caller waiting for ever.
    template <class F>
    auto run_and_wait(F&& f) -> std::invoke_result_t<F&> {
        using Result = std::invoke_result_t<F&>;
        if (is_main_thread()) return f();
        // std::function needs a copyable target; the task itself is move-only.
        auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<F>(f));
        auto result = task->get_future();
        post([task] { (*task)(); });
        task.reset();  // the posted copy is now the only owner
        return result.get();
    }
};

// A main thread of its own, running posted tasks in order. Destruction runs
// the tasks still queued (so nobody waiting in run_and_wait is left hanging)
// and then joins; a post after that point is dropped unrun.
class LoopMainThread final : public MainThread {
public:
    LoopMainThread();
    ~LoopMainThread() override;
    LoopMainThread(const LoopMainThread&) = delete;
    LoopMainThread& operator=(const LoopMainThread&) = delete;

    void post(std::function<void()> task) override;
    bool is_main_thread() const override;

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    TaskQueue queue_;
    bool stopping_ = false;
    bool ended_ = false;
    std::thread thread_;
};

}  // namespace qs::platform
