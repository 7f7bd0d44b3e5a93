#include "at/Command.h"

namespace at {

Command::Command(const QByteArray& name, const QByteArray& responsePrefix, int timeout)
    : m_name(name), m_responsePrefix(responsePrefix), m_response(EmptyResponse), m_timeout(timeout)
{
}

void Command::removePrefix()
{
    const int n = m_responsePrefix.size();
    if (n == 0)
        return;
    for (auto& line : m_response.lines)
        line = line.mid(n);
}

} // namespace at
