// The thread checker's suppressions (tests/tsan.supp) leave out what the
// broker library does on its own, never our code on its threads: in each
// family of its callbacks (the connected handler, a message, a delivery, a
// publication's listener) a value written there and read on another thread
// without a lock is reported, and so is a lock cycle of ours there, while
// the same value under a lock gives no report at all. Built only under the
// thread checker; each case runs this program again as a child with the
// suppressions scripts/test-thread uses and reads what the child reported.
// The same for the faults of ours that look most like the library's own
// reports: a lock cycle with an edge of ours through set_callback, a token
// our code frees while another thread of ours reads it or before another
// waits on it, and a token read after the library freed it.
#include "CheckedChild.h"
#include "Mosquitto.h"
#include "PahoWait.h"
#include "TimeFactor.h"

#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// What the callback does with the value the test's thread then reads.
enum class Kind {
    Race,   // writes it without a lock
    Locked, // writes it under a lock
    Cycle,  // writes it under two locks of ours, taken in one order
};

int gWritten = 0; // written on the library's thread, read on one of ours
std::mutex gLock;
std::mutex gOuter; // with gLock, taken in both orders by Kind::Cycle
// Set once the callback has written, after any lock it took is released.
// Relaxed: it orders nothing for the checker, so only gLock may order the
// write before the read.
std::atomic<bool> gWrittenSeen = false;

__attribute__((noinline)) void writtenInTheCallback(Kind kind)
{
    if (kind == Kind::Race) {
        gWritten = 1;
    } else {
        std::unique_lock<std::mutex> outer;
        if (kind == Kind::Cycle)
            outer = std::unique_lock(gOuter);
        std::lock_guard lock(gLock);
        gWritten = 1;
    }
    gWrittenSeen.store(true, std::memory_order_relaxed);
}

__attribute__((noinline)) int readOnAThreadOfOurs(Kind kind)
{
    if (kind == Kind::Race)
        return gWritten;
    std::lock_guard lock(gLock);
    return gWritten;
}

// The other order of the cycle, once the callback has taken its own.
__attribute__((noinline)) void lockedTheOtherWay()
{
    std::lock_guard lock(gLock);
    std::lock_guard outer(gOuter);
}

