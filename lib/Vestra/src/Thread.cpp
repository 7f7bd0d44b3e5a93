#include "Thread.h"

#include <chrono>
#include <thread>

Thread::Thread(Function function, void* argument) : m_function(function), m_argument(argument), m_stopRequest("", 0, 1)
{
}

Thread::~Thread()
{
    {
        std::lock_guard lock(m_handleLock);
        if (m_state != Handle::Joinable)
            return;
        if (pthread_equal(m_handle, pthread_self()) != 0) {
            // Destroyed by its own body: nobody can join it, let it end alone.
            m_state = Handle::None;
            pthread_detach(m_handle);
            return;
        }
    }
    terminate();
    join();
}

bool Thread::run(void* argument)
{
    // Claims the thread first so two concurrent runs cannot both start one.
    int idle = 0;
    if (!m_running.compare_exchange_strong(idle, 1))
        return false;
    std::lock_guard lock(m_handleLock);
    // A previous body has ended but was never joined: release it.
    if (m_state == Handle::Joinable)
        pthread_join(m_handle, nullptr);
    m_state = Handle::None;
    if (m_argument == nullptr)
        m_argument = argument;
    if (pthread_create(&m_handle, nullptr, &Thread::threadFunction, this) != 0) {
        m_running.store(0);
        return false;
    }
    m_state = Handle::Joinable;
    ++m_bodies;
    return true;
}

void* Thread::threadFunction(void* self)
{
    auto* thread = static_cast<Thread*>(self);
    if (thread->m_function != nullptr)
        thread->m_function(thread->m_argument);
    else
        thread->task(thread->m_argument);
    thread->m_running.store(0);
    return nullptr;
}

bool Thread::join()
{
    pthread_t handle;
    uint64_t body = 0;
    {
        std::lock_guard lock(m_handleLock);
        // Never from the body itself: it would wait for its own end.
        if (m_state != Handle::Joinable || pthread_equal(m_handle, pthread_self()) != 0)
            return false;
        m_state = Handle::Joining;
        handle = m_handle;
        body = m_bodies;
    }
    const bool joined = pthread_join(handle, nullptr) == 0;
    std::lock_guard lock(m_handleLock);
    // A run() meanwhile started a new body: its handle stays.
    if (m_state == Handle::Joining && m_bodies == body)
        m_state = Handle::None;
    return joined;
}

bool Thread::isCurrent() const
{
    std::lock_guard lock(m_handleLock);
    return m_state != Handle::None && pthread_equal(m_handle, pthread_self()) != 0;
}

void Thread::terminate()
{
    m_stopRequest.Post(1);
}

bool Thread::terminated(int milliseconds)
{
    return milliseconds == 0 ? m_stopRequest.Try() : m_stopRequest.Wait(milliseconds);
}

void Thread::sleep(int milliseconds)
{
    if (milliseconds > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void Thread::task(void*)
{
}
