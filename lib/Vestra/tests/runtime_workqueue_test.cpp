// The bounded job queue (the inspector's uploads, the services' commands):
// how many run at once, how many jobs and bytes may wait, what closing does
// with the rest, a job that throws, and threads kept between jobs.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "MQTT/Inbox.h"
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

    // The threads stay for new work.
    EXPECT_TRUE(queue.submit(gate.job()));
    EXPECT_TRUE(queue.waitIdle(20000));
    EXPECT_EQ(gate.done(), 6);
    EXPECT_EQ(queue.threads(), 2u);
}

TEST(WorkQueue, BytesAreBoundedUntilTheirJobHasRun)
{
    Gate gate;
    WorkQueue queue(1, 100, 1000);
    EXPECT_EQ(queue.offer(gate.job(), 600), WorkQueue::Admission::Taken);
    ASSERT_TRUE(gate.waitRunning(1));
    // The running job still holds its bytes.
    EXPECT_EQ(queue.offer(gate.job(), 401), WorkQueue::Admission::Full);
    EXPECT_EQ(queue.offer(gate.job(), 400), WorkQueue::Admission::Taken);
    EXPECT_EQ(queue.offer(gate.job(), 1), WorkQueue::Admission::Full);
    EXPECT_EQ(queue.pendingBytes(), 1000u);
    gate.open();
    ASSERT_TRUE(queue.waitIdle(20000));
    EXPECT_EQ(queue.pendingBytes(), 0u);
    EXPECT_EQ(queue.offer(gate.job(), 1000), WorkQueue::Admission::Taken);
    EXPECT_EQ(queue.offer(gate.job(), 1001), WorkQueue::Admission::Full);
    queue.close();
    EXPECT_EQ(queue.offer(gate.job(), 0), WorkQueue::Admission::Closed);
}

// A job that throws is reported to its own failure handler, and the jobs
// behind it run on the same thread.
TEST(WorkQueue, AJobThatThrowsIsReportedAndTheQueueGoesOn)
{
    WorkQueue queue(1, 10);
    std::mutex lock;
    std::vector<std::string> failures;
    auto record = [&](const std::string& what) {
        std::lock_guard hold(lock);
        failures.push_back(what);
    };
    std::atomic<int> ran{0};
    ASSERT_EQ(queue.offer([] { throw std::runtime_error("boom"); }, 0, record), WorkQueue::Admission::Taken);
    ASSERT_EQ(queue.offer([] { throw 42; }, 0, record), WorkQueue::Admission::Taken);
    ASSERT_TRUE(queue.submit([] { throw std::logic_error("nobody hears"); }));
    ASSERT_EQ(queue.offer([] { throw std::runtime_error("x"); }, 0, [](const std::string&) { throw 1; }),
              WorkQueue::Admission::Taken);
    ASSERT_TRUE(queue.submit([&] { ++ran; }));
    ASSERT_TRUE(queue.waitIdle(20000));
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(failures, (std::vector<std::string>{"boom", "Unknown exception"}));
    EXPECT_EQ(queue.threads(), 1u);
}

// Jobs that come one at a time while the queue is idle run on one thread
// that waits between them, not on a new thread each.
TEST(WorkQueue, KeepsItsThreadBetweenJobs)
{
    WorkQueue queue(1, 10);
    std::set<long> threadIds;
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(queue.submit([&] { threadIds.insert(syscall(SYS_gettid)); }));
        ASSERT_TRUE(queue.waitIdle(20000));
        std::this_thread::sleep_for(1ms);  // idle: an ending thread would have gone
    }
    EXPECT_EQ(threadIds.size(), 1u);
    EXPECT_EQ(queue.threads(), 1u);
    EXPECT_EQ(queue.close(), 0u);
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

