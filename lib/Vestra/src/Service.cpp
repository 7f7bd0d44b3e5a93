/*
 * Runs the hooks onStart, task and onStop in that order, on the caller's thread or on a new one,
 * and keeps an atomic state that tells whether they may go on. run() sets Running, stop() takes
 * that back, and waitStop() joins the thread, frees it and sets Stopped.
 */
#include "Service.h"

#include <cstdarg>

#include "String.h"

namespace Vestra {

Service::Service(const std::string& name) : m_name(name)
{
    log(Log::Info, "Initializing service...");
}

Service::~Service()
{
    // Joining a task nobody asked to end would block for ever.
    Service::stop();
    waitStop();
    log(Log::Info, "Service terminated. Bye!");
}

void Service::run(bool inCallersThread)
{
    {
        std::lock_guard<Mutex> guard(m_control);
        const int state = m_state.load();
        if (state == Running || state == Stopping)
            return;
        // Set before the thread starts, so a task that polls isRunning() at once does not find it
        // false and return.
        m_state.store(Running);
        if (!inCallersThread) {
            log(Log::Info, "Running service in new thread...");
            m_thread = std::make_unique<Thread>(&Service::threadTask, this);
            if (!m_thread->run()) {
                log(Log::Error, "Failed to start the service thread");
                m_thread.reset();
                m_state.store(Stopped);
            }
            return;
        }
    }
    // m_control is released by now; held during task(), it would block a stop() from another
    // thread.
    log(Log::Info, "Running service...");
    onStart();
    task();
    onStop();
    m_state.store(Stopped);
}

// Leaves the state alone: after a task that returned by itself, run() is still ignored until
// waitStop() has set Stopped.
void Service::threadTask(void* service)
{
    auto* self = static_cast<Service*>(service);
    self->log(Log::Info, "Thread started");
    self->onStart();
    self->task();
    self->onStop();
}

void Service::stop()
{
    std::lock_guard<Mutex> guard(m_control);
    if (m_state.load() != Running)
        return;
    log(Log::Info, "Stopping service...");
    if (!m_thread) {
        m_state.store(Stopped);
        log(Log::Info, "Service stopped");
        return;
    }
    m_thread->terminate();
    m_state.store(Stopping);
}

void Service::waitStop()
{
    std::lock_guard<Mutex> waiting(m_waiting);
    Thread* thread = nullptr;
    {
        std::lock_guard<Mutex> guard(m_control);
        const int state = m_state.load();
        if (state != Running && state != Stopping)
            return;
        thread = m_thread.get();
        // From the service's own thread there is nothing to wait for.
        if (thread != nullptr && thread->isCurrent())
            return;
    }
    // Joined without m_control, so stop() can still get in. The pointer stays valid, as m_waiting
    // keeps out a second waiter that could reset m_thread.
    if (thread != nullptr)
        thread->join();
    std::lock_guard<Mutex> guard(m_control);
    m_thread.reset();
    m_state.store(Stopped);
    log(Log::Info, "Service stopped");
}

void Service::log(Log::Level level, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    Log::vprintAfter(level, "[" + m_name + "] ", format, args);
    va_end(args);
}

} // namespace Vestra
