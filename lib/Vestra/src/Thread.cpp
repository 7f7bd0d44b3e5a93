#include "Thread.h"

#include <chrono>
#include <thread>

Thread::Thread(Function function, void* argument) : m_function(function), m_argument(argument), m_stopRequest("", 0, 1)
{
}

Thread::~Thread()
{
    if (!m_joinable.load())
        return;
    if (isCurrent()) {
        // Destroyed by its own body: nobody can join it, let it end alone.
        if (m_joinable.exchange(false))
            pthread_detach(m_handle);
        return;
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
    // A previous body has ended but was never joined: release it.
    if (m_joinable.exchange(false))
        pthread_join(m_handle, nullptr);
    if (m_argument == nullptr)
        m_argument = argument;
    if (pthread_create(&m_handle, nullptr, &Thread::threadFunction, this) != 0) {
        m_running.store(0);
        return false;
    }
    m_joinable.store(true);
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
    if (isCurrent())
        return false;
    if (!m_joinable.exchange(false))
        return false;
    if (pthread_join(m_handle, nullptr) != 0) {
        m_joinable.store(true);
        return false;
    }
    return true;
}

bool Thread::isCurrent() const
{
    return m_joinable.load() && pthread_equal(m_handle, pthread_self()) != 0;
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
