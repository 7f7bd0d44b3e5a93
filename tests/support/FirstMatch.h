#pragma once
// Waiting for the message a test's action caused, not for the next one: the
// service may publish another first (a periodic status, a change of its own,
// a late answer to an earlier step). Messages are taken with `next` until one
// matches; the others are skipped.
#include <chrono>

#include "TimeFactor.h"

namespace testsupport {

// next(left) waits for the next message at most `left` (which it stretches
// by the time factor itself, as every wait of the tests does) and gives
// something that tests false when none came. The whole wait is `limit`,
// stretched once.
template <typename Next, typename Match>
auto firstMatching(Next&& next, Match&& match, std::chrono::milliseconds limit) -> decltype(next(limit))
{
    using namespace std::chrono;
    const auto end = steady_clock::now() + scaled(limit);
    for (;;) {
        const auto left = duration_cast<milliseconds>(end - steady_clock::now());
        if (left.count() <= 0)
            return {};
        auto message = next(milliseconds(static_cast<long long>(static_cast<double>(left.count()) / timeFactor())));
        if (!message || match(*message))
            return message;
    }
}

} // namespace testsupport
