#pragma once
// Jobs run in order on at most a fixed number of threads, with the jobs
// waiting bounded in count and, when asked, in bytes (what the jobs hold:
// a received payload, say). Threads start when work first needs them and
// then stay, waiting for the next job, until close() joins them; so a job
// that comes while the queue is idle costs no new thread. A job that throws
// is reported (to its failure handler and the log) and the queue goes on.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Vestra {

class WorkQueue {
public:
    using Job = std::function<void()>;
    // Called on the worker with the text of what the job threw.
    using Failure = std::function<void(const std::string& what)>;

    enum class Admission {
        Taken,
        Full,    // `waiting` jobs wait, or the bytes would pass their bound
        Closed,
    };

    static constexpr size_t Unbounded = SIZE_MAX;

    WorkQueue(size_t threads, size_t waiting, size_t bytes = Unbounded);
    ~WorkQueue();  // close()
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // False when closed or full: the job is not taken.
    bool submit(Job job);
    // The same with the bytes the job holds (counted until it has run) and
    // what to do when it throws.
    Admission offer(Job job, size_t bytes, Failure failed = {});
    // Runs the job on the calling thread, in its turn, when no job waits and
    // a thread's place is free: the hand-over to a worker is saved. Else
    // queues it as offer() does. Only for a job that never blocks.
    Admission runOrOffer(Job job, size_t bytes, Failure failed = {});
    // Waits up to `ms` for every job to end; false when some still run or wait.
    bool waitIdle(int ms);
    // Jobs running or waiting, and the bytes they hold.
    size_t pending() const;
    size_t pendingBytes() const;
    // Threads started so far (they stay until close).
    size_t threads() const;
    // Refuses new jobs, drops the waiting ones (their number is returned)
    // and joins the threads once their running jobs end.
    size_t close();

private:
    struct Entry {
        Job job;
        size_t bytes = 0;
        Failure failed;
    };
    Admission offerLocked(Job job, size_t bytes, Failure failed);
    void work();
    static void run(Entry& entry);
    // A place for a job is free: one fewer runs than there may be threads.
    bool placeFree() const { return m_busy < m_maxThreads; }

    const size_t m_maxThreads;
    const size_t m_waiting;
    const size_t m_maxBytes;
    mutable std::mutex m_lock;
    std::condition_variable m_wake;  // a job came, or the queue closed
    std::condition_variable m_idle;  // a job ended
    std::deque<Entry> m_jobs;
    std::vector<std::thread> m_threads;
    size_t m_busy = 0;   // jobs being run, by workers or by callers
    size_t m_here = 0;   // of those, jobs run on their callers' threads
    size_t m_bytes = 0;  // of the jobs waiting or running
    bool m_closed = false;
};

} // namespace Vestra
