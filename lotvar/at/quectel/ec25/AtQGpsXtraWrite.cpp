#include "at/quectel/ec25/AtQGpsXtraWrite.h"

namespace at {
namespace quectel {
namespace ec25 {

AtQGpsXtraWrite::AtQGpsXtraWrite() : Extended("at+qgpsxtra", "", MaxResponseMillis) {}

AtQGpsXtraWrite& AtQGpsXtraWrite::withXtraEnable(int value)
{
    set("xtraenable", value);
    return *this;
}

QByteArray AtQGpsXtraWrite::buildCommand()
{
    return m_name + "=" + value("xtraenable", "0");
}

bool AtQGpsXtraWrite::execute(Comm* comm)
{
    return runSet(comm, buildCommand());
}

} // namespace ec25
} // namespace quectel
} // namespace at
