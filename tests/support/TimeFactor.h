#pragma once
// One factor for every deadline of the tests: ULVO_TEST_TIME_FACTOR (a number
// from 1 to 100, 1 when unset or unreadable) stretches each wait for an event
// on a machine slower or busier than the deadlines were chosen for. Waits
// that end early when the event comes cost nothing more; only waits that
// prove an absence ("nothing arrives within 300 ms") grow with it.
#include <chrono>
#include <cstdlib>

namespace testsupport {

// Built with the thread checker, which slows every thread several times over.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadChecked = true;
#else
inline constexpr bool kThreadChecked = false;
#endif

inline double timeFactor()
{
    static const double factor = [] {
        const char* text = std::getenv("ULVO_TEST_TIME_FACTOR");
        char* end = nullptr;
        const double value = text ? std::strtod(text, &end) : 1.0;
        return (text && end != text && value >= 1.0 && value <= 100.0) ? value : 1.0;
    }();
    return factor;
}

// A deadline stretched by the factor.
template <typename Rep, typename Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> limit)
{
    return std::chrono::milliseconds(
        static_cast<long long>(std::chrono::duration<double, std::milli>(limit).count() * timeFactor()));
}

inline int scaledMs(long long ms)
{
    return static_cast<int>(static_cast<double>(ms) * timeFactor());
}

inline int scaledSeconds(long long seconds)
{
    return static_cast<int>(static_cast<double>(seconds) * timeFactor() + 0.999);
}

} // namespace testsupport
