#include "at/quectel/ec25/AtQfuplWrite.h"

#include <QFile>

namespace at {
namespace quectel {
namespace ec25 {

namespace {

// Field index of the report line "size,checksum" in base, 0 when absent.
quint32 reportField(const Response& response, int index, int base)
{
    if (!response.ok || response.lines.isEmpty())
        return 0;
    const QList<QByteArray> fields = response.lines.last().split(',');
    return index < fields.size() ? fields[index].trimmed().toUInt(nullptr, base) : 0;
}

} // namespace

AtQfuplWrite::AtQfuplWrite() : Extended("at+qfupl", "+QFUPL: ", MaxResponseMillis) {}

AtQfuplWrite& AtQfuplWrite::withFile(const QString& path)
{
    m_parameters["file"] = path.toLocal8Bit();
    setText("filename", path);
    return *this;
}

void AtQfuplWrite::readFile()
{
    QFile file(QString::fromLocal8Bit(m_parameters.value("file")));
    if (!file.open(QIODevice::ReadOnly))
        return;
    m_data = file.readAll();
    m_parameters["file_size"] = QByteArray::number(m_data.size());
}

QByteArray AtQfuplWrite::buildCommand() const
{
    return m_name + "=" + m_parameters.value("filename") + "," + m_parameters.value("file_size");
}

bool AtQfuplWrite::execute(Comm* comm)
{
    m_response = EmptyResponse;
    if (!hasRequired("filename", "Filename is missing"))
        return false;
    readFile();
    if (m_data.isEmpty()) {
        m_error = "No data read";
        m_parameters.clear();
        return false;
    }
    if (!exchange(comm, buildCommand())) {
        errorFromLastLine();
    } else if (!exchange(comm, m_data)) {
        m_error = "Binary transmission failed";
    } else {
        removePrefix();
    }
    m_data.clear();
    m_parameters.clear();
    return m_response.ok;
}

quint32 AtQfuplWrite::getSize() const
{
    return reportField(m_response, 0, 10);
}

quint32 AtQfuplWrite::getChecksum() const
{
    return reportField(m_response, 1, 16);
}

} // namespace ec25
} // namespace quectel
} // namespace at
