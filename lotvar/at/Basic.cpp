#include "at/Basic.h"

#include "at/Comm.h"

namespace at {

Basic::Basic(const QByteArray& name, int timeout) : Command(name, QByteArray(), timeout) {}

Basic& Basic::with(int value)
{
    m_parameter = QByteArray::number(value);
    return *this;
}

Basic& Basic::with(const QString& value)
{
    m_parameter = '"' + value.toLocal8Bit() + '"';
    return *this;
}

QByteArray Basic::buildCommand()
{
    return m_name + m_parameter;
}

bool Basic::execute(Comm* comm)
{
    m_response = comm->send(buildCommand(), m_timeout);
    m_parameter.clear();
    return m_response.ok;
}

} // namespace at
