#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <functional>
#include <thread>
#include <vector>

#include "Mutex.h"
#include "Semaphore.h"
#include "Thread.h"
#include "runtime_clock_shift.h"
#include "Stopwatch.h"

// The thread whose creation a test holds, and what runs meanwhile: run()
// then waits inside pthread_create, after the new thread exists, until that
// step is over. Other threads of the program are created as usual.
namespace {
std::atomic<const void*> heldCreation{nullptr};
std::function<void()> whileCreating;
} // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument)
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    const int result = create(thread, attributes, start, argument);
    if (result == 0 && argument != nullptr && argument == heldCreation.load())
        whileCreating();
    return result;
}

namespace {

using Ms = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

long elapsedMs(SteadyClock::time_point since)
{
    return std::chrono::duration_cast<Ms>(SteadyClock::now() - since).count();
}

// Number of counts that can be taken without waiting.
int drain(Semaphore& semaphore)
{
    int taken = 0;
    while (semaphore.Try())
        ++taken;
    return taken;
}

TEST(Semaphore, InitialCountIsCappedByTheMaximum)
{
    struct Case {
        unsigned initial, maximum;
        int expected;
    };
    for (const Case& c : {Case{0, 1, 0}, Case{1, 1, 1}, Case{5, 1, 1}, Case{2, 7, 2}, Case{3, 0, 0}}) {
        Semaphore semaphore("", c.initial, c.maximum);
        EXPECT_EQ(drain(semaphore), c.expected) << c.initial << "/" << c.maximum;
        EXPECT_EQ(semaphore.GetMaxCount(), c.maximum);
    }
}

TEST(Semaphore, PostAddsAtLeastOneAndIgnoresTheMaximum)
{
    Semaphore semaphore("", 0, 1);
    EXPECT_TRUE(semaphore.Post(0));
    EXPECT_EQ(drain(semaphore), 1);
    EXPECT_TRUE(semaphore.Post(3));
    EXPECT_EQ(drain(semaphore), 3);
}

TEST(Semaphore, ZeroWaitDoesNotBlock)
{
    Semaphore semaphore("", 0, 1);
    EXPECT_LT(testsupport::fastestMs([&] {
                  EXPECT_FALSE(semaphore.Wait(0));
                  EXPECT_FALSE(semaphore.Try());
              }),
              20);
}

TEST(Semaphore, TimedWaitRunsOutAfterTheGivenTime)
{
    Semaphore semaphore("", 0, 1);
    const auto start = SteadyClock::now();
    EXPECT_FALSE(semaphore.Wait(50));
    EXPECT_GE(elapsedMs(start), 50);
    EXPECT_LT(elapsedMs(start), 2000);
}

TEST(Semaphore, PostFromAnotherThreadEndsTheWait)
{
    for (int limit : {-1, 10000}) {
        Semaphore semaphore("", 0, 1);
        std::thread poster([&] {
            std::this_thread::sleep_for(Ms(30));
            semaphore.Post(1);
        });
        const auto start = SteadyClock::now();
        EXPECT_TRUE(semaphore.Wait(limit)) << limit;
        EXPECT_LT(elapsedMs(start), 5000) << limit;
        poster.join();
        EXPECT_FALSE(semaphore.Try());
    }
}

TEST(Semaphore, WaitsKeepTheirLengthWhenTheSystemClockIsSetBack)
{
    // A deadline taken from the real-time clock would lie an hour away.
    runtime_test::RealtimeShift shift(3600);
    ASSERT_GT(runtime_test::RealtimeShift::observedShift(), 3000.0);

    Semaphore semaphore("", 0, 1);
    Thread thread(nullptr);
    for (bool pause : {false, true}) {
        const auto start = SteadyClock::now();
        bool taken;
        {
            runtime_test::Rescuer rescuer([&] { pause ? thread.terminate() : (void)semaphore.Post(1); });
            taken = pause ? thread.terminated(80) : semaphore.Wait(80);
        }
        EXPECT_FALSE(taken) << "frozen until rescued; pause " << pause;
        EXPECT_GE(elapsedMs(start), 80);
    }
}

TEST(Mutex, KeepsOneThreadInsideAtATime)
{
    Mutex mutex;
    long counter = 0;
    auto add = [&] {
        for (int i = 0; i < 20000; ++i) {
            ASSERT_TRUE(mutex.lock());
            ++counter;
            ASSERT_TRUE(mutex.unlock());
        }
    };
    std::thread a(add), b(add);
    a.join();
    b.join();
    EXPECT_EQ(counter, 40000);
}

void storeArgument(void* argument)
{
    static_cast<std::atomic<int>*>(argument)->fetch_add(1);
}

TEST(Thread, RunsTheFunctionWithItsArgument)
{
    std::atomic<int> calls{0};
    Thread thread(&storeArgument, &calls);
    EXPECT_FALSE(thread.join());  // nothing started yet
    ASSERT_TRUE(thread.run());
    EXPECT_TRUE(thread.join());
    EXPECT_FALSE(thread.join());
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(thread.running());

    // A finished thread may be run again.
    ASSERT_TRUE(thread.run());
    EXPECT_TRUE(thread.join());
    EXPECT_EQ(calls.load(), 2);
}

TEST(Thread, ArgumentOfRunIsUsedOnlyWithoutOneFromConstruction)
{
    std::atomic<int> first{0}, second{0};
    Thread withoutArgument(&storeArgument);
    ASSERT_TRUE(withoutArgument.run(&second));
    withoutArgument.join();
    EXPECT_EQ(second.load(), 1);

    Thread withArgument(&storeArgument, &first);
    ASSERT_TRUE(withArgument.run(&second));
    withArgument.join();
    EXPECT_EQ(first.load(), 1);
    EXPECT_EQ(second.load(), 1);
}

// Task that runs until asked to stop, pausing with terminated().
class Worker : public Thread {
public:
    ~Worker() override
    {
        terminate();
        join();
    }

