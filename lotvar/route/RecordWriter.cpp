#include "RecordWriter.h"

#include <QDebug>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace {

// The recorder's records: the writer logs under its name.
const QString WriterTag = QStringLiteral("[RouteRecorder] ");

} // namespace

RecordWriter::RecordWriter(Sync sync)
    : mSync(sync ? std::move(sync) : Sync([](int fd) { return ::fsync(fd); }))
    , mThread([this] { run(); })
{
}

RecordWriter::~RecordWriter()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mPending.empty() || mBusy)
            qInfo().noquote() << WriterTag + "Finishing " + QString::number(mPending.size() + (mBusy ? 1 : 0))
                                     + " record write(s)";
        mStopping = true;
    }
    mWake.notify_all();
    mThread.join();
}

bool RecordWriter::submit(const QString& dir, const QString& file, Build build)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto same = std::find_if(mPending.begin(), mPending.end(), [&](const Job& j) { return j.file == file; });
        if (same != mPending.end()) {
            *same = {dir, file, std::move(build)};
        } else if (mPending.size() >= MaxPending) {
            qCritical().noquote() << WriterTag + "ERROR: record writer busy, not saved : " + file;
            return false;
        } else {
            mPending.push_back({dir, file, std::move(build)});
        }
    }
    mWake.notify_one();
    return true;
}

bool RecordWriter::waitIdle(int ms) const
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mIdle.wait_for(lock, std::chrono::milliseconds(ms), [this] { return mPending.empty() && !mBusy; });
}

void RecordWriter::run()
{
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        mWake.wait(lock, [this] { return mStopping || !mPending.empty(); });
        if (mPending.empty())
            return; // stopping, and every record written
        const Job job = std::move(mPending.front());
        mPending.pop_front();
        mBusy = true;
        lock.unlock();
        write(job);
        lock.lock();
        mBusy = false;
        mIdle.notify_all();
    }
}

void RecordWriter::write(const Job& job) const
{
    if (!QDir(job.dir).exists()) {
        qInfo().noquote() << WriterTag + "Creating KML Record directory : " + job.dir;
        if (!QDir().mkpath(job.dir)) {
            qCritical().noquote() << WriterTag + "ERROR: Could not create directory";
            return;
        }
    }
    const QByteArray content = job.build();

    // Written beside the record and renamed over it once on disk, so that a
    // power cut or a clean-up zipping the trip in progress never meets a
    // half-written record (the ".tmp" name is no "*.kml" either).
    const QString temporary = job.file + ".tmp";
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qCritical().noquote() << WriterTag + "ERROR: could not open for writing : " + job.file;
        return;
    }
    const bool written = file.write(content) == content.size() && file.flush() && mSync(file.handle()) == 0;
    file.close();
    if (!written
        || std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(job.file).constData()) != 0) {
        qCritical().noquote() << WriterTag + "ERROR: could not open for writing : " + job.file;
        QFile::remove(temporary);
        return;
    }
    qInfo().noquote() << WriterTag + "Saved KML Route record : " + job.file;
}
