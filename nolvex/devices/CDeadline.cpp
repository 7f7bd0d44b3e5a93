#include "CDeadline.h"

#include <ctime>

uint64_t CDeadline::nowUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

void CDeadline::startUs(uint64_t duration)
{
    m_start = nowUs();
    m_deadline = duration > UINT64_MAX - m_start ? UINT64_MAX : m_start + duration;
}

uint64_t CDeadline::remainingUs() const
{
    const uint64_t now = nowUs();
    return now >= m_deadline ? 0 : m_deadline - now;
}
