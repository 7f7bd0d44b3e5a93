/*
 * Exercises the runtime's services from the bottom up: the run, stop and waitStop cycle, the
 * bounded queue, message ids, and services that handle typed messages on a thread of their own.
 * The tests drive small subclasses, poll their atomics or locked vectors with eventually(), and
 * compare the outcome or the captured log records. The last part builds a synchronous call from a
 * queued message and a shared Signal on which the calling side waits. The subclasses stop and join
 * in their own destructors, because their thread uses members that are destroyed right afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BaseMessage.h"
#include "Log.h"
#include "Message.h"
#include "MsgService.h"
#include "Queue.h"
#include "Service.h"
#include "Signal.h"
#include "StderrCapture.h"
#include "Thread.h"
#include "runtime_clock_shift.h"

namespace {

using Ms = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// The cast rounds down, so a wait of 79.9 ms reads as 79 and fails a check for at least 80.
long elapsedMs(SteadyClock::time_point since)
{
    return std::chrono::duration_cast<Ms>(SteadyClock::now() - since).count();
}

// Polls until the condition holds or ten seconds passed.
template <typename Condition>
bool eventually(Condition condition)
{
    const auto start = SteadyClock::now();
    while (!condition()) {
        // The limit is looked at only between two calls of the condition, so the condition runs at
        // least once and must not block itself.
        if (elapsedMs(start) > 10000)
            return false;
        Thread::sleep(2);
    }
    return true;
}

// Collects the log's standard-error copy while alive.
class LogCapture {
public:
    LogCapture() { Log::open("runtimetest", true, false); }
    ~LogCapture() { Log::open("runtimetest", false, false); }

    // Records that hold the text, in order, without the seconds prefix.
    std::vector<std::string> lines(const std::string& containing)
    {
        std::vector<std::string> found;
        // The cut falls after the first "] ", which ends the seconds prefix; the service's own
        // "[Worker] " tag comes later and stays in the result.
        for (const std::string& line : m_capture.lines())
            if (line.find(containing) != std::string::npos)
                found.push_back(line.substr(line.find("] ") + 2));
        return found;
    }

private:
    // As a member it exists before the constructor body opens the log and goes away after the
    // destructor body has reopened it, so it spans the whole time the copy is switched on.
    testsupport::StderrCapture m_capture;
};

// --- Service ---------------------------------------------------------------

class Worker : public Vestra::Service {
public:
    Worker() : Service("Worker") {}
    // The thread calls the overrides and counts in the atomics of this class, so it has to end
    // here; in the base destructor both would already be gone.
    ~Worker() override
    {
        stop();
        waitStop();
    }

    std::atomic<int> starts{0}, stops{0}, tasks{0};
    std::atomic<bool> onCallerThread{false};
    // Taken in the thread that constructs the worker, which lets task() tell run(true) from
    // run(false).
    std::thread::id caller = std::this_thread::get_id();

protected:
    void onStart() override { ++starts; }
    void onStop() override { ++stops; }
    void task() override
    {
        ++tasks;
        onCallerThread = std::this_thread::get_id() == caller;
        // Only stop() ends this loop, so waitStop() would not return without it.
        while (isRunning())
            Thread::sleep(2);
    }
};

TEST(Service, RunsInItsOwnThreadUntilStopped)
{
    LogCapture capture;
    Worker worker;
    worker.run(false);
    ASSERT_TRUE(eventually([&] { return worker.tasks.load() == 1; }));
    EXPECT_TRUE(worker.isRunning());
    EXPECT_FALSE(worker.onCallerThread.load());

    worker.run(false);  // ignored while running
    worker.stop();
    // stop() takes effect on this flag at once, while the thread may still be in its 2 ms sleep;
    // the next run() is meant to hit that state.
    EXPECT_FALSE(worker.isRunning());
    worker.run(false);  // ignored while stopping
    worker.waitStop();
    EXPECT_EQ(worker.starts.load(), 1);
    EXPECT_EQ(worker.stops.load(), 1);

    // The whole list is compared, so the two ignored run() calls must not leave a record either.
    // The worker is still alive, hence no farewell record yet.
    EXPECT_EQ(capture.lines("[Worker]"), (std::vector<std::string>{
                                             "[Worker] Initializing service...",
                                             "[Worker] Running service in new thread...",
                                             "[Worker] Thread started",
                                             "[Worker] Stopping service...",
                                             "[Worker] Service stopped",
                                         }));
}

TEST(Service, RunsAgainInANewThreadAfterStopping)
{
    Worker worker;
    // The counters are never reset: the second round waits for tasks to reach 2 and expects 2
    // stops.
    for (int round = 1; round <= 2; ++round) {
        worker.run(false);
        ASSERT_TRUE(eventually([&] { return worker.tasks.load() == round; }));
        worker.stop();
        worker.waitStop();
        EXPECT_EQ(worker.stops.load(), round);
    }
}

TEST(Service, RunsInTheCallersThreadUntilStopped)
{
    Worker worker;
    // run(true) keeps this thread busy, so the stop has to come from another one, and only after
    // the task has begun.
    std::thread stopper([&] {
        eventually([&] { return worker.tasks.load() == 1; });
        worker.stop();
    });
    worker.run(true);  // returns once stopped
    stopper.join();
    EXPECT_TRUE(worker.onCallerThread.load());
    EXPECT_EQ(worker.starts.load(), 1);
    EXPECT_EQ(worker.stops.load(), 1);
    EXPECT_FALSE(worker.isRunning());
}

TEST(Service, StopAndWaitStopOfAnIdleServiceDoNothing)
{
    LogCapture capture;
    {
        // The inner scope destroys the worker before the log is read, so the record written by its
        // destruction is part of the list.
        Worker worker;
        worker.stop();
        worker.waitStop();
        EXPECT_FALSE(worker.isRunning());
    }
    // stop() and waitStop() run twice here, once by hand and once in the destructor, yet no
    // "Stopping service..." may appear.
    EXPECT_EQ(capture.lines("[Worker]"), (std::vector<std::string>{
                                             "[Worker] Initializing service...",
                                             "[Worker] Service terminated. Bye!",
                                         }));
}

TEST(Service, LogKeepsPercentSignsOfTheNameLiteral)
{
    LogCapture capture;
    // If the name became part of the format string, its "%s" would consume the argument meant for
    // "%d".
    Vestra::Service service("100%s");
    service.log(Log::Info, "x=%d", 5);
    EXPECT_EQ(capture.lines("x="), (std::vector<std::string>{"[100%s] x=5"}));
}

// --- Queue and messages ----------------------------------------------------

TEST(Queue, RefusesItemsBeyondItsCapacity)
{
    Queue<int> queue(100);
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(queue.send(i)) << i;
    EXPECT_FALSE(queue.send(100));
    int item = -1;
    // Taking item 0 frees exactly one slot: 101 fits and 102 is refused again. The refused 100 was
    // never stored, so 101 follows directly after 99.
    ASSERT_TRUE(queue.receive(0, item));
    EXPECT_EQ(item, 0);
    EXPECT_TRUE(queue.send(101));
    EXPECT_FALSE(queue.send(102));
    for (int expected = 1; expected < 100; ++expected) {
        ASSERT_TRUE(queue.receive(0, item));
        EXPECT_EQ(item, expected);
    }
    ASSERT_TRUE(queue.receive(0, item));
    EXPECT_EQ(item, 101);
    EXPECT_FALSE(queue.receive(0, item));
}

TEST(Queue, ReceiveWaitsForASender)
{
    Queue<int> queue(4);
    int item = 0;
    const auto start = SteadyClock::now();
    EXPECT_FALSE(queue.receive(30, item));
    EXPECT_GE(elapsedMs(start), 30);

    std::thread sender([&] {
        Thread::sleep(20);
        queue.send(9);
    });
    EXPECT_TRUE(queue.receive(10000, item));
    EXPECT_EQ(item, 9);
    sender.join();
}

TEST(Queue, WaitsKeepTheirLengthWhenTheSystemClockIsSetBack)
{
    // Deadlines taken from the real-time clock would lie an hour away: idle
    // ticks and synchronous calls would freeze.
    runtime_test::RealtimeShift shift(3600);
    // Makes sure the shift is in effect; otherwise the waits below would pass without proving
    // anything.
    ASSERT_GT(runtime_test::RealtimeShift::observedShift(), 3000.0);

    Queue<int> queue(4);
    int item = 0;
    auto start = SteadyClock::now();
    {
        // If the wait hangs, the rescuer's item ends it and receive() returns true, so the test
        // fails instead of blocking for an hour.
        runtime_test::Rescuer rescuer([&] { queue.send(1); });
        EXPECT_FALSE(queue.receive(80, item)) << "frozen until rescued";
    }
    EXPECT_GE(elapsedMs(start), 80);

    // The completion wait of a synchronous call.
    const Signal<int> done;
    // Signal's wait() and emit() can be used on a const object, as here.
    start = SteadyClock::now();
    {
        runtime_test::Rescuer rescuer([&] { done.emit(1); });
        EXPECT_FALSE(done.wait(80)) << "frozen until rescued";
    }
    EXPECT_GE(elapsedMs(start), 80);
}

TEST(Queue, ManySendersLoseNothing)
{
    // Room for more than the 800 items sent in total, so no send is refused even if the receiver
    // falls behind.
    Queue<int> queue(1000);
    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s)
        senders.emplace_back([&queue, s] {
            // The value carries its sender: 2005 is item 5 of sender 2, recovered below as 2005 /
            // 1000 and 2005 % 1000.
            for (int i = 0; i < 200; ++i)
                queue.send(s * 1000 + i);
        });
    // Starts below the first item number, 0, so that the strict comparison also holds for each
    // sender's first item.
    std::vector<int> last(4, -1);
    for (int n = 0; n < 800; ++n) {
        int item = 0;
        ASSERT_TRUE(queue.receive(10000, item));
        // Each sender's items arrive in its order.
        EXPECT_GT(item % 1000, last[item / 1000]);
        last[item / 1000] = item % 1000;
    }
    for (auto& sender : senders)
        sender.join();
}

TEST(BaseMessage, IdsCountUpAndClonesKeepThem)
{
    BaseMessage first("a");
    BaseMessage second;
    // Holds only as long as no other message is constructed between these two.
    EXPECT_EQ(second.id(), first.id() + 1);
    EXPECT_GE(first.id(), 1u);
    const auto copy = first.clone();
    EXPECT_EQ(copy->id(), first.id());
    EXPECT_EQ(copy->name(), "a");
}

// --- MsgService ------------------------------------------------------------

// Payload whose copies share one token: its use count tells how many copies
// are alive.
struct Job {
    // Recorded by the handler, so the order of handling can be compared with the order of sending.
    int number = 0;
    int pauseMs = 0;
    std::shared_ptr<int> token;
};

// Offers one onMessage() overload for each payload type, and the type passed to sendMsg() decides
// which one runs. The vectors are written on the service's thread and guarded by the lock while it
// runs.
class Echo : public MsgService<Echo> {
public:
    Echo() : MsgService("Echo") {}
    ~Echo() override
    {
        stop();
        waitStop();
    }

    void onMessage(Job job)
    {
        // Stored before the pause, so a test can see that a job has left the queue while its
        // handler is still busy.
        handlerThread = std::this_thread::get_id();
        // The pause comes before the lock is taken, so handledNow() does not have to wait for a
        // slow job.
        Thread::sleep(job.pauseMs);
        std::lock_guard<Mutex> guard(lock);
        handled.push_back(job.number);
    }
    void onMessage(std::string text)
    {
        std::lock_guard<Mutex> guard(lock);
        texts.push_back(text);
        // Runs on the service's own thread, so it may only request the stop; waiting here for the
        // thread's end would mean waiting for itself.
        if (text == "stop")
            stop();
    }

    // Returns a copy made under the lock, which the test can compare while the handler goes on
    // appending.
    std::vector<int> handledNow()
    {
        std::lock_guard<Mutex> guard(lock);
        return handled;
    }
    void setIdle(int milliseconds) { setIdlePeriod(milliseconds); }

    std::atomic<int> idles{0};
    // A default id stands for no thread, so any other value means that a job handler has begun.
    std::atomic<std::thread::id> handlerThread{};
    Mutex lock;
    std::vector<int> handled;
    std::vector<std::string> texts;

protected:
    void onIdle() override { ++idles; }
};

TEST(MsgService, HandlesMessagesInOrderOnItsThread)
{
    Echo echo;
    EXPECT_FALSE(echo.sendMsg(Job{0, 0, nullptr}));  // not running: dropped
    echo.run(false);
    for (int i = 1; i <= 5; ++i)
        EXPECT_TRUE(echo.sendMsg(Job{i, 0, nullptr}));
    EXPECT_TRUE(echo.sendMsg(std::string("text")));
    ASSERT_TRUE(eventually([&] { return echo.handledNow().size() == 5; }));
    EXPECT_EQ(echo.handledNow(), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_NE(echo.handlerThread.load(), std::this_thread::get_id());
    echo.stop();
    echo.waitStop();
    // Read without the lock, since the service's thread has ended once waitStop() returns.
    EXPECT_EQ(echo.texts, (std::vector<std::string>{"text"}));
    EXPECT_FALSE(echo.sendMsg(Job{6, 0, nullptr}));
}

TEST(MsgService, RunsInTheCallersThreadUntilAHandlerStopsIt)
{
    Echo echo;
    std::thread sender([&] {
        // Messages sent before the service runs are dropped, and without the "stop" text run(true)
        // would never return.
        eventually([&] { return echo.isRunning(); });
        echo.sendMsg(Job{1, 0, nullptr});
        echo.sendMsg(std::string("stop"));
    });
    echo.run(true);
    sender.join();
    EXPECT_EQ(echo.handledNow(), (std::vector<int>{1}));
    EXPECT_EQ(echo.handlerThread.load(), std::this_thread::get_id());
}

TEST(MsgService, FullQueueRefusesAndDestructorDropsQueuedMessages)
{
    LogCapture capture;
    auto token = std::make_shared<int>(0);
    {
        Echo echo;
        echo.run(false);
        // The first job keeps the handler busy while the queue fills.
        ASSERT_TRUE(echo.sendMsg(Job{0, 300, token}));
        // From here on job 0 is out of the queue and sleeping for 300 ms, so jobs 1 to 100 fill
        // the queue exactly and job 101 finds no room.
        ASSERT_TRUE(eventually([&] { return echo.handlerThread.load() != std::thread::id(); }));
        for (int i = 1; i <= 100; ++i)
            ASSERT_TRUE(echo.sendMsg(Job{i, 0, token})) << i;
        EXPECT_FALSE(echo.sendMsg(Job{101, 0, token}));
        echo.stop();
        // Destroyed with 100 messages still queued.
    }
    // The remaining reference is the test's own; the handled job, the queued ones and the refused
    // one have all let go of theirs.
    EXPECT_EQ(token.use_count(), 1);  // every copy deleted
    EXPECT_EQ(capture.lines("queue"), (std::vector<std::string>{"[Echo] Failed to store message in queue"}));
}

TEST(MsgService, DestructorStopsAServiceStillRunning)
{
    auto echo = std::make_unique<Echo>();
    echo->run(false);
    ASSERT_TRUE(echo->sendMsg(Job{1, 0, nullptr}));
    const auto start = SteadyClock::now();
    echo.reset();  // would block for ever if nobody stopped the task
    EXPECT_LT(elapsedMs(start), 5000);
}

TEST(MsgService, IdleHookFollowsTheIdlePeriod)
{
    Echo echo;
    const auto start = SteadyClock::now();
    echo.run(false);
    Thread::sleep(1000);
    const int perSecond = echo.idles.load();
    EXPECT_GE(perSecond, 4);  // about ten; generous for a loaded machine
    // The start was taken before run() and the time is read after the count, so the bound errs
    // only upwards: 1050 ms allow 10 calls.
    EXPECT_LE(perSecond, elapsedMs(start) / 100);  // each after a full period

    echo.setIdle(0);
    // At the former pace of about ten calls a second, the ten seconds of polling would bring only
    // some 100 more, so passing proves that the new period is in use.
    ASSERT_TRUE(eventually([&] { return echo.idles.load() > perSecond + 1000; }));

    echo.setIdle(100000);
    Thread::sleep(20);  // the loop picks up the new period
    const int before = echo.idles.load();
    Thread::sleep(200);
    // Leaves room for one call that was already due when the long period took over.
    EXPECT_LE(echo.idles.load(), before + 1);
    // A message still gets through while idling for long.
    ASSERT_TRUE(echo.sendMsg(Job{1, 0, nullptr}));
    ASSERT_TRUE(eventually([&] { return echo.handledNow().size() == 1; }));
    echo.setIdle(10);  // so that stop is seen soon
    // The message ends the 100 second wait, and the next wait uses the 10 ms set just before. In
    // the opposite order the loop could begin another long wait and hold up the destructor.
    echo.sendMsg(Job{2, 0, nullptr});
}

// --- Synchronous call between two services ---------------------------------

// The callee's completion: error 0 means success.
struct Completion {
    Signal<int, std::string> done;
};

struct Upper {
    std::string text;
    int pauseMs;
    // Shared with the caller, so the signal still exists when the callee completes after the
    // caller has given up.
    std::shared_ptr<Completion> completion;
};

class Callee : public MsgService<Callee> {
public:
    Callee() : MsgService("Callee") {}
    ~Callee() override
    {
        stop();
        waitStop();
    }
    void onMessage(Upper request)
    {
        Thread::sleep(request.pauseMs);
        std::string result = request.text;
        for (char& c : result)
            c = char(std::toupper(c));
        // Runs the connected slot on the callee's thread and then wakes the waiter. "abc" reports
        // 0 with "ABC"; an empty text reports error 1.
        request.completion->done.emit(request.text.empty() ? 1 : 0, result);
    }
};

// Queues the request and waits for its completion at most timeoutMs.
std::optional<std::string> callUpper(Callee& callee, const std::string& text, int pauseMs, int timeoutMs)
{
    auto completion = std::make_shared<Completion>();
    // Owned jointly with the slot, because a late completion writes to it after this function has
    // returned.
    auto result = std::make_shared<std::optional<std::string>>();
    // Connected before the request is queued; otherwise a fast callee could emit with no slot in
    // place and the result would be lost.
    completion->done.connect([result](int error, std::string value) {
        if (error == 0)
            *result = value;
    });
    // A refused message is not reported separately: nobody emits, and the wait below runs out.
    callee.sendMsg(Upper{text, pauseMs, completion});
    // A successful wait means the slot has finished, so the result can be read without a lock.
    // After a timeout it is left alone, since the slot may still write to it.
    if (!completion->done.wait(timeoutMs))
        return std::nullopt;
    return *result;
}

struct Ask {
    std::string text;
    int pauseMs;
    int timeoutMs;
};

class Caller : public MsgService<Caller> {
public:
    explicit Caller(Callee& callee) : MsgService("Caller"), m_callee(callee) {}
    ~Caller() override
    {
        stop();
        waitStop();
    }
    void onMessage(Ask ask)
    {
        const auto start = SteadyClock::now();
        // Blocks the caller's service thread until the answer or the limit, so asks are worked off
        // strictly one after another.
        auto answer = callUpper(m_callee, ask.text, ask.pauseMs, ask.timeoutMs);
        std::lock_guard<Mutex> guard(lock);
        answers.push_back(answer);
        waitedMs.push_back(elapsedMs(start));
        answered.Post(1);
    }

    Mutex lock;
    std::vector<std::optional<std::string>> answers;
    std::vector<long> waitedMs;
    // The maximum of 1 caps only the initial count, not the posts, so several answers can pile up
    // before the test waits.
    Semaphore answered{"", 0, 1};

private:
    Callee& m_callee;
};

TEST(MsgService, SynchronousCallReturnsTheResultOrRunsOutOfTime)
{
    // Declared before the caller, which holds a reference to it, and therefore destroyed after it.
    Callee callee;
    Caller caller(callee);
    callee.run(false);
    caller.run(false);

    caller.sendMsg(Ask{"abc", 0, 10000});
    caller.sendMsg(Ask{"", 0, 10000});      // reported error: empty result at once
    caller.sendMsg(Ask{"late", 400, 100});  // completes after the time limit
    // Is sent on at about 100 ms, while the callee sleeps until 400 ms. "late" then completes on
    // its own signal, and this request gets a separate one.
    caller.sendMsg(Ask{"next", 0, 10000});  // the late completion does not answer this one
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(caller.answered.Wait(20000));

    std::lock_guard<Mutex> guard(caller.lock);
    ASSERT_EQ(caller.answers.size(), 4u);
    EXPECT_EQ(caller.answers[0], std::optional<std::string>("ABC"));
    EXPECT_EQ(caller.answers[1], std::nullopt);
    // A reported error and a timeout both give an empty answer; only the short wait, far below the
    // 10000 ms limit, tells them apart.
    EXPECT_LT(caller.waitedMs[1], 5000);
    EXPECT_EQ(caller.answers[2], std::nullopt);
    EXPECT_GE(caller.waitedMs[2], 100);
    EXPECT_EQ(caller.answers[3], std::optional<std::string>("NEXT"));
}

TEST(MsgService, SynchronousCallToAStoppedServiceTimesOut)
{
    // Never run, so the request is dropped and the wait lasts its full 100 ms.
    Callee callee;
    const auto start = SteadyClock::now();
    EXPECT_EQ(callUpper(callee, "abc", 0, 100), std::nullopt);
    EXPECT_GE(elapsedMs(start), 100);
}

} // namespace
