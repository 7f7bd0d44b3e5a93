#include "at/quectel/ec25/AtQfdelWrite.h"

namespace at {
namespace quectel {
namespace ec25 {

AtQfdelWrite::AtQfdelWrite() : Extended("at+qfdel", "", MaxResponseMillis) {}

AtQfdelWrite& AtQfdelWrite::withFile(const QString& name)
{
    setText("filename", name);
    return *this;
}

QByteArray AtQfdelWrite::buildCommand() const
{
    return m_name + "=" + m_parameters.value("filename");
}

bool AtQfdelWrite::execute(Comm* comm)
{
    m_response = EmptyResponse;
    return hasRequired("filename", "Filename is missing") && runSet(comm, buildCommand());
}

} // namespace ec25
} // namespace quectel
} // namespace at
