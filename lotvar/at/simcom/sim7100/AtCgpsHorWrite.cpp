#include "at/simcom/sim7100/AtCgpsHorWrite.h"

namespace at {
namespace simcom {
namespace sim7100 {

AtCgpsHorWrite::AtCgpsHorWrite() : Extended("at+cgpshor", "", MaxResponseMillis) {}

AtCgpsHorWrite& AtCgpsHorWrite::withAcc(int value)
{
    set("acc", value);
    return *this;
}

QByteArray AtCgpsHorWrite::buildCommand()
{
    return m_name + "=" + value("acc", "100");
}

bool AtCgpsHorWrite::execute(Comm* comm)
{
    return runSet(comm, buildCommand());
}

} // namespace sim7100
} // namespace simcom
} // namespace at
