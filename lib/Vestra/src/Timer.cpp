#include "Timer.h"

#include <system_error>
#include <thread>

#include "Log.h"

Timer::Timer(Type type, Callback callback, void* argument) : m_type(type), m_callback(callback), m_argument(argument)
{
}

Timer::~Timer()
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_active = false;
    m_woken = true;
    m_wake.notify_all();
    m_threadEnded.wait(lock, [this] { return m_threads == 0; });
}

void Timer::start(int milliseconds)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_period = milliseconds;
    m_remaining = milliseconds;
    m_startTime = Clock::now();
    m_restarted = true;
    m_active = true;
    if (m_counting) {
        // The running thread measures the new countdown (also when a stop
        // came just before and it has not woken yet): one thread per timer.
        m_woken = true;
        m_wake.notify_all();
        return;
    }
    try {
        std::thread(&Timer::tick, this).detach();
        m_counting = true;
        ++m_threads;
    } catch (const std::system_error& e) {
        m_active = false;
        Log::error("[Timer] Failed to start the timer thread: %s", e.what());
    }
}

void Timer::stop()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_active)
        return;
    m_active = false;
    m_woken = true;
    m_wake.notify_all();
}

bool Timer::isActive() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_active;
}

// Waits for the end of the current countdown; false when stopped first.
// Starts and stops wake the wait, which then measures again from the
// (possibly new) start time.
bool Timer::expiryDue(std::unique_lock<std::mutex>& lock)
{
    const auto woken = [this] { return m_woken; };
    for (;;) {
        if (!m_active)
            return false;
        if (m_remaining >= 0) {
            const auto deadline = m_startTime + std::chrono::milliseconds(m_remaining);
            if (Clock::now() >= deadline)
                return true;
            m_wake.wait_until(lock, deadline, woken);
        } else {
            m_wake.wait(lock, woken);
        }
        m_woken = false;
    }
}

void Timer::tick()
{
    std::unique_lock<std::mutex> lock(m_lock);
    while (expiryDue(lock)) {
        m_remaining = 0;
        m_restarted = false;
        lock.unlock();
        expired.emit();
        if (m_callback != nullptr)
            m_callback(m_argument);
        lock.lock();
        if (!m_active)
            break;  // stopped while the callback ran
        if (m_type == Periodic) {
            // The next countdown starts once the callback has returned.
            m_remaining = m_period;
            m_startTime = Clock::now();
        } else if (!m_restarted) {
            m_active = false;  // single shot done
        }
    }
    m_counting = false;
    lock.unlock();
    finished.emit();
    lock.lock();
    --m_threads;
    m_threadEnded.notify_all();
}
