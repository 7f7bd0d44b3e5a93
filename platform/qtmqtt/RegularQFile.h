#pragma once
// A QFile opened for reading only when the path names a regular file
// (RegularFile::open): a FIFO or a device in its place is refused at once,
// never waited on.
#include <QFile>
#include <QString>

#include "RegularFile.h"

namespace qtmqtt {

struct RegularOpen {
    RegularFile::State state = RegularFile::State::Missing;
    QString problem;  // names the file; empty when open
    explicit operator bool() const { return state == RegularFile::State::Read; }
};

// file (closed) is opened read-only on path, and named so.
RegularOpen openRegular(QFile& file, const QString& path);

} // namespace qtmqtt
