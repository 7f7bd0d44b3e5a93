#pragma once
// A time limit on the monotonic clock, in microseconds.
#include <cstdint>

class CDeadline {
public:
    void clear() { m_start = m_deadline = 0; }
    // Starts now; an end beyond 64 bits is all ones (never reached).
    void startUs(uint64_t duration);
    void startMs(uint32_t duration) { startUs(uint64_t(duration) * 1000); }
    bool expired() const { return nowUs() >= m_deadline; }
    uint64_t elapsedUs() const { return nowUs() - m_start; }
    uint64_t remainingUs() const;

    // seconds * 1000000 + nanoseconds / 1000 of the monotonic clock.
    static uint64_t nowUs();

private:
    uint64_t m_start = 0;
    uint64_t m_deadline = 0;
};
