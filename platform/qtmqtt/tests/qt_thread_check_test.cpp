// The thread checker's suppressions (tests/tsan.supp) leave out Qt's own
// hand-overs between threads, never our code that Qt runs: a value written
// in a lambda that QMetaObject::invokeMethod runs at once or queued, or in
// the copy constructor of our type that a queued signal copies, or in the
// destructor of an object a QtConcurrent task captured, which Qt's pool runs
// when the task ends, or in the destructor of an object a lambda connected
// to a signal captured, which runs where the connection is removed, and
// read on another thread without a lock is
// reported; the same value under a lock gives no report at all (so Qt's own
// hand-over of the lambda, the task and what they captured stays left out). Qt's hand-over of an argument copied by a copy
// constructor of ours is not left out: nothing in the checker's frames
// tells it from a race in that constructor, so the slot here reads none of
// what the constructor wrote. Built only under the thread checker; each case
// runs this program again as a child with the suppressions scripts/test-thread
// uses and reads what the child reported.
#include "CheckedChild.h"
#include "TimeFactor.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QtConcurrent>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

bool gLocked = false; // set once by the child before any thread starts
int gWritten = 0;     // written by what Qt runs, read on another thread
std::mutex gLock;

__attribute__((noinline)) void writtenWhereQtRunsUs()
{
    if (!gLocked) {
        gWritten = 1;
        return;
    }
    std::lock_guard lock(gLock);
    gWritten = 1;
}

__attribute__((noinline)) int readOnTheOtherThread()
{
    if (!gLocked)
        return gWritten;
    std::lock_guard lock(gLock);
    return gWritten;
}

// Waits for the value on this thread, running its events meanwhile.
bool awaitWritten(bool runEvents)
{
    const auto end = std::chrono::steady_clock::now() + testsupport::scaled(30s);
    while (!readOnTheOtherThread() && std::chrono::steady_clock::now() < end) {
        if (runEvents)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        else
            std::this_thread::sleep_for(10ms);
    }
    return readOnTheOtherThread() != 0;
}

} // namespace

// An argument type of ours whose copy writes the value: a queued signal
// copies it on the emitting thread.
struct Probe {
    Probe() = default;
    Probe(const Probe&) { writtenWhereQtRunsUs(); }
    Probe& operator=(const Probe&) = default;
};
Q_DECLARE_METATYPE(Probe)

class Emitter : public QObject {
    Q_OBJECT
signals:
    void sent(const Probe& probe);
};

