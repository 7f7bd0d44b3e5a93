#pragma once
// Calls back once or periodically on a thread of its own. The countdown runs
// on the monotonic clock, so setting the system clock does not move it.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Signal.h"

class Timer {
public:
    enum Type { SingleShot = 0, Periodic = 1 };
    using Callback = void (*)(void*);

    explicit Timer(Type type, Callback callback = nullptr, void* argument = nullptr);
    // Stops the timer and waits until its thread has ended; so it must not
    // be destroyed from its own callback or slots.
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Starts the countdown, or restarts it from now when already active (a
    // periodic timer keeps the new time as its period). 0 expires at once, a
    // negative time waits until the next start or stop.
    void start(int milliseconds);

    // Ends the countdown without waiting for the thread; a running callback
    // finishes and is not called again.
    void stop();

    bool isActive() const;

    Signal<> expired;   // at every expiry, on the timer's thread
    Signal<> finished;  // once when the timer's thread ends

private:
    using Clock = std::chrono::steady_clock;

    void tick();
    bool expiryDue(std::unique_lock<std::mutex>& lock);

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_threadEnded;
    int m_period = 0;
    Clock::time_point m_startTime;
    int m_remaining = 0;
    bool m_active = false;
    bool m_restarted = false;   // a start came since the countdown began
    bool m_woken = false;       // start/stop since the thread last looked
    bool m_counting = false;    // a thread runs the countdown loop
    int m_threads = 0;          // timer threads not yet ended
    Type m_type;
    Callback m_callback;
    void* m_argument;
};
