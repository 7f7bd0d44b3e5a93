#pragma once
// A small INI file of Ostrel's working data (the monthly usage totals, the
// snapshot of the interface's counters), read and replaced whole. It is never
// opened through a link nor waited on: anything but a regular file in its
// place (a FIFO, a link, a folder) is moved aside as "<path>.bak" and named in
// the log, and the settings last read or written serve meanwhile, so what is
// put there neither holds the service nor costs it its data.
#include <QMap>
#include <QString>
#include <QVariant>

#include <sys/types.h>

namespace Ostrel {

class WorkingFile {
public:
    using Values = QMap<QString, QVariant>;

    // An empty path keeps the settings in memory only.
    WorkingFile(QString path, mode_t mode) : m_path(std::move(path)), m_mode(mode) {}

    const QString& path() const { return m_path; }
    void setPath(const QString& path) { m_path = path; }

    // The settings on disk: none when the file is missing, those held when
    // it cannot be used (logged).
    const Values& load();
    // Replaces the file with values, which are held whatever happens; false
    // after logging why the file was not written.
    bool save(const Values& values);

    // The groups of the values ("2026-12" of "2026-12/rxbytes").
    static QStringList groups(const Values& values);

private:
    QString m_path;
    mode_t m_mode;
    Values m_held;
};

} // namespace Ostrel
