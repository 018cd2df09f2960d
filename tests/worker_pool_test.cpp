/*
 * Exercises a thread pool that grows on demand up to a bound, queues the excess, and retires
 * threads left idle too long. Latches hold tasks in place so that thread counts can be checked at
 * a known moment, and atomics carry results back to the test thread. Conditions that settle
 * asynchronously are polled with eventually instead of being read once.
 */
#include "platform/worker_pool.h"

#include <gtest/gtest.h>

#include "support/eventually.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using qs::platform::WorkerPool;

using qs::test::eventually;

namespace {

// The first 64 tasks all block until the 65th runs, so the default pool must allow at least 65
// threads at once. With 64 the last task would stay queued and nothing would finish.
TEST(WorkerPool, ManyTasksWaitingForALaterTaskAllFinish) {
    WorkerPool pool;
    std::latch release(1);
    std::atomic<int> finished{0};
    for (int i = 0; i < 64; ++i) {
        pool.spawn([&] {
            release.wait();
            ++finished;
        });
    }
    pool.spawn([&] { release.count_down(); });
    ASSERT_TRUE(eventually([&] { return finished == 64; }, 60s));
}

TEST(WorkerPool, AFloodWaitsItsTurnWithinTheBoundAndEveryTaskRuns) {
    constexpr std::size_t bound = 8;
    WorkerPool pool(60s, bound);
    std::latch release(1);
    std::atomic<std::size_t> running{0};
    std::atomic<std::size_t> most{0};
    std::atomic<int> finished{0};
    for (int i = 0; i < 2000; ++i) {
        // Spawning has to return even when the bound is reached, because the thread queuing these
        // 2000 tasks is also the one that later opens the latch.
        pool.spawn([&] {
            const std::size_t now = ++running;
            std::size_t seen = most.load();
            // Raises the shared maximum without a lock. A failed exchange reloads seen: with now
            // at 5 and seen at 3, if another task stores 6 first, seen becomes 6 and the loop
            // stops.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            release.wait();
            --running;
            ++finished;
        });
    }
    ASSERT_TRUE(eventually([&] { return running.load() == bound; }));
    EXPECT_EQ(pool.thread_count(), bound);
    release.count_down();
    ASSERT_TRUE(eventually([&] { return finished == 2000; }, 60s));
    // Exactly the bound: the latch held eight tasks together, and a ninth running at once would
    // have pushed this to 9.
    EXPECT_EQ(most.load(), bound);
    EXPECT_LE(pool.thread_count(), bound);
}

TEST(WorkerPool, TasksSpawnedFromTasksRun) {
    std::atomic<int> finished{0};
    {
        WorkerPool pool;
        std::latch done(10);
        for (int i = 0; i < 10; ++i) {
            pool.spawn([&] {
                pool.spawn([&] {
                    ++finished;
                    done.count_down();
                });
            });
        }
        // Keeps the pool alive until the inner tasks, which are spawned from its own threads, have
        // run.
        done.wait();
    }
    EXPECT_EQ(finished, 10);
}

TEST(WorkerPool, ReusesAnIdleThread) {
    WorkerPool pool(60s);
    for (int i = 0; i < 5; ++i) {
        std::latch done(1);
        pool.spawn([&] { done.count_down(); });
        done.wait();
        // The latch opens inside the task, before its thread counts as idle. Spawning again
        // without this wait could start a second thread and break the count below.
        ASSERT_TRUE(eventually([&] { return pool.idle_count() == 1; }));
        EXPECT_EQ(pool.thread_count(), 1u);
    }
}

TEST(WorkerPool, ReapsIdleThreadsAndStillRunsLaterTasks) {
    WorkerPool pool(20ms);
    std::latch release(1);
    std::latch started(8);
    for (int i = 0; i < 8; ++i) {
        pool.spawn([&] {
            started.count_down();
            release.wait();
        });
    }
    // All eight tasks have started and none can finish, so each occupies its own thread and the
    // count is exactly 8.
    started.wait();
    EXPECT_EQ(pool.thread_count(), 8u);
    release.count_down();
    ASSERT_TRUE(eventually([&] { return pool.thread_count() == 0; }));

    std::atomic<bool> ran{false};
    // No threads remain at this point, so the pool must start a new one.
    pool.spawn([&] { ran = true; });
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(WorkerPool, DestructionRunsQueuedTasksAndJoins) {
    auto counter = std::make_shared<std::atomic<int>>(0);
    {
        WorkerPool pool;
        for (int i = 0; i < 100; ++i) {
            // Captures the pointer by value, so each stored task holds a reference. The use count
            // returns to 1 only once the task objects themselves are destroyed, not merely run.
            pool.spawn([counter] {
                std::this_thread::yield();
                ++*counter;
            });
        }
    }
    EXPECT_EQ(*counter, 100);
    EXPECT_EQ(counter.use_count(), 1) << "every task's captures are released by the time destruction returns";
}

TEST(WorkerPool, AThrowingTaskLeavesThePoolWorking) {
    WorkerPool pool(60s);
    pool.spawn([] { throw std::runtime_error("task failed"); });
    std::atomic<bool> ran{false};
    // An exception escaping a std::thread would end the process, so reaching idle shows the pool
    // caught it and kept the thread. Waiting here also lets the next task reuse that thread,
    // keeping the final count at 1.
    ASSERT_TRUE(eventually([&] { return pool.idle_count() == 1; }));
    pool.spawn([&] { ran = true; });
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
    EXPECT_EQ(pool.thread_count(), 1u);
}

}  // namespace
