#pragma once
// Lists the files of the modem's stores: "+QFLST: "UFS:name",size" lines.
#include <QPair>

#include "at/Extended.h"

namespace at {
namespace quectel {
namespace ec25 {

using FileList = QVector<QPair<QString, int>>;

// The (name, size) pairs of listing lines whose prefix has been removed:
// lines of exactly two comma-separated fields, the quotes cut off the name.
FileList parseFileList(const QVector<QByteArray>& lines);

class AtQflst : public Extended {
public:
    AtQflst();
    bool execute(Comm* comm) override;
    const FileList& list() const { return m_list; }

private:
    FileList m_list;
};

} // namespace ec25
} // namespace quectel
} // namespace at
