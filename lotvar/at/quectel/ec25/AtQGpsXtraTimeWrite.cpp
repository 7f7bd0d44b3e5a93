#include "at/quectel/ec25/AtQGpsXtraTimeWrite.h"

#include <QDateTime>

namespace at {
namespace quectel {
namespace ec25 {

AtQGpsXtraTimeWrite::AtQGpsXtraTimeWrite()
    : Extended("at+qgpsxtratime", "", MaxResponseMillis), m_timeFormat("yyyy/MM/dd,HH:mm:ss")
{
}

QByteArray AtQGpsXtraTimeWrite::buildCommand()
{
    const QByteArray now = '"' + QDateTime::currentDateTimeUtc().toString(m_timeFormat).toLocal8Bit() + '"';
    return m_name + "=0," + value("xtratime", now) + "," + value("utc", "1") + "," + value("force", "0") + ","
         + value("uncrtn", "3500");
}

bool AtQGpsXtraTimeWrite::execute(Comm* comm)
{
    return runSet(comm, buildCommand());
}

} // namespace ec25
} // namespace quectel
} // namespace at
