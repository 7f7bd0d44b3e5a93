#include "WorkQueue.h"

#include <chrono>
#include <exception>
#include <utility>

#include "Log.h"

namespace Vestra {

WorkQueue::WorkQueue(size_t threads, size_t waiting, size_t bytes)
    : m_maxThreads(threads), m_waiting(waiting), m_maxBytes(bytes)
{
    m_threads.reserve(threads);
}

WorkQueue::~WorkQueue()
{
    close();
}

bool WorkQueue::submit(Job job)
{
    return offer(std::move(job), 0) == Admission::Taken;
}

WorkQueue::Admission WorkQueue::offer(Job job, size_t bytes, Failure failed)
{
    std::lock_guard guard(m_lock);
    return offerLocked(std::move(job), bytes, std::move(failed));
}

WorkQueue::Admission WorkQueue::offerLocked(Job job, size_t bytes, Failure failed)
{
    if (m_closed)
        return Admission::Closed;
    if (m_jobs.size() >= m_waiting || bytes > m_maxBytes - m_bytes)
        return Admission::Full;
    m_jobs.push_back({std::move(job), bytes, std::move(failed)});
    m_bytes += bytes;
    // Threads that wait take the jobs in turn; start one more only when
    // every thread has a job already (a job run by its caller holds a
    // place but no thread).
    const size_t workersBusy = m_busy - m_here;
    const size_t waitingThreads = m_threads.size() - workersBusy;
    if (m_jobs.size() > waitingThreads && m_threads.size() < m_maxThreads) {
        try {
            m_threads.emplace_back(&WorkQueue::work, this);
        } catch (...) {
            if (m_threads.empty()) {
                m_bytes -= bytes;
                m_jobs.pop_back();
                throw;
            }
            // The threads there are take it in turn.
        }
    }
    m_wake.notify_one();
    return Admission::Taken;
}

namespace {
// The queue whose job the calling thread runs in place, if any: closing the
// queue from within that job must not wait for the job itself.
thread_local const WorkQueue* t_runningHere = nullptr;
} // namespace

WorkQueue::Admission WorkQueue::runOrOffer(Job job, size_t bytes, Failure failed)
{
    {
        std::lock_guard guard(m_lock);
        if (m_closed)
            return Admission::Closed;
        if (!m_jobs.empty() || !placeFree())
            return offerLocked(std::move(job), bytes, std::move(failed));
        ++m_busy;
        ++m_here;
    }
    {
        Entry entry{std::move(job), bytes, std::move(failed)};
        const WorkQueue* outer = std::exchange(t_runningHere, this);
        run(entry);
        t_runningHere = outer;
    }
    std::lock_guard guard(m_lock);
    --m_busy;
    --m_here;
    // A job queued meanwhile waited for this place.
    if (!m_jobs.empty())
        m_wake.notify_one();
    m_idle.notify_all();
    return Admission::Taken;
}

void WorkQueue::run(Entry& entry)
{
    std::string what;
    try {
        entry.job();
        return;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "Unknown exception";
    }
    Log::error("[WorkQueue] A job failed: %s", what.c_str());
    if (!entry.failed)
        return;
    try {
        entry.failed(what);
    } catch (...) {
        Log::error("[WorkQueue] The failure handler of a job failed too.");
    }
}

void WorkQueue::work()
{
    std::unique_lock lock(m_lock);
    for (;;) {
        // In order: a job waits while a caller runs one in the last place.
        m_wake.wait(lock, [this] { return m_closed || (!m_jobs.empty() && placeFree()); });
        if (m_jobs.empty())
            return;  // closed
        Entry entry = std::move(m_jobs.front());
        m_jobs.pop_front();
        ++m_busy;
        lock.unlock();
        run(entry);
        const size_t bytes = entry.bytes;
        entry = {};  // the job's captures go before the next one starts
        lock.lock();
        --m_busy;
        m_bytes -= bytes;
        m_idle.notify_all();
        if (!m_jobs.empty())
            m_wake.notify_one();
    }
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

size_t WorkQueue::pendingBytes() const
{
    std::lock_guard guard(m_lock);
    return m_bytes;
}

size_t WorkQueue::threads() const
{
    std::lock_guard guard(m_lock);
    return m_threads.size();
}

size_t WorkQueue::close()
{
    size_t dropped = 0;
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(m_lock);
        m_closed = true;
        dropped = m_jobs.size();
        for (const Entry& entry : m_jobs)
            m_bytes -= entry.bytes;
        m_jobs.clear();
        threads.swap(m_threads);
    }
    m_wake.notify_all();
    {
        // Jobs run by their callers end too, unless this is one of them.
        std::unique_lock lock(m_lock);
        const size_t own = t_runningHere == this ? 1 : 0;
        m_idle.wait(lock, [&] { return m_here <= own; });
    }
    // A job that closes its own queue cannot join its own thread: it is
    // detached and ends as its job returns (it finds the queue closed).
    for (std::thread& thread : threads) {
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else if (thread.joinable())
            thread.join();
    }
    return dropped;
}

} // namespace Vestra