namespace {

// The child: one way of Qt running our code on a thread other than the one
// reading. The receiver lives on the main thread, which runs its events.
TEST(QtThreadCheck, ChildWritesWhereQtRunsIt)
{
    const char* way = std::getenv("ULVO_THREAD_CHECK_WAY");
    if (!way)
        GTEST_SKIP() << "run as a child of QtThreadCheck.OursThatQtRunsIsReported";
    gLocked = std::getenv("ULVO_THREAD_CHECK_LOCKED") != nullptr;
    const std::string how = way;
    QObject receiver;
    std::atomic<int> seen{0}; // what the receiver's lambdas got, for the main thread
    if (how == "direct") {
        // Run at once on the worker's thread, read on the main thread.
        std::thread worker(
            [&] { QMetaObject::invokeMethod(&receiver, [] { writtenWhereQtRunsUs(); }, Qt::DirectConnection); });
        EXPECT_TRUE(awaitWritten(false));
        worker.join();
    } else if (how == "queued") {
        // Posted by the worker with what it captured, run on the main thread,
        // read on the worker.
        bool read = false;
        std::thread worker([&] {
            const QString text = QStringLiteral("queued %1").arg(7);
            QMetaObject::invokeMethod(
                &receiver, [text, number = 7, &seen] {
                    seen = text.size() + number;
                    writtenWhereQtRunsUs();
                },
                Qt::QueuedConnection);
            read = awaitWritten(false);
        });
        const auto end = std::chrono::steady_clock::now() + testsupport::scaled(30s);
        while (seen == 0 && std::chrono::steady_clock::now() < end)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        worker.join();
        EXPECT_TRUE(read);
    } else if (how == "task") {
        // An object a task captured, destroyed with the task on Qt's pool;
        // read on the main thread. The pool's one thread, started by a task
        // before and never ended, takes it: nothing the checker sees (the
        // thread's start) orders Qt's hand-over of the task. What was made
        // before the task is ordered for the checker as Lotvar's clean-up
        // orders it (Qt's queue is not seen); the task ends only once the
        // main thread holds no copy, so the last one goes on the pool,
        // learnt through a relaxed flag, which orders nothing.
        struct Captured {
            ~Captured() { writtenWhereQtRunsUs(); }
        };
        QThreadPool pool;
        pool.setMaxThreadCount(1);
        pool.setExpiryTimeout(-1);
        QtConcurrent::run(&pool, [] {}).waitForFinished();
        std::atomic<bool> handedOver{false};
        std::atomic<bool> dropped{false};
        {
            auto captured = std::make_shared<Captured>();
            handedOver.store(true, std::memory_order_release);
            QtConcurrent::run(&pool, [captured, &handedOver, &dropped] {
                (void)handedOver.load(std::memory_order_acquire);
                while (!dropped.load(std::memory_order_relaxed))
                    std::this_thread::sleep_for(1ms);
            });
        }
        dropped.store(true, std::memory_order_relaxed);
        EXPECT_TRUE(awaitWritten(false));
        pool.waitForDone();
    } else if (how == "connected") {
        // An object a lambda connected to a signal captured, destroyed with
        // the connection when a worker disconnects it: Qt deletes the
        // connection with the others its list left orphaned. Read on the
        // main thread, which made the connection before the worker started.
        struct Captured {
            ~Captured() { writtenWhereQtRunsUs(); }
        };
        Emitter emitter;
        QMetaObject::Connection connection;
        {
            auto captured = std::make_shared<Captured>();
            connection = QObject::connect(&emitter, &Emitter::sent, &receiver, [captured](const Probe&) {});
        }
        std::thread worker([&] { QObject::disconnect(connection); });
        EXPECT_TRUE(awaitWritten(false));
        worker.join();
    } else {
        // A queued signal's argument: copied on the worker, read on the main thread.
        qRegisterMetaType<Probe>();
        Emitter emitter;
        QObject::connect(&emitter, &Emitter::sent, &receiver,
                         [&seen](const Probe&) { seen = 1; },
                         Qt::QueuedConnection);
        std::thread worker([&] { emit emitter.sent(Probe()); });
        EXPECT_TRUE(awaitWritten(true));
        worker.join();
        const auto end = std::chrono::steady_clock::now() + testsupport::scaled(30s);
        while (seen == 0 && std::chrono::steady_clock::now() < end)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    if (how == "queued" || how == "argument") {
        EXPECT_NE(seen.load(), 0) << "the receiver never ran";
    }
}

TEST(QtThreadCheck, OursThatQtRunsIsReported)
{
    ASSERT_NE(std::getenv("ULVO_SOURCE_DIR"), nullptr);
    for (const char* way : {"direct", "queued", "argument", "task", "connected"}) {
        for (const bool locked : {false, true}) {
            SCOPED_TRACE(std::string(way) + (locked ? " under a lock" : " unordered"));
            const testsupport::CheckedRun run = testsupport::runChecked(
                std::string("ULVO_THREAD_CHECK_WAY=") + way + (locked ? " ULVO_THREAD_CHECK_LOCKED=1" : ""),
                "QtThreadCheck.ChildWritesWhereQtRunsIt");
            EXPECT_EQ(run.status, locked ? 0 : 66) << run.output << run.reports;
            EXPECT_EQ(run.reported("writtenWhereQtRunsUs"), !locked) << run.reports;
            if (locked) {
                EXPECT_EQ(run.reports, "");
            }
        }
    }
}

} // namespace

#include "qt_thread_check_test.moc"