    std::atomic<int> rounds{0};
    std::atomic<bool> selfJoin{true};
    std::atomic<bool> stopped{false};

protected:
    void task(void*) override
    {
        selfJoin = join();
        while (!terminated(5))
            ++rounds;
        stopped = true;
    }
};

TEST(Thread, OverriddenTaskRunsUntilTerminated)
{
    Worker worker;
    ASSERT_TRUE(worker.run());
    while (worker.rounds.load() < 2)
        Thread::sleep(1);
    EXPECT_TRUE(worker.running());
    EXPECT_FALSE(worker.run());  // second run while the body runs
    worker.terminate();
    EXPECT_TRUE(worker.join());
    EXPECT_FALSE(worker.running());
    EXPECT_TRUE(worker.stopped.load());
    EXPECT_FALSE(worker.selfJoin.load());  // join from inside fails
}

TEST(Thread, ConcurrentRunsStartOneBody)
{
    Worker worker;
    std::atomic<int> started{0};
    std::vector<std::thread> runners;
    for (int i = 0; i < 4; ++i)
        runners.emplace_back([&] { started += worker.run() ? 1 : 0; });
    for (auto& runner : runners)
        runner.join();
    EXPECT_EQ(started.load(), 1);
}

// Waits for a flag another thread sets, ten seconds at most.
bool waitSet(const std::atomic<bool>& flag, Ms most = Ms(10000))
{
    const auto end = SteadyClock::now() + most;
    while (!flag.load() && SteadyClock::now() < end)
        Thread::sleep(1);
    return flag.load();
}

// A body that joins itself first thing, and lives until its owner joins it.
class SelfJoiner : public Thread {
public:
    ~SelfJoiner() override { join(); }

    std::atomic<bool> started{false};
    std::atomic<bool> selfJoined{true};
    std::atomic<bool> ownerJoining{false};

protected:
    void task(void*) override
    {
        started = true;
        selfJoined = join();
        waitSet(ownerJoining);
    }
};

// The body starts, joins itself and is joined by its owner while run() has
// not yet returned: the body's own join fails at once (it never waits for
// itself) and the owner's waits for the body's end and succeeds.
TEST(Thread, ABodyNeverJoinsItselfAndItsOwnerJoinsItWhileRunIsUnderWay)
{
    SelfJoiner body;
    std::atomic<bool> ownerTried{false};
    std::atomic<bool> ownerJoined{false};
    std::thread owner;
    whileCreating = [&] {
        ASSERT_TRUE(waitSet(body.started));
        owner = std::thread([&] {
            body.ownerJoining = true;
            ownerJoined = body.join();
            ownerTried = true;
        });
        // The owner's join either waits for the handle or has its answer.
        waitSet(ownerTried, Ms(500));
    };
    heldCreation = &body;
    ASSERT_TRUE(body.run());
    heldCreation = nullptr;
    if (owner.joinable())
        owner.join();
    EXPECT_TRUE(ownerJoined.load()) << "the owner's join failed while the body ran";
    EXPECT_FALSE(body.selfJoined.load());
    EXPECT_FALSE(body.running());
}

TEST(Thread, TerminatedWithZeroTakesEachRequestOnce)
{
    Thread thread(nullptr);
    EXPECT_FALSE(thread.terminated(0));
    thread.terminate();
    EXPECT_TRUE(thread.terminated(0));
    EXPECT_FALSE(thread.terminated(0));
    thread.terminate();
    thread.terminate();
    EXPECT_TRUE(thread.terminated(0));
    EXPECT_TRUE(thread.terminated(0));
    EXPECT_FALSE(thread.terminated(0));
}

struct Loop {
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    Thread* self = nullptr;
};

void loopUntilTerminated(void* argument)
{
    auto* loop = static_cast<Loop*>(argument);
    loop->started = true;
    while (!loop->self->terminated(10000)) {
    }
    Thread::sleep(20);  // still uses the loop after the request
    loop->finished = true;
}

TEST(Thread, DestructorStopsAndJoinsARunningBody)
{
    Loop loop;
    const auto start = SteadyClock::now();
    {
        Thread thread(&loopUntilTerminated, &loop);
        loop.self = &thread;
        ASSERT_TRUE(thread.run());
        while (!loop.started.load())
            Thread::sleep(1);
    }
    // The body has ended before the object went away, well before its pause.
    EXPECT_TRUE(loop.finished.load());
    EXPECT_LT(elapsedMs(start), 5000);
}

TEST(Thread, SleepPausesTheCaller)
{
    const auto start = SteadyClock::now();
    Thread::sleep(30);
    EXPECT_GE(elapsedMs(start), 30);
    Thread::sleep(-5);  // no pause, no hang
}

} // namespace
