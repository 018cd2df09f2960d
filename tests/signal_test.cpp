#include "platform/signal.h"

#include <gtest/gtest.h>

#include "support/eventually.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include <unistd.h>

using namespace std::chrono_literals;
using qs::platform::Signal;

using qs::test::eventually;

namespace {

TEST(Signal, KeepsOneWakeUpWhenNobodyWaits) {
    Signal signal;
    signal.notify();
    signal.notify();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(signal.wait_for(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "a stored wake-up must return at once";
    EXPECT_FALSE(signal.wait_for(20ms)) << "two notifies store a single wake-up";
}

TEST(Signal, TimesOutWithoutNotify) {
    Signal signal;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(signal.wait_for(20ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    EXPECT_FALSE(signal.wait_for(0ms));
    EXPECT_FALSE(signal.wait_for(-5ms));
}

TEST(Signal, WakesAWaiterThatIsAlreadyWaiting) {
    Signal signal;
    std::atomic<int> result{-1};
    std::jthread waiter([&] { result = signal.wait_for(60s) ? 1 : 0; });
    // Notify repeatedly until it lands: whether the waiter is already waiting
    // or not, exactly one wake-up reaches it.
    ASSERT_TRUE(eventually([&] {
        signal.notify();
        return result != -1;
    }));
    EXPECT_EQ(result, 1);
}

TEST(Signal, OneNotifyWakesOneOfTwoWaiters) {
    Signal signal;
    std::stop_source stop;
    std::atomic<int> woken{0};
    std::atomic<int> returned{0};
    auto waiter = [&] {
        if (signal.wait(stop.get_token())) ++woken;
        ++returned;
    };
    std::jthread first(waiter);
    std::jthread second(waiter);
    signal.notify();
    ASSERT_TRUE(eventually([&] { return woken == 1; }));
    // The other waiter stays asleep: give it every chance to wake wrongly.
    EXPECT_FALSE(eventually([&] { return woken > 1; }, 100ms));
    EXPECT_EQ(returned, 1);
    signal.notify();
    ASSERT_TRUE(eventually([&] { return woken == 2; }));
    EXPECT_EQ(returned, 2);
}

// Whether the thread is asleep in the kernel: with nothing else left to
// block on, a waiter that sleeps is inside its wait.
bool asleep(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end_of_name = text.rfind(')');
    return end_of_name != std::string::npos && end_of_name + 2 < text.size() && text[end_of_name + 2] == 'S';
}

TEST(Signal, StopEndsAWaitPromptly) {
    // Each kind of wait, stopped while it provably waits.
    struct Case {
        const char* name;
        std::function<bool(Signal&, std::stop_token)> wait;
    };
    const Case cases[] = {
        {"wait_for", [](Signal& s, std::stop_token stop) { return s.wait_for(600s, stop); }},
        {"wait", [](Signal& s, std::stop_token stop) { return s.wait(stop); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Signal signal;
        std::stop_source stop;
        std::atomic<pid_t> thread{0};
        std::atomic<int> rounds{0};
        std::atomic<int> result{-1};
        std::jthread waiter([&] {
            thread = gettid();
            // One wake-up consumed proves the wait works; the second wait is the one stopped.
            if (c.wait(signal, stop.get_token())) ++rounds;
            result = c.wait(signal, stop.get_token()) ? 1 : 0;
        });
        // One notify, sent once the waiter sleeps, so no second wake-up is left stored.
        ASSERT_TRUE(eventually([&] { return asleep(thread); })) << "the waiter never slept";
        signal.notify();
        ASSERT_TRUE(eventually([&] { return rounds == 1; }));
        ASSERT_TRUE(eventually([&] { return asleep(thread); })) << "the waiter never went back to sleep";
        ASSERT_EQ(result, -1);
        const auto stopped_at = std::chrono::steady_clock::now();
        stop.request_stop();
        ASSERT_TRUE(eventually([&] { return result != -1; }, 5s)) << "a stop did not end the wait";
        EXPECT_EQ(result, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 5s);
    }
}

TEST(Signal, StopWinsOverAStoredWakeUpAndLeavesIt) {
    Signal signal;
    std::stop_source stop;
    stop.request_stop();
    signal.notify();
    EXPECT_FALSE(signal.wait(stop.get_token()));
    EXPECT_TRUE(signal.wait_for(0ms)) << "the wake-up is still there for the next wait";
}

TEST(Signal, JThreadLoopEndsOnStopWhileWaitingForItsTimer) {
    // The shape of every background loop: wait for the timer, the signal or
    // stop, whichever comes first.
    Signal signal;
    std::atomic<int> passes{0};
    {
        std::jthread loop([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                signal.wait_for(60s, stop);
                ++passes;
            }
        });
        signal.notify();
        ASSERT_TRUE(eventually([&] { return passes >= 1; }));
    }  // destruction requests stop and joins; a 60 s timer would hang here
    EXPECT_GE(passes, 1);
}

}  // namespace
