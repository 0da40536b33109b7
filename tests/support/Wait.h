// Waiting in tests for something another process does.
#ifndef TESSTEST_WAIT_H
#define TESSTEST_WAIT_H

#include <chrono>
#include <functional>
#include <thread>

namespace tesstest {

// Polls the condition every 20 ms until it holds (true) or the limit passes (false).
inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(8000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace tesstest

#endif
