#pragma once
// Puts trip records on disk on a thread of its own. Building a record and
// writing it (write, fsync, rename) can take seconds on a busy card, and the
// service's one event loop must go on answering both halves' requests
// meanwhile. Each record is a whole file: a newer record of a file still
// waiting replaces the older one. Pending records are all written before
// the writer is destroyed.
#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class RecordWriter {
public:
    // Builds the file's content; runs on the writer's thread.
    using Build = std::function<QByteArray()>;
    // Flushes a written file to the medium (fsync unless a test slows it).
    using Sync = std::function<int(int fd)>;

    // Files waiting at most (records of one file replace each other).
    static constexpr size_t MaxPending = 4;

    explicit RecordWriter(Sync sync = {});
    ~RecordWriter();
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    // Queues the record of file (made in dir when missing); false, logged,
    // when MaxPending other files already wait.
    bool submit(const QString& dir, const QString& file, Build build);
    // Waits until nothing is waiting or being written; false at the deadline.
    bool waitIdle(int ms) const;

private:
    struct Job {
        QString dir;
        QString file;
        Build build;
    };

    void run();
    void write(const Job& job) const;

    const Sync mSync;
    mutable std::mutex mMutex;
    mutable std::condition_variable mWake;
    mutable std::condition_variable mIdle;
    std::deque<Job> mPending;
    bool mBusy = false;
    bool mStopping = false;
    std::thread mThread;
};
