#include "at/quectel/ec25/AtQGpsDelWrite.h"

namespace at {
namespace quectel {
namespace ec25 {

AtQGpsDelWrite::AtQGpsDelWrite() : Extended("at+qgpsdel", "", MaxResponseMillis) {}

AtQGpsDelWrite& AtQGpsDelWrite::withDeleteType(int value)
{
    set("deletetype", value);
    return *this;
}

QByteArray AtQGpsDelWrite::buildCommand()
{
    return m_name + "=" + m_parameters.value("deletetype");
}

bool AtQGpsDelWrite::execute(Comm* comm)
{
    return hasRequired("deletetype", "Missing delete type") && runSet(comm, buildCommand());
}

} // namespace ec25
} // namespace quectel
} // namespace at
