#pragma once

#include <chrono>
#include <thread>

namespace qs::test {

// Polls `condition` until it holds or the (generous) deadline passes; tests
// wait on conditions, never on fixed sleeps.
template <class F>
bool eventually(F condition, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace qs::test
