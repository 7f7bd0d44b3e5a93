#include "at/quectel/ec25/AtQGpsXtraDataRead.h"

namespace at {
namespace quectel {
namespace ec25 {

AtQGpsXtraDataRead::AtQGpsXtraDataRead() : Extended("at+qgpsxtradata?", "+QGPSXTRADATA: ", MaxResponseMillis) {}

bool AtQGpsXtraDataRead::execute(Comm* comm)
{
    return runReadWithError(comm);
}

int AtQGpsXtraDataRead::duration() const
{
    if (!m_response.ok || m_response.lines.isEmpty())
        return 0;
    return m_response.lines.last().split(',').first().toInt();
}

QString AtQGpsXtraDataRead::injectionDate() const
{
    if (!m_response.ok)
        return QString();
    if (m_response.lines.isEmpty())
        return QString("");
    const QList<QByteArray> fields = m_response.lines.last().split(',');
    if (fields.size() < 3)
        return QString("");
    return QString::fromUtf8(fields[1] + "," + fields[2]);
}

} // namespace ec25
} // namespace quectel
} // namespace at
