#pragma once
// Polls a condition until it holds or the time-out passes (stretched by the
// test time factor).
#include <chrono>
#include <functional>
#include <thread>

#include "TimeFactor.h"

namespace testsupport {

inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                    std::chrono::milliseconds poll = std::chrono::milliseconds(10))
{
    const auto end = std::chrono::steady_clock::now() + scaled(timeout);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

} // namespace testsupport
