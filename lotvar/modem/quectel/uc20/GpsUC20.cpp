#include "modem/quectel/uc20/GpsUC20.h"

#include <QDebug>

#include "at/quectel/uc20/AtQGpsCfgWrite.h"

namespace modem {
namespace quectel {
namespace uc20 {

void GpsUC20::configure()
{
    at::quectel::uc20::AtQGpsCfgWrite command;
    if (!command.withGpsNmeaType(31).withGlonassNmeaType(7).withGlonassEnable(1).withAutoGps(1).execute(m_comm))
        qInfo().noquote().nospace() << "[GpsUC20] AT error: " << command.getError();
}

} // namespace uc20
} // namespace quectel
} // namespace modem
