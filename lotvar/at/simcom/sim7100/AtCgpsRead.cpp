#include "at/simcom/sim7100/AtCgpsRead.h"

namespace at {
namespace simcom {
namespace sim7100 {

AtCgpsRead::AtCgpsRead() : Extended("at+cgps?", "+CGPS: ", MaxResponseMillis) {}

bool AtCgpsRead::execute(Comm* comm)
{
    return runRead(comm);
}

int AtCgpsRead::onoff() const
{
    if (!m_response.ok || m_response.lines.isEmpty())
        return 0;
    const QList<QByteArray> fields = m_response.lines.last().split(',');
    return fields.size() == 2 ? fields.first().toInt() : 0;
}

} // namespace sim7100
} // namespace simcom
} // namespace at
