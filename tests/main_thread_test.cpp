/*
 * Exercises LoopMainThread, which runs callables on a thread of its own: run_and_wait blocks until
 * the callable has finished and hands back its result or exception, while post queues one and
 * returns at once. Each test builds its own instance, so no queue carries over from one to the
 * next.
 */
#include "platform/main_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using qs::platform::LoopMainThread;

namespace {

TEST(MainThread, RunAndWaitRunsOnTheMainThreadAndGivesTheResult) {
    LoopMainThread main;
    EXPECT_FALSE(main.is_main_thread());
    const auto caller = std::this_thread::get_id();
    const auto [on_main, other_thread] = main.run_and_wait([&] {
        return std::pair(main.is_main_thread(), std::this_thread::get_id() != caller);
    });
    EXPECT_TRUE(on_main);
    EXPECT_TRUE(other_thread);
    EXPECT_EQ(main.run_and_wait([] { return std::string("done"); }), "done");
}

TEST(MainThread, RunAndWaitFromTheMainThreadRunsInline) {
    LoopMainThread main;
    // Without the inline path the inner call would wait for the loop that is
    // busy running the outer one.
    auto outer = std::async(std::launch::async, [&] {
        return main.run_and_wait([&] { return main.run_and_wait([] { return 42; }) + 1; });
    });
    ASSERT_EQ(outer.wait_for(30s), std::future_status::ready) << "run_and_wait deadlocked on the main thread";
    EXPECT_EQ(outer.get(), 43);
}

TEST(MainThread, TasksRunInPostOrder) {
    std::vector<int> order;
    {
        LoopMainThread main;
        for (int i = 0; i < 50; ++i) main.post([&order, i] { order.push_back(i); });
        // Queued behind the fifty posts, so its return means that they have all run.
        main.run_and_wait([] {});
    }
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(MainThread, RunAndWaitPassesOnTheException) {
    LoopMainThread main;
    EXPECT_THROW(main.run_and_wait([]() -> int { throw std::runtime_error("no"); }), std::runtime_error);
    EXPECT_EQ(main.run_and_wait([] { return 1; }), 1) << "the loop survives a failing task";
}

TEST(MainThread, MoveOnlyCapturesAndVoidResults) {
    LoopMainThread main;
    auto value = std::make_unique<int>(7);
    std::atomic<int> seen{0};
    // The closure owns a unique_ptr and cannot be copied, so this would not compile if
    // run_and_wait kept its task in a std::function.
    main.run_and_wait([v = std::move(value), &seen] { seen = *v; });
    EXPECT_EQ(seen, 7);
}

TEST(MainThread, DestructionRunsWhatIsQueued) {
    std::atomic<int> ran{0};
    std::latch posted(1);
    {
        LoopMainThread main;
        // Holds the loop so that most of the rest is likely still queued when
        // destruction begins.
        main.post([&] {
            posted.wait();
            ++ran;
        });
        for (int i = 0; i < 20; ++i) main.post([&] { ++ran; });
        // Opened only after every post, which therefore must not wait for its task: the first one
        // would block for ever. The destructor then has to finish the queue, 1 + 20 = 21 runs.
        posted.count_down();
    }
    EXPECT_EQ(ran, 21);
}

}  // namespace
