/*
 * Keeps a count under a mutex: Post raises it and wakes the waiters, Wait sleeps until it is above
 * zero and takes one.
 */
#include "Semaphore.h"

#include <algorithm>
#include <chrono>

Semaphore::Semaphore(const std::string& name, unsigned initialCount, unsigned maxCount)
    : m_name(name), m_maxCount(maxCount), m_count(std::min(initialCount, maxCount))
{
}

bool Semaphore::Post(unsigned n)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_count += std::max(n, 1u);
    }
    // All are woken, since n counts may serve several waiters; those that find none left sleep
    // again.
    m_available.notify_all();
    return true;
}

bool Semaphore::Wait(int milliseconds)
{
    std::unique_lock<std::mutex> lock(m_lock);
    const auto available = [this] { return m_count > 0; };
    if (milliseconds < 0)
        m_available.wait(lock, available);
    else if (milliseconds > 0 &&
             !m_available.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds),
                                     available))
        return false;
    if (!available())
        return false;
    --m_count;
    return true;
}

bool Semaphore::Try()
{
    return Wait(0);
}
