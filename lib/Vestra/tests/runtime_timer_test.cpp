/*
 * Checks single-shot and periodic timers through start, restart, stop and destruction. The timer's
 * thread calls back into a recorder that notes when each callback began and whether two
 * overlapped; the tests wait for enough entries or for the finished signal and then compare the
 * gaps. Lower limits are exact, while upper limits are loose to allow for a busy machine.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "Mutex.h"
#include "Thread.h"
#include "Timer.h"
#include "runtime_clock_shift.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// Records the time of every callback, relative to its creation.
struct Expiries {
    SteadyClock::time_point origin = SteadyClock::now();
    int pauseMs = 0;
    Mutex lock;
    std::vector<long> at;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};

    // The timer takes a plain function and an untyped pointer, so the object must outlive it; the
    // tests declare it before the timer for that reason.
    static void callback(void* self) { static_cast<Expiries*>(self)->record(); }

    void record()
    {
        // fetch_add returns the former value, so anything but 0 means that another callback is
        // still in progress.
        if (inside.fetch_add(1) != 0)
            ++overlaps;
        {
            std::lock_guard<Mutex> guard(lock);
            // Noted before the pause, so each entry is the begin of a callback, and under the
            // lock, so the entries never go backwards.
            at.push_back(sinceOrigin());
        }
        Thread::sleep(pauseMs);
        inside.fetch_sub(1);
    }
    long sinceOrigin() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - origin).count();
    }
    std::vector<long> times()
    {
        std::lock_guard<Mutex> guard(lock);
        return at;
    }
    size_t count() { return times().size(); }
    bool waitFor(size_t n)
    {
        // Up to 5000 pauses of 2 ms, about ten seconds; the count is read once more afterwards to
        // decide the result.
        for (int i = 0; i < 5000 && count() < n; ++i)
            Thread::sleep(2);
        return count() >= n;
    }
};

TEST(Timer, SingleShotExpiresOnceAndFinishes)
{
    Expiries expiries;
    Timer timer(Timer::SingleShot, &Expiries::callback, &expiries);
    std::atomic<int> expiredSlots{0};
    timer.expired.connect([&] { ++expiredSlots; });
    EXPECT_FALSE(timer.isActive());

    timer.start(100);
    EXPECT_TRUE(timer.isActive());
    ASSERT_TRUE(timer.finished.wait(10000));
    EXPECT_FALSE(timer.isActive());
    const auto times = expiries.times();
    ASSERT_EQ(times.size(), 1u);
    EXPECT_GE(times[0], 100);
    EXPECT_LT(times[0], 5000);
    EXPECT_EQ(expiredSlots.load(), 1);
    EXPECT_TRUE(timer.expired.wait(0));

    // Longer than the 100 ms period, so a wrongly repeated expiry would show up.
    Thread::sleep(150);
    EXPECT_EQ(expiries.count(), 1u);

    // It may be started again once inactive.
    timer.start(0);
    ASSERT_TRUE(timer.finished.wait(10000));
    EXPECT_EQ(expiries.count(), 2u);
}

TEST(Timer, CountdownKeepsItsLengthWhenTheSystemClockIsSetBack)
{
    // A countdown measured on the real-time clock would end an hour late.
    runtime_test::RealtimeShift shift(3600);
    ASSERT_GT(runtime_test::RealtimeShift::observedShift(), 3000.0);
    Expiries expiries;
    Timer timer(Timer::Periodic, &Expiries::callback, &expiries);
    timer.start(60);
    ASSERT_TRUE(expiries.waitFor(2));
    timer.stop();
    ASSERT_TRUE(timer.finished.wait(10000));
    const auto times = expiries.times();
    EXPECT_GE(times[0], 60);
    EXPECT_GE(times[1] - times[0], 60);
}

TEST(Timer, RestartMeasuresTheNewPeriodFromNow)
{
    Expiries expiries;
    Timer timer(Timer::Periodic, &Expiries::callback, &expiries);
    timer.start(100);
    Thread::sleep(50);
    // Taken before the restart, so the gap measured from it cannot come out shorter than the new
    // countdown.
    const long restartedAt = expiries.sinceOrigin();
    timer.start(500);
    ASSERT_TRUE(expiries.waitFor(2));
    timer.stop();
    ASSERT_TRUE(timer.finished.wait(10000));

    const auto times = expiries.times();
    // The first countdown was replaced before it ran out (unless the machine
    // stalled for 50 ms before the restart).
    if (restartedAt < 100) {
        EXPECT_GE(times[0] - restartedAt, 500);
        EXPECT_GE(times[1] - times[0], 500);
    }
    EXPECT_EQ(expiries.overlaps.load(), 0);
}

TEST(Timer, PeriodicCountdownStartsAfterTheCallback)
{
    Expiries expiries;
    expiries.pauseMs = 30;
    Timer timer(Timer::Periodic, &Expiries::callback, &expiries);
    timer.start(100);
    ASSERT_TRUE(expiries.waitFor(4));
    timer.stop();
    ASSERT_TRUE(timer.finished.wait(10000));
    const auto times = expiries.times();
    // 30 ms of callback plus 100 ms of countdown make 130; counted from the callback's begin, the
    // gap would be only about 100. Rounding both times down cannot shrink a gap of whole
    // milliseconds.
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], 130) << i;
}

TEST(Timer, StopEndsThePeriodicTimer)
{
    Expiries expiries;
    Timer timer(Timer::Periodic, &Expiries::callback, &expiries);
    timer.stop();  // inactive: nothing happens
    // Stopping an inactive timer must not post the finished signal.
    EXPECT_FALSE(timer.finished.wait(50));

    timer.start(20);
    ASSERT_TRUE(expiries.waitFor(2));
    timer.stop();
    EXPECT_FALSE(timer.isActive());
    ASSERT_TRUE(timer.finished.wait(10000));
    // Read after finished, when no callback is left to add an entry; the pause below covers five
    // periods.
    const size_t count = expiries.count();
    Thread::sleep(100);
    EXPECT_EQ(expiries.count(), count);
}

TEST(Timer, StopDuringTheCallbackLetsItFinishWithoutAnotherCall)
{
    Expiries expiries;
    expiries.pauseMs = 100;
    Timer timer(Timer::Periodic, &Expiries::callback, &expiries);
    timer.start(0);
    ASSERT_TRUE(expiries.waitFor(1));
    // Meant to arrive while the first callback sleeps its 100 ms. With a period of 0 the next call
    // would follow at once if the stop were missed.
    timer.stop();
    ASSERT_TRUE(timer.finished.wait(10000));
    EXPECT_EQ(expiries.inside.load(), 0);
    EXPECT_EQ(expiries.count(), 1u);
}

TEST(Timer, StartRightAfterStopKeepsOneThread)
{
    Expiries expiries;
    Timer timer(Timer::Periodic, &Expiries::callback, &expiries);
    // Each start may find the thread of the previous round still on its way out.
    for (int i = 0; i < 50; ++i) {
        timer.start(30);
        timer.stop();
    }
    timer.start(30);
    ASSERT_TRUE(expiries.waitFor(6));
    timer.stop();
    ASSERT_TRUE(timer.finished.wait(10000));
    const auto times = expiries.times();
    EXPECT_EQ(expiries.overlaps.load(), 0);
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], 30) << i;  // two threads would halve the gaps
}

struct Restarter {
    Timer* timer = nullptr;
    std::atomic<int> calls{0};
    static void callback(void* self)
    {
        auto* restarter = static_cast<Restarter*>(self);
        // Only the first call sees 0 and restarts the timer; the second leaves it alone, so the
        // timer can finish.
        if (restarter->calls.fetch_add(1) == 0)
            restarter->timer->start(10);
    }
};

TEST(Timer, SingleShotRestartedFromItsCallbackExpiresAgain)
{
    Restarter restarter;
    Timer timer(Timer::SingleShot, &Restarter::callback, &restarter);
    // Set before the start, because the callback uses the pointer on the timer's thread.
    restarter.timer = &timer;
    timer.start(10);
    // Must come after the second expiry, not between the two, or the count below would be 1.
    ASSERT_TRUE(timer.finished.wait(10000));
    EXPECT_EQ(restarter.calls.load(), 2);
    EXPECT_FALSE(timer.isActive());
}

TEST(Timer, NegativeTimeWaitsForARestart)
{
    Expiries expiries;
    Timer timer(Timer::SingleShot, &Expiries::callback, &expiries);
    // No countdown runs out for a negative time, yet the later start() still brings the single
    // expiry.
    timer.start(-1);
    Thread::sleep(100);
    EXPECT_EQ(expiries.count(), 0u);
    timer.start(10);
    ASSERT_TRUE(timer.finished.wait(10000));
    EXPECT_EQ(expiries.count(), 1u);
}

TEST(Timer, DestructorStopsAndWaitsForTheThread)
{
    Expiries expiries;
    expiries.pauseMs = 50;
    {
        Timer timer(Timer::Periodic, &Expiries::callback, &expiries);
        timer.start(0);
        // The scope then ends while the callback is likely still in its 50 ms pause, so the
        // destructor has to wait for it.
        ASSERT_TRUE(expiries.waitFor(1));
    }
    EXPECT_EQ(expiries.inside.load(), 0);  // no callback outlives the timer
    const size_t count = expiries.count();
    Thread::sleep(100);
    EXPECT_EQ(expiries.count(), count);
}

} // namespace
