#include "manager/FileSaver.h"

#include <QSaveFile>

#include <unistd.h>

namespace manager {

FileSaver::FileSaver() : m_thread([this] { run(); }) {}

FileSaver::~FileSaver()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

bool FileSaver::save(const QString& file, const QByteArray& content, Done done)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_job || m_busy || m_stopping)
            return false;
        m_job = Job{file, content, std::move(done)};
    }
    m_wake.notify_one();
    return true;
}

void FileSaver::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || m_job; });
        if (!m_job)
            return;  // stopping, and nothing left to save
        const Job job = std::move(*m_job);
        m_job.reset();
        m_busy = true;
        lock.unlock();
        const bool saved = write(job.file, job.content);
        if (job.done)
            job.done(saved);
        lock.lock();
        m_busy = false;
    }
}

bool FileSaver::write(const QString& file, const QByteArray& content)
{
    // Written beside the target and renamed over it; a save that fails
    // anywhere leaves the old file as it was. commit() ignores a failed
    // flush to the medium, so the flush is made and checked here first.
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(content) != content.size() || !out.flush()
        || ::fdatasync(out.handle()) != 0) {
        out.cancelWriting();
        return false;
    }
    return out.commit();
}

} // namespace manager
