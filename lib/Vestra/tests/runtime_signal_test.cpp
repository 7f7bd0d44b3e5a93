/*
 * Checks how Signal connects, calls and disconnects slots and how its wait() relates to emit(). An
 * emission runs the slots first and then posts one count, which a single wait() takes. Where
 * threads are involved, semaphores and joins fix the order of events, so that a disconnect is
 * certain to meet a running slot.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "Signal.h"
#include "Thread.h"

namespace {

TEST(Signal, SlotsRunInConnectionOrderAndDisconnectRemovesOne)
{
    Signal<int> signal;
    std::vector<std::pair<char, int>> calls;
    EXPECT_EQ(signal.connect([&](int v) { calls.emplace_back('a', v); }), 1);
    EXPECT_EQ(signal.connect([&](int v) { calls.emplace_back('b', v); }), 2);
    EXPECT_EQ(signal.connect([&](int v) { calls.emplace_back('c', v); }), 3);
    EXPECT_TRUE(signal.disconnect(2));
    EXPECT_FALSE(signal.disconnect(2));
    EXPECT_FALSE(signal.disconnect(42));

    signal.emit(7);
    EXPECT_EQ(calls, (std::vector<std::pair<char, int>>{{'a', 7}, {'c', 7}}));
    // The one emission left one count: this wait takes it and the next finds none.
    EXPECT_TRUE(signal.wait(0));
    EXPECT_FALSE(signal.wait(0));

    // Ids are never reused.
    EXPECT_EQ(signal.connect([](int) {}), 4);
}

TEST(Signal, EveryEmissionPostsOnceEvenWithoutSlots)
{
    const Signal<> signal;
    signal.emit();
    signal.emit();
    EXPECT_TRUE(signal.wait(0));
    EXPECT_TRUE(signal.wait(0));
    EXPECT_FALSE(signal.wait(0));
}

struct Counter {
    int total = 0;
    // Adds the number and the text's length, so emitting 3 and "abcd" gives 3 + 4 = 7 and shows
    // that both arguments arrived.
    void add(int value, const std::string& text) { total += value + int(text.size()); }
};

TEST(Signal, MemberSlotGetsTheEmittedArguments)
{
    Signal<int, const std::string&> signal;
    Counter counter;
    const int id = signal.connect_member(&counter, &Counter::add);
    signal.emit(3, "abcd");
    EXPECT_EQ(counter.total, 7);
    signal.disconnect(id);
    signal.emit(3, "abcd");
    EXPECT_EQ(counter.total, 7);
}

TEST(Signal, EmptySlotIsRefused)
{
    Signal<int> signal;
    EXPECT_THROW(signal.connect(nullptr), std::invalid_argument);
    // The refused slot has used up no id.
    EXPECT_EQ(signal.connect([](int) {}), 1);
}

// A disconnect that races an emission returns only after the slot has
// returned, so the slot's object may go away right after it.
TEST(Signal, DisconnectWaitsForARunningEmission)
{
    Signal<> signal;
    // The first reports that the slot is running, the second keeps it there until the test lets
    // go.
    Semaphore entered("", 0, 1), release("", 0, 1);
    std::atomic<bool> slotDone{false};
    const int id = signal.connect([&] {
        entered.Post(1);
        release.Wait(10000);
        slotDone = true;
    });
    std::thread emitter([&] { signal.emit(); });
    ASSERT_TRUE(entered.Wait(10000));

    std::atomic<bool> disconnected{false};
    std::thread disconnecter([&] {
        EXPECT_TRUE(signal.disconnect(id));
        EXPECT_TRUE(slotDone.load());
        disconnected = true;
    });
    // Gives the other thread time to reach disconnect(), which must still be blocked while the
    // slot is held.
    Thread::sleep(50);
    EXPECT_FALSE(disconnected.load());
    release.Post(1);
    disconnecter.join();
    emitter.join();
    EXPECT_TRUE(disconnected.load());

    signal.emit();  // no slot left
    EXPECT_TRUE(signal.wait(1000));
}

TEST(Signal, WaiterWakesOnEmissionFromAnotherThread)
{
    Signal<int> signal;
    std::atomic<int> seen{0};
    // Connected before the emitter starts, so the emission cannot miss it.
    signal.connect([&](int v) { seen = v; });
    std::thread emitter([&] {
        Thread::sleep(20);
        signal.emit(5);
    });
    EXPECT_TRUE(signal.wait(10000));
    EXPECT_EQ(seen.load(), 5);  // the slots ran before the post
    emitter.join();
}

} // namespace
