// Orsine's additions to Thread, Mutex and Log.
#include <sched.h>
#include <syslog.h>

#include "Log.h"
#include "Mutex.h"
#include "Thread.h"

bool Thread::detach()
{
    std::lock_guard lock(m_handleLock);
    if (m_state != Handle::Joinable)
        return false;
    // Cleared before the detach is tried, so a second call returns false even if this one fails.
    m_state = Handle::None;
    return pthread_detach(m_handle) == 0;
}

bool Thread::yield()
{
    return sched_yield() == 0;
}

// Returns at once instead of waiting; after true the caller must unlock.
bool Mutex::trylock()
{
    return pthread_mutex_trylock(&m_mutex) == 0;
}

bool Log::close()
{
    closelog();
    return true;
}
