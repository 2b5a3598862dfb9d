/*
 * Wait: what the tests share for waiting on events and for the program's
 * version line.
 */
#ifndef TESTS_WAIT_H
#define TESTS_WAIT_H

#include <chrono>
#include <functional>
#include <string>
#include <thread>

// Looks at the condition every 5 ms until it holds or timeoutMs pass (generous
// by default: a loaded machine is slow, never wrong). The last look decides.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// The line every run of Updater prints first.
const std::string kVersion = "Updater (Version: 2.12.0 Dec  4 2025)\n";

#endif