// A job that never blocks may run on its caller's thread, saving the
// hand-over; only in its turn, and never beside the lane's own job.
TEST(WorkQueue, AJobRunsInPlaceOnlyInItsTurn)
{
    WorkQueue queue(1, 10);
    const long caller = syscall(SYS_gettid);
    long ranOn = 0;
    ASSERT_EQ(queue.runOrOffer([&] { ranOn = syscall(SYS_gettid); }, 0), WorkQueue::Admission::Taken);
    EXPECT_EQ(ranOn, caller);
    EXPECT_EQ(queue.threads(), 0u);

    // Behind a job under way: queued, the caller goes on, the order holds.
    Gate first;
    std::mutex orderLock;
    std::vector<int> order;
    const auto record = [&](int n) { return [&, n] { std::lock_guard lock(orderLock); order.push_back(n); }; };
    ASSERT_TRUE(queue.submit([&, job = first.job()] { job(); record(1)(); }));
    ASSERT_TRUE(first.waitRunning(1));
    ASSERT_EQ(queue.runOrOffer([&] { ranOn = syscall(SYS_gettid); record(2)(); }, 0), WorkQueue::Admission::Taken);
    first.open();
    ASSERT_TRUE(queue.waitIdle(20000));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_NE(ranOn, caller);

    // A job run in place holds the lane: one offered meanwhile waits for it.
    Gate inPlace;
    std::thread other([&] { queue.runOrOffer(inPlace.job(), 0); });
    ASSERT_TRUE(inPlace.waitRunning(1));
    ASSERT_TRUE(queue.submit(inPlace.job()));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(inPlace.done(), 0);
    inPlace.open();
    other.join();
    ASSERT_TRUE(queue.waitIdle(20000));
    EXPECT_EQ(inPlace.done(), 2);
    EXPECT_EQ(inPlace.most(), 1);
}

TEST(WorkQueue, CloseWaitsForAJobRunInPlaceUnlessItIsThatJob)
{
    WorkQueue queue(1, 4);
    Gate gate;
    std::thread caller([&] { queue.runOrOffer(gate.job(), 0); });
    ASSERT_TRUE(gate.waitRunning(1));
    std::atomic<bool> closed{false};
    std::thread closer([&] { queue.close(); closed = true; });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(closed);
    gate.open();
    closer.join();
    caller.join();
    EXPECT_EQ(gate.done(), 1);
    EXPECT_EQ(queue.runOrOffer([] {}, 0), WorkQueue::Admission::Closed);

    WorkQueue own(1, 4);
    bool ran = false;
    EXPECT_EQ(own.runOrOffer([&] { own.close(); ran = true; }, 0), WorkQueue::Admission::Taken);
    EXPECT_TRUE(ran);
}

// A burst of 1000 status requests, as many as the broker queues for a
// client, waits behind a reply under way instead of being refused.
TEST(MQTTInbox, TakesABurstOfAThousandRepliesBehindOneUnderWay)
{
    Gate gate;
    MQTT::Inbox inbox({"status/get"});
    ASSERT_TRUE(inbox.post("status/get", gate.job()));
    ASSERT_TRUE(gate.waitRunning(1));
    std::atomic<int> answered{0};
    int taken = 0;
    for (int i = 0; i < 1000; ++i)
        taken += inbox.post("status/get", [&] { ++answered; }) ? 1 : 0;
    EXPECT_EQ(taken, 1000);
    gate.open();
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (answered < taken && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(answered, taken);
    inbox.close();
}

// The services' two lanes: a payload past the bound is refused before it is
// queued, each lane is bounded in bytes on its own, and a command that
// throws is answered through its failure handler.
TEST(MQTTInbox, RefusesTooLargeAndFullLanesAndAnswersAThrowingCommand)
{
    Gate gate;
    MQTT::Inbox inbox({"status/get"}, 10, 3 * MQTT::MaxPayloadBytes);
    using Admission = MQTT::Inbox::Admission;
    EXPECT_EQ(inbox.offer("print", MQTT::MaxPayloadBytes + 1, gate.job()), Admission::TooLarge);
    EXPECT_EQ(inbox.pending("print"), 0u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(inbox.offer("print", MQTT::MaxPayloadBytes, gate.job()), Admission::Taken) << i;
    EXPECT_EQ(inbox.offer("print", 1, gate.job()), Admission::Full);
    EXPECT_STREQ(MQTT::Inbox::refusal(Admission::Full), "Too many requests waiting");

    // The reply lane is free while the command lane is full and blocked.
    std::atomic<int> replies{0};
    std::string failure;
    std::atomic<bool> failed{false};
    EXPECT_EQ(inbox.offer("status/get", 100, [&] { ++replies; }), Admission::Taken);
    EXPECT_EQ(inbox.offer("status/get", 100, [] { throw std::runtime_error("broken"); },
                          [&](const std::string& what) {
                              failure = what;
                              failed = true;
                          }),
              Admission::Taken);
    EXPECT_TRUE(inbox.post("status/get", [&] { ++replies; }));
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while ((replies < 2 || !failed) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(replies, 2);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failure, "broken");

    gate.open();
    inbox.close();
    EXPECT_EQ(inbox.offer("print", 1, gate.job()), Admission::Closed);
}
