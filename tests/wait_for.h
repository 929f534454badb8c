// Waiting in a test for what another thread or process does: a condition polled until it holds
// or a generous deadline passes (the tests run under the sanitizers on a loaded machine).
#pragma once

#include <chrono>
#include <thread>

namespace fsrtest {

// Polls `condition` for at most `ms` milliseconds; whether it came to hold.
template <class F>
bool WaitFor(F condition, int ms = 5000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace fsrtest
