#pragma once
// Elapsed milliseconds since construction, for generous timing checks.
#include <chrono>

namespace testsupport {

struct Stopwatch {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    long ms() const
    {
        return long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                        .count());
    }
};

} // namespace testsupport
