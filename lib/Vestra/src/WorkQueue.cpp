#include "WorkQueue.h"

#include <chrono>

namespace Vestra {

WorkQueue::WorkQueue(size_t threads, size_t waiting) : m_waiting(waiting), m_workers(threads) {}

WorkQueue::~WorkQueue()
{
    close();
}

bool WorkQueue::submit(std::function<void()> job)
{
    std::lock_guard guard(m_lock);
    if (m_closed || m_jobs.size() >= m_waiting)
        return false;
    m_jobs.push_back(std::move(job));
    // A worker that runs takes the job in turn; else start one in a free slot.
    size_t running = 0;
    Worker* idle = nullptr;
    for (Worker& worker : m_workers) {
        if (worker.running)
            ++running;
        else if (!idle)
            idle = &worker;
    }
    if (running >= m_jobs.size() + m_busy || !idle)
        return true;
    // The slot's last thread has left its loop (it cleared `running` as its
    // last step under the lock): this join is quick.
    if (idle->thread.joinable())
        idle->thread.join();
    idle->running = true;
    try {
        idle->thread = std::thread(&WorkQueue::work, this, std::ref(*idle));
    } catch (...) {
        idle->running = false;
        m_jobs.pop_back();
        throw;
    }
    return true;
}

void WorkQueue::work(Worker& worker)
{
    std::unique_lock lock(m_lock);
    while (!m_jobs.empty()) {
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        ++m_busy;
        lock.unlock();
        job();
        job = nullptr;  // the job's captures go before the next one starts
        lock.lock();
        --m_busy;
    }
    worker.running = false;
    m_idle.notify_all();
}

bool WorkQueue::waitIdle(int ms)
{
    std::unique_lock lock(m_lock);
    return m_idle.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_jobs.empty() && m_busy == 0; });
}

size_t WorkQueue::pending() const
{
    std::lock_guard guard(m_lock);
    return m_jobs.size() + m_busy;
}

size_t WorkQueue::close()
{
    size_t dropped = 0;
    {
        std::lock_guard guard(m_lock);
        m_closed = true;
        dropped = m_jobs.size();
        m_jobs.clear();
    }
    // Workers find no more jobs and end; submit() no longer touches the slots.
    for (Worker& worker : m_workers)
        if (worker.thread.joinable())
            worker.thread.join();
    return dropped;
}

} // namespace Vestra
