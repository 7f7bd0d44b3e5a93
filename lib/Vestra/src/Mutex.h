#pragma once
// Plain, non-recursive lock over a POSIX mutex: a thread that locks it twice
// blocks for ever. Usable with std::lock_guard.
#include <pthread.h>

class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // True when the system call succeeded.
    bool lock();
    bool unlock();
    // Orsine's build: true when the lock was taken without waiting.
    bool trylock();

private:
    pthread_mutex_t m_mutex;
};
