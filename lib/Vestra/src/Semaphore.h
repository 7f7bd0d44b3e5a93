#pragma once
// Counted semaphore with a timed wait. Deadlines are measured on the
// monotonic clock, so setting the system clock neither freezes nor cuts short
// a wait that is under way.
#include <condition_variable>
#include <mutex>
#include <string>

class Semaphore {
public:
    // Starts with the smaller of the two counts. The maximum is stored for
    // users that need a capacity (Queue); Post does not enforce it.
    Semaphore(const std::string& name, unsigned initialCount, unsigned maxCount);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Adds n counts (0 counts as 1).
    bool Post(unsigned n = 1);

    // Takes one count: a negative time waits without limit, 0 only takes a
    // count that is already there, a positive time waits at most that long.
    bool Wait(int milliseconds);
    bool Try();

    unsigned GetMaxCount() const { return m_maxCount; }
    const std::string& name() const { return m_name; }
    const std::string& GetName() const { return m_name; }

private:
    std::string m_name;
    unsigned m_maxCount;
    std::mutex m_lock;
    std::condition_variable m_available;
    unsigned long m_count;
};
