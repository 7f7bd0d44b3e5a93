#pragma once
// Elapsed milliseconds since construction, for generous timing checks.
#include <chrono>
#include <limits>

namespace testsupport {

struct Stopwatch {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    long ms() const
    {
        return long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                        .count());
    }
};

// The shortest of a few timed runs of an action that should not wait: a
// loaded machine may stall one run, hardly all of them, while an action that
// does wait is slow every time.
template <typename Action>
long fastestMs(Action&& action, int runs = 3)
{
    long best = std::numeric_limits<long>::max();
    for (int i = 0; i < runs; ++i) {
        Stopwatch watch;
        action();
        const long took = watch.ms();
        best = took < best ? took : best;
    }
    return best;
}

} // namespace testsupport