// Waits for a relaxed flag: what it sees orders nothing for the checker.
bool waitRelaxed(const std::atomic<bool>& flag)
{
    const auto end = std::chrono::steady_clock::now() + testsupport::scaled(30s);
    while (!flag.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    return flag.load(std::memory_order_relaxed);
}

// Reads the value once the callback has written it, on a thread started
// before the client and calling nothing of the library's: no lock the
// library's thread releases after the write is ever taken before the read,
// so nothing but gLock orders the two, however the threads are scheduled.
// (The test's own thread would not do: a callback that runs while it is
// still inside a call of the library is ordered before the read by the
// library's own lock, which that call takes.)
class Reader {
public:
    explicit Reader(Kind kind)
        : m_thread([this, kind] {
              if (!waitRelaxed(gWrittenSeen))
                  return;
              m_read = readOnAThreadOfOurs(kind);
              if (kind == Kind::Cycle)
                  lockedTheOtherWay();
          })
    {
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    // Whether the value was read as written (waits for the reader).
    bool read()
    {
        m_thread.join();
        return m_read == 1;
    }

private:
    int m_read = 0;
    std::thread m_thread;
};

// The callbacks of every family; the one under test writes the value.
class Callbacks : public virtual mqtt::callback, public virtual mqtt::iaction_listener {
public:
    Callbacks(const std::string& family, Kind kind) : mFamily(family), mKind(kind) {}
    void message_arrived(mqtt::const_message_ptr) override { call("message"); }
    void delivery_complete(mqtt::delivery_token_ptr) override { call("delivery"); }
    void on_success(const mqtt::token&) override { call("listener"); }
    void on_failure(const mqtt::token&) override {}
    void call(const char* family)
    {
        if (mFamily == family)
            writtenInTheCallback(mKind);
    }

private:
    const std::string mFamily;
    const Kind mKind;
};

struct Case {
    const char* family;
    Kind kind;
};

const char* kindName(Kind kind)
{
    return kind == Kind::Race ? "race" : kind == Kind::Locked ? "locked" : "cycle";
}

Kind kindNamed(const char* name)
{
    return std::strcmp(name, "race") == 0 ? Kind::Race : std::strcmp(name, "locked") == 0 ? Kind::Locked : Kind::Cycle;
}

// The child: the callback of one family writes, a thread of ours reads
// (see Reader). Around it, what every client of ours does with the library,
// whose own reports the suppressions leave out: a callback object,
// subscriptions, publications and their tokens.
TEST(ThreadCheck, ChildWritesInACallback)
{
    const char* url = std::getenv("ULVO_THREAD_CHECK_BROKER");
    const char* family = std::getenv("ULVO_THREAD_CHECK_FAMILY");
    const char* kindText = std::getenv("ULVO_THREAD_CHECK_KIND");
    if (!url || !family || !kindText)
        GTEST_SKIP() << "run as a child of ThreadCheck.OursOnTheLibrarysThreadsIsReported";
    const Kind kind = kindNamed(kindText);
    const std::string name = family;
    Reader reader(kind);
    mqtt::async_client client(url, std::string("thread-check-") + family);
    Callbacks callbacks(name, kind);
    // Only set_callback reports deliveries; it also makes the library's own
    // lock cycle, which nothing leaves out (our code uses the per-event
    // setters instead).
    if (name == "delivery")
        client.set_callback(callbacks);
    else
        client.set_message_callback([&callbacks](mqtt::const_message_ptr msg) { callbacks.message_arrived(msg); });
    if (name == "connected")
        client.set_connected_handler([kind](const std::string&) { writtenInTheCallback(kind); });
    mqtt::connect_options options;
    options.set_clean_session(true);
    const auto connecting = client.connect(options);
    mqtt::token_ptr started;
    if (name != "connected") {
        testsupport::settle(connecting, "connect");
        testsupport::settle(client.subscribe("thread-check/#", 1), "subscribe");
        if (name == "listener")
            started = client.publish("thread-check/listener", "x", 1, 1, false, nullptr, callbacks);
        else
            started = client.publish("thread-check/" + name, "x", 1, 1, false);
    }
    ASSERT_TRUE(reader.read()) << "the callback never came";
    testsupport::settle(connecting, "connect");
    if (started)
        testsupport::settle(started, "publish");
    for (int i = 0; i < 5; ++i)
        testsupport::settle(client.publish("thread-check/more/" + std::to_string(i), "x", 1, false), "publish");
    testsupport::settle(client.disconnect(), "disconnect");
}

TEST(ThreadCheck, OursOnTheLibrarysThreadsIsReported)
{
    testsupport::Mosquitto broker;
    const Case cases[] = {
        {"connected", Kind::Race}, {"connected", Kind::Cycle}, {"connected", Kind::Locked},
        {"message", Kind::Race},   {"message", Kind::Cycle},   {"message", Kind::Locked},
        {"delivery", Kind::Race},  {"delivery", Kind::Cycle},  {"delivery", Kind::Locked},
        {"listener", Kind::Race},  {"listener", Kind::Cycle},  {"listener", Kind::Locked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.family) + " " + kindName(c.kind));
        const testsupport::CheckedRun run = testsupport::runChecked(
            "ULVO_THREAD_CHECK_BROKER=" + broker.url() + " ULVO_THREAD_CHECK_FAMILY=" + c.family +
                " ULVO_THREAD_CHECK_KIND=" + kindName(c.kind),
            "ThreadCheck.ChildWritesInACallback");
        switch (c.kind) {
        case Kind::Race:
            EXPECT_EQ(run.status, 66) << run.output << run.reports;
            EXPECT_TRUE(run.reported("data race") && run.reported("writtenInTheCallback")) << run.reports;
            break;
        case Kind::Cycle:
            EXPECT_EQ(run.status, 66) << run.output << run.reports;
            EXPECT_TRUE(run.reported("lock-order-inversion") && run.reported("lockedTheOtherWay")) << run.reports;
            break;
        case Kind::Locked:
            if (std::strcmp(c.family, "delivery") == 0) {
                // The library's own cycle of set_callback, and nothing of ours.
                EXPECT_FALSE(run.reported("data race") || run.reported("writtenInTheCallback") ||
                             run.reported("readOnAThreadOfOurs"))
                    << run.reports;
                break;
            }
            EXPECT_EQ(run.status, 0) << run.output;
            EXPECT_EQ(run.reports, "");
            break;
        }
    }
}

// The faults of ours around the library's tokens and its callback setter,
// each shaped as the library's own reports are.
enum class Fault {
    SetterCycle, // our lock held around set_callback, taken again in a delivery
    OurFree,     // our last reference dropped while another thread of ours reads the token
    FreedRead,   // a token read after the library freed it
    FreedWait,   // a token waited on after another thread of ours freed it
};

struct FaultCase {
    const char* name;
    Fault fault;
    const char* reportKind; // the start of the report's title
    const char* ourFrame;   // a function of ours the report names
};

const FaultCase kFaults[] = {
    {"setter-cycle", Fault::SetterCycle, "lock-order-inversion", "setCallbackUnderOurLock"},
    {"our-free", Fault::OurFree, "ThreadSanitizer: data race", "readThroughARawPointer"},
    {"freed-read", Fault::FreedRead, "ThreadSanitizer: ", "readAfterTheLibraryFreedIt"},
    {"freed-wait", Fault::FreedWait, "ThreadSanitizer: heap-use-after-free", "waitOnATokenOursFreed"},
};

std::atomic<bool> gDelivered = false;

__attribute__((noinline)) void setCallbackUnderOurLock(mqtt::async_client& client, mqtt::callback& callbacks)
{
    std::lock_guard lock(gOuter);
    client.set_callback(callbacks);
}

class OuterLockedDelivery : public virtual mqtt::callback {
public:
    void delivery_complete(mqtt::delivery_token_ptr) override
    {
        std::lock_guard lock(gOuter);
        gDelivered = true;
    }
};

__attribute__((noinline)) int readThroughARawPointer(const mqtt::token* token)
{
    return token->get_message_id();
}

__attribute__((noinline)) bool waitOnATokenOursFreed(mqtt::token* token)
{
    return token->wait_for(std::chrono::milliseconds(1));
}

__attribute__((noinline)) int readAfterTheLibraryFreedIt(const mqtt::token* token)
{
    return static_cast<int>(token->get_reason_code());
}

void makeTheFault(Fault fault, mqtt::async_client& client, mqtt::callback& callbacks)
{
    switch (fault) {
    case Fault::SetterCycle: {
        // A delivery takes our lock on the library's thread, under the C
        // library's lock; then our thread holds it around set_callback,
        // which takes the C++ client's lock and the C library's.
        testsupport::settle(client.publish("thread-check/setter", "x", 1, false), "publish");
        const auto end = std::chrono::steady_clock::now() + testsupport::scaled(30s);
        while (!gDelivered && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(gDelivered) << "the delivery never came";
        setCallbackUnderOurLock(client, callbacks);
        break;
    }
    case Fault::OurFree: {
        // A token only our code ever holds: the reader's read and our
        // release are ordered by nothing the checker sees.
        mqtt::token_ptr token = mqtt::delivery_token::create(client, mqtt::make_message("thread-check/ours", "x"));
        std::atomic<bool> read = false;
        std::thread reader([&read, raw = token.get()] {
            readThroughARawPointer(raw);
            read.store(true, std::memory_order_relaxed);
        });
        waitRelaxed(read);
        token.reset();
        reader.join();
        break;
    }
    case Fault::FreedWait: {
        // A token only our code ever holds, freed by this thread before the
        // waiter, told by a relaxed flag, waits on it (briefly: it never
        // completes).
        mqtt::token_ptr token = mqtt::delivery_token::create(client, mqtt::make_message("thread-check/waited", "x"));
        std::atomic<bool> freed = false;
        std::thread waiter([&freed, raw = token.get()] {
            if (waitRelaxed(freed))
                waitOnATokenOursFreed(raw);
        });
        token.reset();
        freed.store(true, std::memory_order_relaxed);
        waiter.join();
        break;
    }
    case Fault::FreedRead: {
        // The token holds the message until it is freed, so the library has
        // freed it once ours is the message's only owner left, as a relaxed
        // count says, which orders nothing for the checker.
        const mqtt::const_message_ptr message = mqtt::make_message("thread-check/freed", "x", 1, false);
        mqtt::token_ptr token = client.publish(message);
        const mqtt::token* raw = token.get();
        token.reset();
        const auto end = std::chrono::steady_clock::now() + testsupport::scaled(30s);
        while (message.use_count() > 1 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(message.use_count(), 1) << "the library kept its token";
        readAfterTheLibraryFreedIt(raw);
        break;
    }
    }
}

TEST(ThreadCheck, ChildMakesAFault)
{
    const char* url = std::getenv("ULVO_THREAD_CHECK_BROKER");
    const char* name = std::getenv("ULVO_THREAD_CHECK_FAULT");
    if (!url || !name)
        GTEST_SKIP() << "run as a child of ThreadCheck.OurFaultsBesideTheLibrarysAreReported";
    const FaultCase* found = nullptr;
    for (const FaultCase& c : kFaults)
        if (std::strcmp(c.name, name) == 0)
            found = &c;
    ASSERT_NE(found, nullptr) << name;
    mqtt::async_client client(url, std::string("thread-check-") + name);
    OuterLockedDelivery callbacks;
    if (found->fault == Fault::SetterCycle)
        client.set_callback(callbacks);
    mqtt::connect_options options;
    options.set_clean_session(true);
    testsupport::settle(client.connect(options), "connect");
    makeTheFault(found->fault, client, callbacks);
    testsupport::settle(client.disconnect(), "disconnect");
}

TEST(ThreadCheck, OurFaultsBesideTheLibrarysAreReported)
{
    testsupport::Mosquitto broker;
    for (const FaultCase& c : kFaults) {
        SCOPED_TRACE(c.name);
        const testsupport::CheckedRun run = testsupport::runChecked(
            "ULVO_THREAD_CHECK_BROKER=" + broker.url() + " ULVO_THREAD_CHECK_FAULT=" + c.name,
            "ThreadCheck.ChildMakesAFault");
        EXPECT_EQ(run.status, 66) << run.output << run.reports;
        EXPECT_TRUE(run.reported(c.reportKind) && run.reported(c.ourFrame)) << run.reports;
    }
}

} // namespace
