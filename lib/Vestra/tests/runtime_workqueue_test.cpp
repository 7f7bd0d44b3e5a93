// The bounded job queue (the inspector's uploads, the services' commands):
// how many run at once, how many may wait, and what closing does with the
// rest.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "WorkQueue.h"

using Vestra::WorkQueue;
using namespace std::chrono_literals;

namespace {

// Jobs that block until released, counting how many run at once.
class Gate {
public:
    std::function<void()> job()
    {
        return [this] {
            std::unique_lock lock(m_lock);
            m_most = std::max(m_most, ++m_running);
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_open; });
            --m_running;
            ++m_done;
        };
    }
    bool waitRunning(int count)
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, 20s, [&] { return m_running == count; });
    }
    void open()
    {
        std::lock_guard lock(m_lock);
        m_open = true;
        m_changed.notify_all();
    }
    int most() const { std::lock_guard lock(m_lock); return m_most; }
    int done() const { std::lock_guard lock(m_lock); return m_done; }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_open = false;
    int m_running = 0, m_most = 0, m_done = 0;
};

} // namespace

TEST(WorkQueue, AFewRunTheRestWaitInLineUpToItsBound)
{
    Gate gate;
    WorkQueue queue(2, 3);
    EXPECT_TRUE(queue.submit(gate.job()));
    EXPECT_TRUE(queue.submit(gate.job()));
    ASSERT_TRUE(gate.waitRunning(2));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(queue.submit(gate.job())) << i;
    EXPECT_FALSE(queue.submit(gate.job())) << "a fourth one waiting was taken";
    EXPECT_EQ(queue.pending(), 5u);
    gate.open();
    EXPECT_TRUE(queue.waitIdle(20000));
    EXPECT_EQ(gate.done(), 5);
    EXPECT_EQ(gate.most(), 2);

    // Threads ended with the work; new work starts new ones.
    EXPECT_TRUE(queue.submit(gate.job()));
    EXPECT_TRUE(queue.waitIdle(20000));
    EXPECT_EQ(gate.done(), 6);
}

TEST(WorkQueue, CloseDropsTheWaitingAndWaitsForTheRunning)
{
    Gate gate;
    WorkQueue queue(1, 4);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(queue.submit(gate.job()));
    ASSERT_TRUE(gate.waitRunning(1));
    std::atomic<size_t> dropped{99};
    std::thread closer([&] { dropped = queue.close(); });
    // Once the line is gone only the running job is left.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (queue.pending() != 1 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(1ms);
    gate.open();
    closer.join();
    EXPECT_EQ(dropped, 2u);
    EXPECT_EQ(gate.done(), 1);
    EXPECT_FALSE(queue.submit(gate.job()));
}
