#include "at/Extended.h"

#include "at/Comm.h"

namespace at {

Extended::Extended(const QByteArray& name, const QByteArray& responsePrefix, int timeout)
    : Command(name, responsePrefix, timeout)
{
}

bool Extended::execute(Comm*)
{
    return false;
}

QByteArray Extended::value(const QString& key, const QByteArray& fallback)
{
    auto found = m_parameters.find(key);
    if (found == m_parameters.end())
        found = m_parameters.insert(key, fallback);
    return *found;
}

QVector<QByteArray> Extended::linePerKey(const KeyWords& words) const
{
    QVector<QByteArray> lines;
    for (const auto& [key, word] : words)
        if (m_parameters.contains(key))
            lines.append(m_name + "=\"" + word + "\"," + m_parameters.value(key));
    return lines;
}

bool Extended::exchange(Comm* comm, const QByteArray& line)
{
    m_response = comm->send(line, m_timeout);
    return m_response.ok;
}

void Extended::errorFromLastLine()
{
    m_error = m_response.lines.isEmpty() ? QString("") : QString::fromUtf8(m_response.lines.last());
}

bool Extended::runSet(Comm* comm, const QByteArray& line)
{
    m_error = QString();
    m_response = EmptyResponse;
    if (!exchange(comm, line))
        errorFromLastLine();
    m_parameters.clear();
    return m_response.ok;
}

bool Extended::hasRequired(const QString& key, const QString& message)
{
    m_error = QString();
    if (m_parameters.contains(key))
        return true;
    m_error = message;
    return false;
}

bool Extended::runLines(Comm* comm, const QVector<QByteArray>& lines)
{
    m_error = QString();
    m_response = EmptyResponse;
    bool ok = !lines.isEmpty();
    for (const auto& line : lines) {
        if (!exchange(comm, line)) {
            errorFromLastLine();
            ok = false;
            break;
        }
    }
    m_parameters.clear();
    return ok;
}

bool Extended::runAction(Comm* comm)
{
    m_error = QString();
    m_response = EmptyResponse;
    if (!exchange(comm, m_name))
        errorFromLastLine();
    return m_response.ok;
}

bool Extended::runRead(Comm* comm)
{
    if (exchange(comm, m_name))
        removePrefix();
    return m_response.ok;
}

bool Extended::runReadWithError(Comm* comm)
{
    m_error = QString();
    if (!exchange(comm, m_name)) {
        errorFromLastLine();
        return false;
    }
    removePrefix();
    if (!m_response.lines.isEmpty())
        m_response.lines.last().replace('"', QByteArray());
    return true;
}

bool Extended::runQuery(Comm* comm)
{
    return exchange(comm, m_name);
}

QString Extended::firstLine() const
{
    if (!m_response.ok || m_response.lines.isEmpty())
        return QString();
    const QByteArray& line = m_response.lines.first();
    const int nul = line.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? line : line.left(nul));
}

int Extended::lastLineNumber() const
{
    if (!m_response.ok || m_response.lines.isEmpty())
        return 0;
    return m_response.lines.last().toInt();
}

} // namespace at
