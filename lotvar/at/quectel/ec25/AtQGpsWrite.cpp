#include "at/quectel/ec25/AtQGpsWrite.h"

namespace at {
namespace quectel {
namespace ec25 {

AtQGpsWrite::AtQGpsWrite() : Extended("at+qgps", "", MaxResponseMillis) {}

AtQGpsWrite& AtQGpsWrite::withFixMaxDist(int value)
{
    set("fixMaxDist", value);
    return *this;
}

QByteArray AtQGpsWrite::buildCommand()
{
    return m_name + "=" + value("gnssMode", "1") + "," + value("fixMaxTime", "30") + "," + value("fixMaxDist", "50")
         + "," + value("fixCount", "0") + "," + value("fixRate", "1");
}

bool AtQGpsWrite::execute(Comm* comm)
{
    return runSet(comm, buildCommand());
}

} // namespace ec25
} // namespace quectel
} // namespace at
