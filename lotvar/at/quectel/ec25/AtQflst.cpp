#include "at/quectel/ec25/AtQflst.h"

namespace at {
namespace quectel {
namespace ec25 {

FileList parseFileList(const QVector<QByteArray>& lines)
{
    FileList list;
    for (const auto& line : lines) {
        const QList<QByteArray> fields = line.split(',');
        if (fields.size() != 2)
            continue;
        list.append({QString::fromLocal8Bit(fields[0].mid(1, fields[0].size() - 2)), fields[1].toInt()});
    }
    return list;
}

AtQflst::AtQflst() : Extended("at+qflst", "+QFLST: ", MaxResponseMillis) {}

bool AtQflst::execute(Comm* comm)
{
    m_error = QString();
    m_list.clear();
    if (exchange(comm, m_name)) {
        removePrefix();
        m_list = parseFileList(m_response.lines);
    } else {
        errorFromLastLine();
    }
    return m_response.ok;
}

} // namespace ec25
} // namespace quectel
} // namespace at
