#pragma once
// Saves a file on a thread of its own: written beside the target, flushed to
// the medium and renamed over it (QSaveFile). A slow or full card can hold a
// flush for seconds, and the service's one Qt thread must go on answering
// meanwhile. One save at a time; the one under way or waiting is finished
// before the saver is destroyed.
#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace manager {

class FileSaver {
public:
    // The outcome, on the saver's thread: true once the file is on disk.
    using Done = std::function<void(bool saved)>;

    FileSaver();
    ~FileSaver();
    FileSaver(const FileSaver&) = delete;
    FileSaver& operator=(const FileSaver&) = delete;

    // False, with nothing done, while another save is waiting or under way.
    bool save(const QString& file, const QByteArray& content, Done done);

private:
    struct Job {
        QString file;
        QByteArray content;
        Done done;
    };

    void run();
    static bool write(const QString& file, const QByteArray& content);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::optional<Job> m_job;
    bool m_busy = false;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace manager
