#pragma once
// The Quectel modems' file store as the drivers use it: list, delete and
// upload over the AT channel, one fresh command per operation.
#include <QPair>
#include <QString>
#include <QVector>

#include "at/quectel/ec25/AtQflst.h"

namespace at {
class Comm;
}

namespace modem {
namespace quectel {

class File {
public:
    enum Storage { UFS = 0, RAM = 1, SD = 2 };
    struct Entry {
        Storage storage;
        QString name;
        qint32 size;
    };
    using UploadResult = QPair<quint32, quint32>; // size, checksum; (0, 0) on failure

    explicit File(at::Comm* comm) : m_comm(comm) {}

    QVector<Entry> ls(const QString& pattern);
    bool rm(const QString& name);
    UploadResult upload(const QString& path);
    static bool exists(const QVector<Entry>& entries, const QString& name, Storage storage);
    static QVector<Entry> parseFileList(const at::quectel::ec25::FileList& list);

private:
    at::Comm* m_comm;
};

} // namespace quectel
} // namespace modem
