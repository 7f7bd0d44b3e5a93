#include "at/simcom/sim7100/AtCgpsWrite.h"

namespace at {
namespace simcom {
namespace sim7100 {

AtCgpsWrite::AtCgpsWrite() : Extended("at+cgps", "", MaxResponseMillis) {}

AtCgpsWrite& AtCgpsWrite::withOnOff(int value)
{
    set("onoff", value);
    return *this;
}

AtCgpsWrite& AtCgpsWrite::withMode(int value)
{
    set("mode", value);
    return *this;
}

QByteArray AtCgpsWrite::buildCommand()
{
    return m_name + "=" + value("onoff", "1") + "," + value("mode", "1");
}

bool AtCgpsWrite::execute(Comm* comm)
{
    return runSet(comm, buildCommand());
}

} // namespace sim7100
} // namespace simcom
} // namespace at
