#pragma once
// Jobs run in order on at most a fixed number of threads, with a bounded
// number waiting. Threads start when there is work and end when there is
// none; every one is joined (by the next start or by close()), so neither
// the threads nor their stacks pile up however many jobs come.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Vestra {

class WorkQueue {
public:
    WorkQueue(size_t threads, size_t waiting);
    ~WorkQueue();  // close()
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // False when closed or when `waiting` jobs already wait: the job is not taken.
    bool submit(std::function<void()> job);
    // Waits up to `ms` for every job to end; false when some still run or wait.
    bool waitIdle(int ms);
    // Jobs running or waiting.
    size_t pending() const;
    // Refuses new jobs, drops the waiting ones (their number is returned)
    // and joins the threads once their running jobs end.
    size_t close();

private:
    struct Worker {
        std::thread thread;
        bool running = false;
    };
    void work(Worker& worker);

    const size_t m_waiting;
    mutable std::mutex m_lock;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_jobs;
    std::vector<Worker> m_workers;  // fixed size: references stay valid
    size_t m_busy = 0;              // jobs being run
    bool m_closed = false;
};

} // namespace Vestra
