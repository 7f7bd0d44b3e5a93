#pragma once
// Lets a test move the real-time clock as this process sees it, without
// touching the machine's clock: the test program's own clock_gettime takes the
// place of the C library's (for the library under test and for libstdc++'s
// system_clock) and adds a shift to CLOCK_REALTIME. With the clock an hour
// ahead, a deadline taken from the real-time clock lies an hour away for the
// kernel, just as after the system clock was set back an hour: such a wait
// freezes. A wait on the monotonic clock is unaffected.
//
// Include from exactly one source file of a test program.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>

namespace runtime_test {

inline std::atomic<long> realtimeShiftSeconds{0};

// Real time as the kernel keeps it, bypassing the shift.
inline double kernelRealtimeSeconds()
{
    timespec ts{};
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Shifts the real-time clock of this process while alive.
class RealtimeShift {
public:
    explicit RealtimeShift(long seconds) { realtimeShiftSeconds = seconds; }
    ~RealtimeShift() { realtimeShiftSeconds = 0; }
    RealtimeShift(const RealtimeShift&) = delete;
    RealtimeShift& operator=(const RealtimeShift&) = delete;

    // Seconds by which the standard library's system clock is ahead of the
    // kernel's real time: the shift, when the replacement is in effect.
    static double observedShift()
    {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        return std::chrono::duration<double>(now).count() - kernelRealtimeSeconds();
    }
};

// Calls `rescue` after three seconds unless destroyed first, so that a wait the
// shifted clock froze is ended instead of hanging the test.
class Rescuer {
public:
    explicit Rescuer(std::function<void()> rescue)
        : m_thread([this, rescue = std::move(rescue)] {
              std::unique_lock<std::mutex> lock(m_lock);
              if (!m_done.wait_for(lock, std::chrono::seconds(3), [this] { return m_finished; }))
                  rescue();
          })
    {
    }
    ~Rescuer()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_finished = true;
        }
        m_done.notify_all();
        m_thread.join();
    }
    Rescuer(const Rescuer&) = delete;
    Rescuer& operator=(const Rescuer&) = delete;

private:
    std::mutex m_lock;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread;  // last: starts once the members above exist
};

} // namespace runtime_test

extern "C" int clock_gettime(clockid_t clock, timespec* ts) noexcept
{
    const long result = syscall(SYS_clock_gettime, clock, ts);
    if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE))
        ts->tv_sec += runtime_test::realtimeShiftSeconds.load();
    return static_cast<int>(result);
}
