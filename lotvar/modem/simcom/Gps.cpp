#include "modem/simcom/Gps.h"

#include <QDebug>

#include "at/simcom/sim7100/AtCgpsHorWrite.h"
#include "at/simcom/sim7100/AtCgpsRead.h"
#include "at/simcom/sim7100/AtCgpsWrite.h"

namespace modem {
namespace simcom {

namespace {

template <typename Command>
bool run(Command& command, at::Comm* comm)
{
    const bool ok = command.execute(comm);
    if (!ok)
        qInfo().noquote().nospace() << "[SimcomGps] AT error: " << command.getError();
    return ok;
}

} // namespace

void Gps::enable()
{
    at::simcom::sim7100::AtCgpsWrite command;
    command.withOnOff(1).withMode(1);
    run(command, m_comm);
}

void Gps::disable()
{
    at::simcom::sim7100::AtCgpsWrite command;
    command.withOnOff(0);
    run(command, m_comm);
}

void Gps::setAccuracy(int metres)
{
    at::simcom::sim7100::AtCgpsHorWrite command;
    command.withAcc(metres);
    run(command, m_comm);
}

bool Gps::isEnabled()
{
    at::simcom::sim7100::AtCgpsRead command;
    return run(command, m_comm) && command.onoff() != 0;
}

} // namespace simcom
} // namespace modem
